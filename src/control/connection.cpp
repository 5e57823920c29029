#include "control/connection.hpp"

#include <cstdint>
#include <span>

namespace zel::control {

namespace {

constexpr std::size_t kReadChunk = 4096;
// Before a connection is closed after an answer, input that is still arriving
// is drained for a moment: closing with unread input would reset the
// connection and could destroy the answer on its way to the client.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

}  // namespace

awaitable<std::error_code> readMore(Connection& c) {
    // Once a read has given the end of stream, another one would wait for a
    // readiness event that a half-closed socket never sends again (until the
    // client closes completely, or a deadline passes).
    if (c.peerEnded) co_return std::error_code(asio::error::make_error_code(asio::error::eof));
    auto space = c.buffer.prepare(kReadChunk);
    auto [ec, n] = co_await c.conn.readSome(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(space.data()), space.size()));
    c.buffer.commit(n);
    if (ec == asio::error::eof) c.peerEnded = true;
    co_return ec;
}

awaitable<void> closeGently(Connection& c) {
    c.conn.shutdownSend();
    c.conn.setDeadline(kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        c.buffer.clear();
        if (co_await readMore(c)) break;
        drained += c.buffer.size();
    }
    c.conn.close();
}

}  // namespace zel::control
