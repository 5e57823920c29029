// The domain list: host names, each enabled or disabled, and its two text
// forms (the file and the listing answer).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace zel::domains {

// Host name → enabled. std::string orders its keys byte by byte.
using Rules = std::map<std::string, bool>;

// Reads the file form: one JSON object whose members are booleans, white
// space allowed around tokens. The top-level null is refused with
// "invalid domain list"; anything else that is not such an object is
// refused with the JSON reader's description.
Result<Rules> parseDomainList(std::string_view text);

// The file form: {"name":true,...} in byte order of the names, no white
// space, no line break.
std::string formatDomainList(const Rules& rules);

// The listing answer: the enabled names in byte order as a compact JSON
// array followed by one line feed ("[]\n" when none is enabled).
std::string formatListing(const Rules& rules);

}  // namespace zel::domains
