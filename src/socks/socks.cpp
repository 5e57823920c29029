#include "socks/socks.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/slots.hpp"
#include "net/accept_loop.hpp"
#include "net/listen.hpp"
#include "socks/socks_handshake.hpp"
#include "tunnel/warm_tunnels.hpp"

namespace zel {
namespace {

// Connections served at once; one more is closed as soon as it is accepted.
constexpr std::size_t kSocksSlots = 64;

// The accept loop. A shortage of descriptors or buffers only pauses it; any
// other failed accept ends it (at the latest when relay mode closes the
// listener). It never closes the listener itself.
awaitable<void> serveSOCKS(std::shared_ptr<tcp::acceptor> listener, IoThreads& threads) {
    const std::string where = "accept tcp4 127.0.0.1:" + std::to_string(kSocksPort);
    co_await acceptConnections(*listener, threads, std::make_shared<SlotChannel>(kSocksSlots), handleSOCKS,
                               where, warmTunnelHooks(threads));
}

}  // namespace

std::shared_ptr<tcp::acceptor> startSOCKS(const asio::any_io_executor& executor, IoThreads& threads) {
    auto bound = listenLoopback(executor, kSocksPort);
    if (!bound) {
        logLine("SOCKS5 unavailable: " + bound.failure().message());
        return nullptr;
    }
    auto listener = std::make_shared<tcp::acceptor>(std::move(bound.value()));
    asio::co_spawn(executor, serveSOCKS(listener, threads), [](std::exception_ptr e) {
        if (e) logLine("SOCKS5 unavailable: " + describeException(e));
    });
    return listener;
}

}  // namespace zel
