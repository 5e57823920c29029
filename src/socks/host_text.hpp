// Text forms of the hosts a SOCKS5 request can name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel {

// The longest host name accepted, counted after lower-casing.
inline constexpr std::size_t kMaxHostNameBytes = 253;

// A requested domain name lower-cased and checked: the Unicode simple
// lower-case mapping of its UTF-8 text must give a name of at most 253 bytes
// that matches the host-name pattern. Only A-Z, U+212A (Kelvin sign -> k) and
// U+0130 (I with dot above -> i) can lower-case into that pattern's alphabet,
// so any other byte above 0x7F refuses the name. Nothing when refused.
std::optional<std::string> checkedHostName(std::span<const std::uint8_t> name);

// Four decimal numbers without leading zeros, separated by dots.
std::string ipv4Text(std::span<const std::uint8_t, 4> addr);

// RFC 5952: lower-case hexadecimal groups without leading zeros, the longest
// run of two or more zero groups (the first of equal runs) written as "::",
// never a dotted tail; an IPv4-mapped address is written as dotted decimal.
std::string ipv6Text(std::span<const std::uint8_t, 16> addr);

// "host:port", with the host in square brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace zel
