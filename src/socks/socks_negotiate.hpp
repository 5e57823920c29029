// The SOCKS5 handshake up to the accepted request: greeting, method selection,
// the request and its refusal. A template on the stream, so the same code runs
// on a connection and on the in-memory streams of the tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/asio.hpp"
#include "socks/socks_reply.hpp"
#include "socks/socks_target.hpp"

namespace zel {

inline constexpr std::uint8_t kSocksVersion = 0x05;
inline constexpr std::uint8_t kSocksNoAuthentication = 0x00;
inline constexpr std::uint8_t kSocksNoAcceptableMethod = 0xFF;

// Reads the greeting and its methods, answers 05 00 when "no authentication"
// is offered (else 05 FF), then reads the request. Gives the target of an
// accepted request, with the request read to its last port byte and nothing
// beyond it. Gives nothing when the connection is to be closed: an unreadable
// greeting or methods, or a version other than 5 (no byte sent); no
// acceptable method (05 FF sent); a failed write of 05 00; a refused request
// (its reply record sent, the write's result ignored). Refusals go through
// refuseSOCKS, which on a connection also drains the client's unread bytes.
// Every read is exact and straight from the stream, with no read-ahead. `Stream` offers
// readExact(std::span<std::uint8_t>) and writeAll(std::span<const std::uint8_t>),
// both -> awaitable<error_code>, as Conn does.
template <class Stream>
awaitable<std::optional<std::string>> negotiateSOCKS(Stream& local) {
    std::array<std::uint8_t, 2> greeting{};
    if (co_await local.readExact(std::span<std::uint8_t>(greeting))) co_return std::nullopt;
    if (greeting[0] != kSocksVersion) co_return std::nullopt;

    std::array<std::uint8_t, 255> methodBytes{};
    const std::span<std::uint8_t> methods(methodBytes.data(), greeting[1]);
    if (!methods.empty() && co_await local.readExact(methods)) co_return std::nullopt;

    if (std::find(methods.begin(), methods.end(), kSocksNoAuthentication) == methods.end()) {
        const std::array<std::uint8_t, 2> refusal{kSocksVersion, kSocksNoAcceptableMethod};
        co_await refuseSOCKS(local, std::span<const std::uint8_t>(refusal));
        co_return std::nullopt;
    }
    const std::array<std::uint8_t, 2> chosen{kSocksVersion, kSocksNoAuthentication};
    if (co_await local.writeAll(std::span<const std::uint8_t>(chosen))) co_return std::nullopt;

    SocksTarget request = co_await readSOCKSTarget(local);
    if (request.code != SocksCode::succeeded) {
        co_await refuseSOCKS(local, request.code);
        co_return std::nullopt;
    }
    co_return std::move(request.target);
}

}  // namespace zel
