#include "socks/socks_reply.hpp"

#include <array>

namespace zel {

awaitable<std::error_code> socksReply(Conn& conn, SocksCode code) {
    // The real bound address and port are never reported.
    const std::array<std::uint8_t, 10> record{0x05, static_cast<std::uint8_t>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_return co_await conn.writeAll(std::span<const std::uint8_t>(record));
}

}  // namespace zel
