// The SOCKS5 reply record and its codes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <system_error>

#include "net/asio.hpp"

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
// bound port 0) in one write and returns that write's error. The real bound
// address and port are never reported. `Stream` offers
// writeAll(std::span<const std::uint8_t>) -> awaitable<error_code>, as Conn does.
template <class Stream>
awaitable<std::error_code> socksReply(Stream& conn, SocksCode code) {
    const std::array<std::uint8_t, 10> record{0x05, static_cast<std::uint8_t>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_return co_await conn.writeAll(std::span<const std::uint8_t>(record));
}

}  // namespace zel
