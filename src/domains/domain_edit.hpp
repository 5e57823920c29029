// The edit request of the domain list endpoint and how it changes a list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "domains/domain_list.hpp"

namespace zel::domains {

inline constexpr std::size_t kMaxNamesPerEdit = 512;
inline constexpr std::size_t kMaxEnabledNames = 512;
inline constexpr std::size_t kMaxNameBytes = 253;

struct domainEdit {
    std::string Action;
    std::vector<std::string> Domains;
};

// Decodes one JSON value, which must be followed by nothing but white
// space. Member names match without regard to ASCII letter case, other
// members are ignored, a missing or null member leaves its field empty.
Result<domainEdit> decodeDomainEdit(std::string_view body);

// Checks the action, the name count and every name, and applies the edit to
// a copy of `rules`. A failure means the request is refused as a whole.
Result<Rules> applyDomainEdit(const Rules& rules, const domainEdit& edit);

// How many entries are enabled.
std::size_t countEnabled(const Rules& rules);

}  // namespace zel::domains
