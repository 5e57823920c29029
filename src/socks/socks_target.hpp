// Reading and checking a SOCKS5 request (after the method selection).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "net/asio.hpp"
#include "socks/host_text.hpp"
#include "socks/socks_reply.hpp"

namespace zel {

// The only destination port the gateway serves.
inline constexpr std::uint16_t kSocksTargetPort = 443;

// `target` is "host:443" ("[host]:443" for an IPv6 host) when `code` is
// succeeded; otherwise `target` is empty and `code` is the reply to send.
struct SocksTarget {
    std::string target;
    SocksCode code = SocksCode::generalFailure;
};

namespace socks_detail {

inline SocksTarget refused(SocksCode code) { return SocksTarget{{}, code}; }

// The host text of a request's address, or nothing when it is refused.
std::optional<std::string> requestHost(std::uint8_t atyp, std::span<const std::uint8_t> addr);

}  // namespace socks_detail

// Reads the request from `conn` with exact reads and no read-ahead, so bytes
// the client sends behind the port stay unread. The checks run in this order:
// header readable, VER 5, RSV 0 (else code 1); CMD 1 (else 7); a known ATYP
// (else 8, before any address byte is read); address and port readable (else
// 1); port 443 (else 2, even when the name is bad); the host (else 8).
// `Source` offers readExact(std::span<std::uint8_t>) -> awaitable<error_code>,
// as Conn does.
template <class Source>
awaitable<SocksTarget> readSOCKSTarget(Source& conn) {
    using socks_detail::refused;
    std::array<std::uint8_t, 4> head{};
    if (co_await conn.readExact(std::span<std::uint8_t>(head))) co_return refused(SocksCode::generalFailure);
    const std::uint8_t ver = head[0], cmd = head[1], rsv = head[2], atyp = head[3];
    if (ver != 5 || rsv != 0) co_return refused(SocksCode::generalFailure);
    if (cmd != 1) co_return refused(SocksCode::commandNotSupported);

    std::size_t addrLen = 0;
    switch (atyp) {
    case 1:
        addrLen = 4;
        break;
    case 4:
        addrLen = 16;
        break;
    case 3: {
        std::array<std::uint8_t, 1> len{};
        if (co_await conn.readExact(std::span<std::uint8_t>(len))) co_return refused(SocksCode::generalFailure);
        addrLen = len[0];
        break;
    }
    default:
        co_return refused(SocksCode::addressTypeNotSupported);
    }

    // The address and the port in one exact read.
    std::array<std::uint8_t, 255 + 2> rest{};
    const std::span<std::uint8_t> addrPort(rest.data(), addrLen + 2);
    if (co_await conn.readExact(addrPort)) co_return refused(SocksCode::generalFailure);

    const std::uint16_t port = static_cast<std::uint16_t>((rest[addrLen] << 8) | rest[addrLen + 1]);
    if (port != kSocksTargetPort) co_return refused(SocksCode::notAllowed);

    auto host = socks_detail::requestHost(atyp, addrPort.first(addrLen));
    if (!host) co_return refused(SocksCode::addressTypeNotSupported);
    co_return SocksTarget{joinHostPort(*host, kSocksTargetPort), SocksCode::succeeded};
}

}  // namespace zel
