#include "socks/socks_bridge.hpp"

#include <chrono>
#include <utility>

#include "socks/close_guard.hpp"
#include "socks/socks_reply.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/upstream_connect.hpp"
#include "tunnel/warm_tunnels.hpp"

namespace zel {
namespace {

// The proxy's answer head must be complete this long after the dial.
constexpr auto kAnswerTime = std::chrono::seconds(5);

}  // namespace

awaitable<void> bridgeSOCKS(Conn& local, const std::string& target) {
    auto dialed = co_await takeTunnel();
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
        // A warm connection whose request went unacknowledged until its
        // bound cut it turned out dead: the client is told as after a failed
        // dial. (An end or a reset from the proxy is its answer.)
        const error_code cut = answer.readFailure;
        const bool dead = dialed.value().warm && !answer.answered && cut && cut != asio::error::eof &&
                          cut != asio::error::connection_reset && !remote.deadlinePassed();
        co_await refuseSOCKS(local, answer.sent && !dead ? SocksCode::notAllowed : SocksCode::generalFailure);
        co_return;
    }
    // Answered: from here on as unbounded as a fresh connection.
    if (dialed.value().warm) platform::boundUnacknowledged(static_cast<std::intptr_t>(remote.socket().native_handle()), 0);
    if (co_await socksReply(local, SocksCode::succeeded)) co_return;

    // The splice runs without deadlines until one of its directions ends.
    local.clearDeadline();
    remote.clearDeadline();
    const SpliceEnd end = co_await copyTunnel(local, remote, std::move(answer.pending));
    closeSpliced(remote, local, end);
}

}  // namespace zel
