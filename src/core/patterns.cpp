#include "core/patterns.hpp"

#include <regex>

namespace zel {
namespace {

// std::regex_match anchors at both ends of the whole text, and the classes
// below admit no line feed, so "$" cannot be satisfied before a final "\n".
const std::regex inviteURL(R"(zel-tunnel://join/([A-Za-z0-9_-]{43})/?)");
const std::regex extensionOrigin(R"(chrome-extension://[a-p]{32})");
const std::regex domainPattern(R"(([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62})");

}  // namespace

std::string matchInviteURL(std::string_view text) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, inviteURL)) return {};
    return m[1].str();
}

bool matchExtensionOrigin(std::string_view text) {
    return std::regex_match(text.begin(), text.end(), extensionOrigin);
}

bool matchDomainPattern(std::string_view text) {
    // The pattern's backtracking on long inputs is bounded: callers check the
    // 253-byte limit first, and anything longer cannot match here anyway.
    if (text.size() > 4096) return false;
    return std::regex_match(text.begin(), text.end(), domainPattern);
}

}  // namespace zel
