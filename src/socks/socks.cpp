#include "socks/socks.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"
#include "core/slots.hpp"
#include "net/conn.hpp"
#include "net/listen.hpp"
#include "socks/socks_handshake.hpp"

namespace zel {
namespace {

// Connections served at once; one more is closed as soon as it is accepted.
constexpr std::size_t kSocksSlots = 64;

// One taken slot together with the channel it goes back to, which may
// outlive the accept loop.
struct Admission {
    std::shared_ptr<SlotChannel> channel;
    SlotHold hold;
};

// The slot goes back when the task's frame is destroyed, however it ends
// (even if it never got to run).
awaitable<void> serveAdmitted([[maybe_unused]] Admission admission, tcp::socket socket) {
    co_await handleSOCKS(Conn(std::move(socket)));
}

// The accept loop. It ends at the first failed accept (at the latest when
// relay mode closes the listener); it never closes the listener itself.
awaitable<void> serveSOCKS(std::shared_ptr<tcp::acceptor> listener) {
    auto slots = std::make_shared<SlotChannel>(kSocksSlots);
    for (;;) {
        auto [ec, socket] = co_await listener->async_accept(asTuple);
        if (ec) co_return;
        if (!slots->tryTake()) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(listener->get_executor(),
                       serveAdmitted(Admission{slots, SlotHold(*slots)}, std::move(socket)),
                       [](std::exception_ptr) {});
    }
}

}  // namespace

std::shared_ptr<tcp::acceptor> startSOCKS(asio::io_context& io) {
    auto bound = listenLoopback(io, kSocksPort);
    if (!bound) {
        logLine("SOCKS5 unavailable: " + bound.failure().message());
        return nullptr;
    }
    auto listener = std::make_shared<tcp::acceptor>(std::move(bound.value()));
    asio::co_spawn(io, serveSOCKS(listener), [](std::exception_ptr) {});
    return listener;
}

}  // namespace zel
