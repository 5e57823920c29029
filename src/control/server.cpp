/*
 * Accepts clients in one loop and hands each socket to a task of its own, so a slow client does
 * not hold up accepting. Passing accept errors pause the loop; another error closes the listener
 * and ends it with a failure.
 */
#include "control/server.hpp"

#include <algorithm>
#include <utility>

#include "control/session.hpp"
#include "net/accept_loop.hpp"

namespace zel::control {

namespace {

// Accept failures that concern one connection or a passing shortage, not the
// listener: serving goes on after a short pause.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    return acceptShortage(ec) || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::try_again ||
           ec == asio::error::would_block || ec == asio::error::interrupted;
}

}  // namespace

awaitable<Failure> serveHttp(tcp::acceptor listener, std::shared_ptr<const Router> router) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asTuple);
        if (ec) {
            if (temporaryAcceptError(ec)) {
                // Doubles from 5 ms: 5, 10, 20 and so on to 640, then stays at 1000. The next
                // accepted connection resets it.
                backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
                pause.expires_after(backoff);
                co_await pause.async_wait(asTuple);
                continue;
            }
            boost::system::error_code ignored;
            listener.close(ignored);
            co_return Failure::fromCode("accept tcp4 127.0.0.1:18735", ec);
        }
        backoff = std::chrono::milliseconds{0};
        // The task gets its own share of the router, which keeps the routes alive after this loop
        // has returned.
        asio::co_spawn(executor, serveConnection(std::move(socket), router), connectionEnded);
    }
}

}  // namespace zel::control
