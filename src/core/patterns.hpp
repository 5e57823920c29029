// The process-wide patterns, compiled once at process start and only read
// afterwards. Each matches the whole text; a trailing line feed never matches.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// "^zel-tunnel://join/([A-Za-z0-9_-]{43})/?$": the invite token, or empty.
std::string matchInviteURL(std::string_view text);
// "^chrome-extension://[a-p]{32}$"
bool matchExtensionOrigin(std::string_view text);
// "^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$"
bool matchDomainPattern(std::string_view text);

}  // namespace zel
