#include "control/read_ahead.hpp"

#include <exception>

namespace zel::control {

namespace {

// Past this many buffered bytes the read-ahead stops (and with it the notice
// of the client leaving) until the handler has ended.
constexpr std::size_t kReadAheadLimit = 64 * 1024;

// A failed read means the client can no longer get an answer: the handler's
// signal fires.
awaitable<void> watchPeer(std::shared_ptr<Connection> c) {
    while (!c->stopWatch && c->buffer.size() < kReadAheadLimit) {
        if (readAheadTestFault) readAheadTestFault();
        const auto ec = co_await readMore(*c);
        if (c->stopWatch) break;
        if (ec) {
            if (c->cancel) c->cancel->fire();
            break;
        }
    }
}

}  // namespace

void startWatching(const std::shared_ptr<Connection>& c) {
    if (c->watching) return;
    c->stopWatch = false;
    c->watching = true;
    // The end is handled here, where every end of the task arrives: a
    // session waiting in stopWatching is released whatever ended the task.
    // An exception leaves the buffer's state unknown, so the connection is
    // closed after its answer; single connections are never logged.
    asio::co_spawn(c->conn.socket().get_executor(), watchPeer(c), [c](std::exception_ptr failed) {
        if (failed) c->readAheadFailed = true;
        c->watching = false;
        c->watchDone.cancel();
    });
}

awaitable<void> stopWatching(Connection& c) {
    c.stopWatch = true;
    if (!c.watching) co_return;
    boost::system::error_code ignored;
    c.conn.socket().cancel(ignored);
    while (c.watching) {
        c.watchDone.expires_at(asio::steady_timer::time_point::max());
        co_await c.watchDone.async_wait(asTuple);
    }
}

}  // namespace zel::control
