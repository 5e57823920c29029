#include "socks/socks_bridge.hpp"

#include <chrono>
#include <utility>

#include "socks/close_guard.hpp"
#include "socks/socks_reply.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/upstream_connect.hpp"

namespace zel {
namespace {

// The proxy's answer head must be complete this long after the dial.
constexpr auto kAnswerTime = std::chrono::seconds(5);

}  // namespace

awaitable<void> bridgeSOCKS(Conn& local, const std::string& target) {
    auto dialed = co_await tunnelDial();
    if (!dialed) {
        co_await refuseSOCKS(local, SocksCode::generalFailure);
        co_return;
    }
    Conn remote = std::move(dialed.value().conn);
    CloseOnExit closeRemote(remote);  // before the caller closes `local`
    // Ends both connections, whatever step they are at, when the tunnel
    // address goes.
    dialed.value().watch.closes(remote, &local);

    remote.setDeadline(kAnswerTime);
    ConnectAnswer answer = co_await upstreamConnect(remote, target);
    if (!answer.opened) {
        remote.close();
        co_await refuseSOCKS(local, answer.sent ? SocksCode::notAllowed : SocksCode::generalFailure);
        co_return;
    }
    if (co_await socksReply(local, SocksCode::succeeded)) co_return;

    // The splice runs without deadlines until one of its directions ends.
    local.clearDeadline();
    remote.clearDeadline();
    const SpliceEnd end = co_await copyTunnel(local, remote, std::move(answer.pending));
    closeSpliced(remote, local, end);
}

}  // namespace zel
