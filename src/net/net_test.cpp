#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "net/accept_loop.hpp"
#include "net/conn.hpp"
#include "net/listen.hpp"
#include "platform/platform.hpp"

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

// adoptSocket and ownDescriptor set Asio's private socket state bits. This
// fails when the bits stop meaning what they assume: assign marks a socket
// as stream-oriented with 16 and (where it marks one) as a possible
// duplicate with 64, the bit ownDescriptor clears; the
// two non-blocking bits are the ones Asio's own calls report; a socket made
// non-blocking by the system and adopted as such never waits; and a closed
// descriptor that skipped its deregistration leaves nothing behind for the
// next socket that gets the same number.
TEST(AsioSocketState, BitsMeanWhatAdoptionAssumes) {
    constexpr unsigned kUserNonBlocking = 1, kInternalNonBlocking = 2, kStream = 16, kPossibleDup = 64;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto endpoint = acceptor.local_endpoint();

    tcp::socket plain(io);
    plain.connect(endpoint);
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    // The reactor's assign marks the possible duplicate; the completion
    // port's keeps no such mark.
    EXPECT_EQ(asioSocketState(accepted) & ~kPossibleDup, kStream);
    ownDescriptor(accepted);
    EXPECT_EQ(asioSocketState(accepted), kStream);
    // Each non-blocking bit is the one that Asio's public call of that name sets.
    accepted.non_blocking(true);
    EXPECT_EQ(asioSocketState(accepted), kStream | kUserNonBlocking);
    accepted.native_non_blocking(true);
    EXPECT_EQ(asioSocketState(accepted), kStream | kUserNonBlocking | kInternalNonBlocking);

    auto made = platform::openTcpSocket();
    ASSERT_TRUE(made) << made.failure().message();
    auto adopted = adoptSocket(io.get_executor(), made.value());
    ASSERT_TRUE(adopted) << adopted.failure().message();
    tcp::socket& sock = adopted.value();
    const unsigned nonBlocking = made.value().nonBlocking ? kUserNonBlocking | kInternalNonBlocking : 0;
    EXPECT_EQ(asioSocketState(sock), kStream | nonBlocking);
    EXPECT_EQ(sock.non_blocking(), made.value().nonBlocking);
    EXPECT_EQ(sock.native_non_blocking(), made.value().nonBlocking);
    sock.non_blocking(true);
    sock.connect(endpoint);
    tcp::socket peer(io);
    acceptor.accept(peer);
    // Nothing to read: the adopted socket says so at once instead of waiting.
    std::array<char, 8> buf{};
    error_code ec;
    sock.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::would_block);

    // Both sockets are closed without leaving the reactor first; new sockets
    // (which take the lowest free numbers, the closed ones) still work with it.
    sock.close();
    peer.close();
    auto again = adoptSocket(io.get_executor(), platform::openTcpSocket().value());
    ASSERT_TRUE(again);
    again.value().connect(endpoint);
    tcp::socket againPeer(io);
    acceptor.accept(againPeer);
    ownDescriptor(againPeer);
    asio::write(againPeer, asio::buffer(std::string("ok")));
    std::string got;
    again.value().async_read_some(asio::buffer(buf), [&](error_code e, std::size_t n) {
        ec = e;
        got.assign(buf.data(), n);
    });
    io.run();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace zel
