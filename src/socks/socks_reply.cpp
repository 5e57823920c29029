#include "socks/socks_reply.hpp"

#include <array>

namespace zel {

namespace {

// The real bound address and port are never reported.
std::array<std::uint8_t, 10> replyRecord(SocksCode code) {
    return {0x05, static_cast<std::uint8_t>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

}  // namespace

awaitable<std::error_code> socksReply(Conn& conn, SocksCode code) {
    const auto record = replyRecord(code);
    co_return co_await conn.writeAll(std::span<const std::uint8_t>(record));
}

awaitable<void> refuseSOCKS(Conn& conn, std::span<const std::uint8_t> bytes) {
    conn.capDeadline(kRefusalTime);
    const error_code failed = co_await conn.writeAll(bytes);
    if (!failed) co_await closeAfterAnswer(conn);
    conn.close();
}

awaitable<void> refuseSOCKS(Conn& conn, SocksCode code) {
    const auto record = replyRecord(code);
    co_await refuseSOCKS(conn, std::span<const std::uint8_t>(record));
}

}  // namespace zel
