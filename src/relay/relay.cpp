#include "relay/relay.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "core/slots.hpp"
#include "net/listen.hpp"
#include "platform/platform.hpp"
#include "relay/health_check.hpp"
#include "socks/socks.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRelaySlots = 128;
constexpr auto kBadGatewayWriteLimit = 1s;

awaitable<void> acceptLoop(asio::io_context& io, tcp::acceptor& listener,
                           std::shared_ptr<tcp::acceptor> socks) {
    auto slots = std::make_shared<SlotChannel>(kRelaySlots);
    for (;;) {
        auto [ec, sock] = co_await listener.async_accept(asTuple);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open())
            break;
        if (ec) {
            // Running out of descriptors is a per-connection condition, not a
            // broken listener: pause briefly and keep serving.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                asio::steady_timer pause(io, 50ms);
                co_await pause.async_wait(asTuple);
                continue;
            }
            logFatal(Failure::fromCode("accept tcp4 127.0.0.1:18734", ec).message());
        }
        if (!slots->tryTake()) {
            error_code ignored;
            sock.close(ignored);
            continue;
        }
        asio::co_spawn(io, [slots, s = std::move(sock)]() mutable -> awaitable<void> {
            SlotHold hold(*slots);
            co_await relay(Conn(std::move(s)));
        }, asio::detached);
    }
    if (socks) {
        error_code ignored;
        socks->close(ignored);
    }
    error_code ignored;
    listener.close(ignored);
    io.stop();
}

}  // namespace

awaitable<void> relay(Conn local) {
    auto remote = co_await tunnelDial();
    if (!remote) {
        // The client's request is never read: it gets the fixed answer.
        local.setDeadline(kBadGatewayWriteLimit);
        co_await local.writeAll(kBadGateway);
        local.close();
        co_return;
    }
    co_await copyTunnel(local, remote.value());
    remote.value().close();
    local.close();
}

void runRelay() {
    asio::io_context io(1);
    auto bound = listenLoopback(io, kRelayPort);
    if (!bound) {
        const Failure& f = bound.failure();
        if (f.hasCode(asio::error::make_error_code(asio::error::address_in_use))) {
            platform::writeStderr("BIND_BUSY: " + f.message() + "\n");
            platform::exitProcess(1);
        }
        logFatal(f.message());
    }
    tcp::acceptor listener = std::move(bound.value());

    const bool healthReady = startHealthCheck(io);
    auto socks = startSOCKS(io);

    // Standard input is read by a thread of its own (a console or pipe handle
    // cannot be waited on by the io_context everywhere); its end stops relay
    // mode by closing the listener on the io_context's thread.
    std::thread([&io, &listener] {
        platform::drainStdin();
        asio::post(io, [&listener] {
            error_code ignored;
            listener.close(ignored);
        });
    }).detach();

    platform::writeStdout(healthReady ? "READY\n" : "READY_NO_HEALTH\n");

    asio::co_spawn(io, acceptLoop(io, listener, std::move(socks)), asio::detached);
    io.run();
}

}  // namespace zel
