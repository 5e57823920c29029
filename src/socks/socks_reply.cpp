#include "socks/socks_reply.hpp"

namespace zel {

awaitable<void> refuseSOCKS(Conn& conn, std::span<const std::uint8_t> bytes) {
    conn.capDeadline(kRefusalTime);
    const error_code failed = co_await conn.writeAll(bytes);
    if (!failed) co_await closeAfterAnswer(conn);
    conn.close();
}

}  // namespace zel
