#include "net/accept_loop.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/log.hpp"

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
    ownDescriptor(socket);
    co_await serve(Conn(std::move(socket)));
}

}  // namespace

void connectionEnded(std::exception_ptr) {}

bool acceptShortage(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

awaitable<MaybeFailure> acceptConnections(tcp::acceptor& listener, IoThreads& threads,
                                          std::shared_ptr<SlotChannel> slots, ServeConnection serve,
                                          std::string where) {
    auto ex = listener.get_executor();
    // An episode of shortage lasts until accepting has gone kShortageQuiet
    // without one; only its first pause is logged.
    std::optional<std::chrono::steady_clock::time_point> lastShortage;
    for (;;) {
        // The socket belongs to its connection's executor from the start.
        auto [ec, socket] = co_await listener.async_accept(threads.serialExecutor(), asTuple);
        if (!listener.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            co_return std::nullopt;
        if (ec) {
            if (!acceptShortage(ec)) co_return Failure::fromCode(where, ec);
            const auto now = std::chrono::steady_clock::now();
            if (!lastShortage || now - *lastShortage > kShortageQuiet)
                logLine("Accepting paused: " + Failure::fromCode(where, ec).message());
            lastShortage = now;
            asio::steady_timer pause(ex, kAcceptPause);
            co_await pause.async_wait(asTuple);
            continue;
        }
        if (!slots->tryTake()) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serveAdmitted(Admission{slots, SlotHold(*slots)}, std::move(socket), serve),
                       connectionEnded);
    }
}

}  // namespace zel
