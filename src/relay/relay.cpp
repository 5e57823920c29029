#include "relay/relay.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "core/slots.hpp"
#include "net/accept_loop.hpp"
#include "net/io_threads.hpp"
#include "net/listen.hpp"
#include "platform/platform.hpp"
#include "relay/health_check.hpp"
#include "socks/socks.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/warm_tunnels.hpp"

namespace zel {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRelaySlots = 128;
// The 502 is written, and the client's unread request drained behind it,
// within this long.
constexpr auto kBadGatewayWriteLimit = 1s;

// Serves the relay port until the stop signal closes the listener, then
// closes the SOCKS listener and stops the io_context.
awaitable<void> serveRelayPort(IoThreads& threads, tcp::acceptor& listener,
                               std::shared_ptr<tcp::acceptor> socks) {
    const std::string where = "accept tcp4 127.0.0.1:" + std::to_string(kRelayPort);
    auto failed = co_await acceptConnections(listener, threads, std::make_shared<SlotChannel>(kRelaySlots),
                                             relay, where, warmTunnelHooks(threads));
    if (failed) logFatal(failed->message());
    if (socks) {
        error_code ignored;
        socks->close(ignored);
    }
    error_code ignored;
    listener.close(ignored);
    threads.context().stop();
}

// The answer to a client without a tunnel connection. The client's request
// is never looked at, but it is drained behind the answer so that closing
// does not turn the answer into a reset.
awaitable<void> answerBadGateway(Conn& local) {
    local.setDeadline(kBadGatewayWriteLimit);
    const error_code failed = co_await local.writeAll(kBadGateway);
    if (!failed) co_await closeAfterAnswer(local);
    local.close();
}

}  // namespace

awaitable<void> relay(Conn local) {
    auto remote = co_await takeTunnel();
    if (!remote) co_return co_await answerBadGateway(local);
    Conn& tunnel = remote.value().conn;
    remote.value().watch.closes(tunnel, &local);
    const SpliceEnd end = co_await copyTunnel(local, tunnel, {}, remote.value().warm);
    if (end != SpliceEnd::unanswered) co_return closeSpliced(tunnel, local, end);
    // A warm connection that turned out dead: the client is told as after a
    // failed dial.
    tunnel.abort();
    co_await answerBadGateway(local);
}

void runRelay() {
    platform::ignoreBrokenPipe();
    // Never destroyed: after the stop signal the process ends at once, and
    // destroying the io_context would first unwind every live connection,
    // splice and the control server.
    static IoThreads* const ioThreads = new IoThreads(ioThreadCount());
    IoThreads& threads = *ioThreads;
    // Start-up, the accept loops, the control server and the stop signal all
    // run on this one serial executor (see net/io_threads.hpp).
    const asio::any_io_executor mainExecutor = threads.serialExecutor();

    auto bound = listenLoopback(mainExecutor, kRelayPort);
    if (!bound) {
        const Failure& f = bound.failure();
        if (f.hasCode(asio::error::make_error_code(asio::error::address_in_use))) {
            platform::writeStderr("BIND_BUSY: " + f.message() + "\n");
            platform::exitProcess(1);
        }
        logFatal(f.message());
    }
    tcp::acceptor listener = std::move(bound.value());

    // Tunnel connections whose address goes are ended; the change reports
    // come in on an executor of their own.
    startTunnelWatch(threads.serialExecutor());
    startWarmTunnels(threads);

    const bool healthReady = startHealthCheck(mainExecutor);
    auto socks = startSOCKS(mainExecutor, threads);

    // Standard input is read by a thread of its own (a console or pipe handle
    // cannot be waited on by the io_context everywhere); its end stops relay
    // mode by closing the listener on the main executor.
    std::thread([mainExecutor, &listener] {
        platform::drainStdin();
        asio::post(mainExecutor, [&listener] {
            error_code ignored;
            listener.close(ignored);
        });
    }).detach();

    platform::writeStdout(healthReady ? "READY\n" : "READY_NO_HEALTH\n");

    asio::co_spawn(mainExecutor, serveRelayPort(threads, listener, std::move(socks)),
                   [](std::exception_ptr e) {
                       if (e) logFatal(describeException(e));
                   });
    threads.run();
}

}  // namespace zel
