#include "net/accept_loop.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace zel {
namespace {

constexpr auto kShortageQuiet = std::chrono::seconds(1);

// One taken slot together with the channel it goes back to. Passed to the
// connection task as a parameter, so that the slot goes back when the task's
// frame is destroyed, however it ends (even if it never got to run).
struct Admission {
    std::shared_ptr<SlotChannel> channel;
    SlotHold hold;
};

awaitable<void> serveAdmitted([[maybe_unused]] Admission admission, tcp::socket socket,
                              ServeConnection serve) {
    sendImmediately(socket);
    co_await serve(Conn(std::move(socket)));
}

// Failures of one pending connection (reset before it was taken, say), not
// of the listener: accepting goes on.
bool connectionFailure(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::connection_reset || ec == std::errc::protocol_error;
}

bool nonePending(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

void connectionEnded(std::exception_ptr) {}

bool acceptShortage(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

awaitable<MaybeFailure> acceptConnections(tcp::acceptor& listener, IoThreads& threads,
                                          std::shared_ptr<SlotChannel> slots, ServeConnection serve,
                                          std::string where, AcceptHooks hooks) {
    auto ex = listener.get_executor();
    auto nextExecutor = [&] { return hooks.executor ? hooks.executor() : threads.serialExecutor(); };
    // The socket belongs to its connection's executor from the start.
    auto admit = [&](tcp::socket socket) {
        if (!slots->tryTake()) {
            error_code ignored;
            socket.close(ignored);
            return;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serveAdmitted(Admission{slots, SlotHold(*slots)}, std::move(socket), serve),
                       connectionEnded);
    };
    // Where the platform allows it, one readiness wait is followed by taking
    // the whole backlog, each connection already non-blocking: per
    // connection, no switch to non-blocking mode and no accept that finds
    // nothing.
    const bool whenReady = platform::acceptsWhenReady();
    if (whenReady) {
        error_code ignored;
        listener.non_blocking(true, ignored);
    }
    // An episode of shortage lasts until accepting has gone kShortageQuiet
    // without one; only its first pause is logged.
    std::optional<std::chrono::steady_clock::time_point> lastShortage;
    for (;;) {
        error_code ec;
        if (whenReady) {
            auto [waitEc] = co_await listener.async_wait(tcp::acceptor::wait_read, asTuple);
            ec = waitEc;
            while (!ec && listener.is_open()) {
                int error = 0;
                const auto made = platform::acceptReady(listener.native_handle(), error);
                if (made.handle < 0) {
                    ec = error_code(error, asio::error::get_system_category());
                    break;
                }
                auto socket = adoptSocket(nextExecutor(), made);
                if (socket) admit(std::move(socket.value()));
            }
            if (listener.is_open() && (nonePending(ec) || connectionFailure(ec))) continue;
        } else {
            auto [acceptEc, socket] = co_await listener.async_accept(nextExecutor(), asTuple);
            ec = acceptEc;
            if (!ec) {
                ownDescriptor(socket);
                admit(std::move(socket));
                continue;
            }
        }
        if (!listener.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            co_return std::nullopt;
        if (!acceptShortage(ec)) co_return Failure::fromCode(where, ec);
        if (hooks.shortage) hooks.shortage();
        const auto now = std::chrono::steady_clock::now();
        if (!lastShortage || now - *lastShortage > kShortageQuiet)
            logLine("Accepting paused: " + Failure::fromCode(where, ec).message());
        lastShortage = now;
        asio::steady_timer pause(ex, kAcceptPause);
        co_await pause.async_wait(asTuple);
    }
}

}  // namespace zel
