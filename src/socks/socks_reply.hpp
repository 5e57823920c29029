// The SOCKS5 reply record and its codes, and how a refusal is sent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>

#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel {

// Reply codes, named as in RFC 1928. Codes 3 to 6 are never sent.
enum class SocksCode : std::uint8_t {
    succeeded = 0,
    generalFailure = 1,
    notAllowed = 2,
    commandNotSupported = 7,
    addressTypeNotSupported = 8,
};

// The 10-byte reply record: 05, code, 00, 01, bound address 0.0.0.0, bound
// port 0. The real bound address and port are never reported.
inline std::array<std::uint8_t, 10> socksReplyRecord(SocksCode code) {
    return {0x05, static_cast<std::uint8_t>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

// Sends the reply record in one write and returns that write's error.
// `Stream` offers writeAll(std::span<const std::uint8_t>) ->
// awaitable<error_code>, as Conn does.
template <class Stream>
awaitable<std::error_code> socksReply(Stream& conn, SocksCode code) {
    const auto record = socksReplyRecord(code);
    co_return co_await conn.writeAll(std::span<const std::uint8_t>(record));
}

// A refusal, with its write and the draining of the client's input behind it,
// ends within this long (sooner when the handshake's own deadline comes
// first; after it has passed, nothing is sent).
inline constexpr auto kRefusalTime = std::chrono::seconds(1);

// Sends a fixed refusal (`bytes`: a reply record or the method refusal) on a
// connection and ends it so that the client reads it: see closeAfterAnswer.
awaitable<void> refuseSOCKS(Conn& conn, std::span<const std::uint8_t> bytes);

// On any other stream (the in-memory streams of the tests) the refusal is
// written and nothing more.
template <class Stream>
awaitable<void> refuseSOCKS(Stream& stream, std::span<const std::uint8_t> bytes) {
    co_await stream.writeAll(bytes);
}

template <class Stream>
awaitable<void> refuseSOCKS(Stream& stream, SocksCode code) {
    const auto record = socksReplyRecord(code);
    co_await refuseSOCKS(stream, std::span<const std::uint8_t>(record));
}

}  // namespace zel
