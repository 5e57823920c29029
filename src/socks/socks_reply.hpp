// The SOCKS5 reply record and its codes.
#pragma once

#include <cstdint>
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

}  // namespace zel
