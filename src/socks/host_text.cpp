#include "socks/host_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/patterns.hpp"

namespace zel {

std::optional<std::string> checkedHostName(std::span<const std::uint8_t> name) {
    std::string lowered;
    lowered.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::uint8_t b = name[i];
        if (b < 0x80) {
            lowered.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
        } else if (b == 0xE2 && i + 2 < name.size() && name[i + 1] == 0x84 && name[i + 2] == 0xAA) {
            lowered.push_back('k');  // U+212A KELVIN SIGN
            i += 2;
        } else if (b == 0xC4 && i + 1 < name.size() && name[i + 1] == 0xB0) {
            lowered.push_back('i');  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
            i += 1;
        } else {
            // Every other character lower-cases to something outside the
            // pattern's alphabet (or is not valid UTF-8 at all).
            return std::nullopt;
        }
    }
    if (lowered.size() > kMaxHostNameBytes || !matchDomainPattern(lowered)) return std::nullopt;
    return lowered;
}

std::string ipv4Text(std::span<const std::uint8_t, 4> addr) {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out.push_back('.');
        out += std::to_string(addr[i]);
    }
    return out;
}

std::string ipv6Text(std::span<const std::uint8_t, 16> addr) {
    static constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), addr.begin()))
        return ipv4Text(addr.subspan<12, 4>());

    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{addr[2 * i]} << 8) | addr[2 * i + 1];

    // The longest run of zero groups, the first one when runs tie; a single
    // zero group is never compressed.
    std::size_t bestStart = 8, bestLen = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = 8;

    std::string out;
    char hex[8];
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        out += hex;
    }
    return out;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.push_back(':');
    out += std::to_string(port);
    return out;
}

}  // namespace zel
