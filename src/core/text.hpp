// Text helpers shared by both builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool validUtf8(std::string_view text);
// UTF-8 to UTF-16; every byte that is not part of a valid sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// `text` without leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);

// The path joined with one more component, using `separator`.
std::string joinPath(std::string base, std::string_view name, char separator);

}  // namespace zel
