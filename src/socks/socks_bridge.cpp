#include "socks/socks_bridge.hpp"

#include <chrono>
#include <utility>

#include "socks/close_guard.hpp"
#include "socks/connect_answer.hpp"
#include "socks/socks_reply.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {
namespace {

// The proxy's answer head must be complete this long after the dial.
constexpr auto kAnswerTime = std::chrono::seconds(5);

}  // namespace

std::string connectRequest(const std::string& target) {
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

awaitable<void> bridgeSOCKS(Conn& local, const std::string& target) {
    auto dialed = co_await tunnelDial();
    if (!dialed) {
        co_await socksReply(local, SocksCode::generalFailure);
        co_return;
    }
    Conn remote = std::move(dialed.value());
    CloseOnExit closeRemote(remote);  // before the caller closes `local`

    remote.setDeadline(kAnswerTime);
    if (co_await remote.writeAll(connectRequest(target))) {
        co_await socksReply(local, SocksCode::generalFailure);
        co_return;
    }
    ConnectAnswer answer = co_await readConnectAnswer(remote);
    if (!answer.opened) {
        co_await socksReply(local, SocksCode::notAllowed);
        co_return;
    }
    if (co_await socksReply(local, SocksCode::succeeded)) co_return;

    // The splice runs without deadlines until one of its directions ends.
    local.clearDeadline();
    remote.clearDeadline();
    co_await copyTunnel(local, remote, std::move(answer.pending));
}

}  // namespace zel
