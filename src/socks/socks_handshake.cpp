#include "socks/socks_handshake.hpp"

#include <chrono>

#include "socks/close_guard.hpp"
#include "socks/socks_bridge.hpp"
#include "socks/socks_negotiate.hpp"

namespace zel {
namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(15);

}  // namespace

awaitable<void> handleSOCKS(Conn local) {
    CloseOnExit closeLocal(local);
    local.setDeadline(kHandshakeTime);

    // Whatever the client sends behind its request stays in the socket for
    // the splice.
    auto target = co_await negotiateSOCKS(local);
    if (!target) co_return;
    co_await bridgeSOCKS(local, *target);
}

}  // namespace zel
