#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "net/accept_loop.hpp"
#include "net/listen.hpp"

namespace zel {
namespace {

// Connections that wait on the listener before the loop first looks are each
// served once; a connection that finds every slot taken is closed without a
// byte.
TEST(AcceptLoop, ServesEveryWaitingConnectionAndClosesTheOnesWithoutASlot) {
    constexpr int kClients = 150;
    constexpr int kSlots = 140;
    IoThreads threads(1);
    auto bound = listenLoopback(threads.context().get_executor(), 0);
    ASSERT_TRUE(bound) << bound.failure().message();
    tcp::acceptor listener = std::move(bound.value());
    const auto endpoint = listener.local_endpoint();

    // All clients connect, and their connections wait in the backlog,
    // before the loop runs.
    asio::io_context clientIo;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(clientIo);
        clients.back().connect(endpoint);
    }

    auto slots = std::make_shared<SlotChannel>(kSlots);
    auto served = std::make_shared<int>(0);
    // Each served connection holds its slot until its client leaves, so that
    // the last ones find none.
    ServeConnection serve = [served](Conn conn) -> awaitable<void> {
        ++*served;
        std::array<std::uint8_t, 1> byte{'x'};
        if (co_await conn.writeAll(byte)) co_return;
        co_await conn.readSome(byte);
    };
    std::optional<MaybeFailure> ended;
    asio::co_spawn(threads.context(), acceptConnections(listener, threads, slots, serve, "accept test"),
                   [&](std::exception_ptr e, MaybeFailure f) {
                       ASSERT_FALSE(e);
                       ended = std::move(f);
                   });
    std::thread io([&] { threads.context().run(); });

    int answered = 0, closed = 0;
    for (auto& c : clients) {
        char byte = 0;
        error_code ec;
        const auto n = asio::read(c, asio::buffer(&byte, 1), ec);
        if (n == 1 && byte == 'x') ++answered;
        else if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
    }
    clients.clear();
    asio::post(threads.context(), [&] { listener.close(); });
    io.join();

    EXPECT_EQ(answered, kSlots);
    EXPECT_EQ(closed, kClients - kSlots);
    EXPECT_EQ(*served, kSlots);
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value()) << (*ended)->message();
}

}  // namespace
}  // namespace zel
