// The SOCKS5 reply record and its codes.
#pragma once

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

// Sends the 10-byte reply record (05, code, 00, 01, bound address 0.0.0.0,
// bound port 0) in one write and returns that write's error.
awaitable<std::error_code> socksReply(Conn& conn, SocksCode code);

// A refusal, with its write and the draining of the client's input behind it,
// ends within this long (sooner when the handshake's own deadline comes
// first; after it has passed, nothing is sent).
inline constexpr auto kRefusalTime = std::chrono::seconds(1);

// Sends a fixed refusal (`bytes`: a reply record or the method refusal) and
// ends the connection so that the client reads it: see closeAfterAnswer.
awaitable<void> refuseSOCKS(Conn& conn, std::span<const std::uint8_t> bytes);
awaitable<void> refuseSOCKS(Conn& conn, SocksCode code);

}  // namespace zel
