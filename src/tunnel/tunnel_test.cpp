#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "net/conn.hpp"
#include "tunnel/test_sockets.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(Tunnel, FamilyAddress) {
    using Bytes = std::vector<std::uint8_t>;
    auto mapped = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
    };
    struct Case { Bytes ip; bool ok; };
    const Case cases[] = {
        {{10, 173, 45, 2}, true},     {{10, 173, 45, 254}, true},  {{10, 173, 45, 9}, true},
        {{10, 173, 45, 0}, false},    {{10, 173, 45, 1}, false},   {{10, 173, 45, 255}, false},
        {{10, 173, 46, 2}, false},    {{11, 173, 45, 2}, false},   {{192, 168, 1, 5}, false},
        {mapped(10, 173, 45, 7), true}, {mapped(10, 173, 45, 1), false},
        {Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 173, 45, 7}, false},
        {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 173, 45, 7}, false},
        {Bytes{}, false},             {Bytes{10, 173, 45}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (auto b : c.ip) text += std::to_string(b) + ".";
        EXPECT_EQ(familyAddress(c.ip), c.ok) << text;
    }
}

std::string readAll(tcp::socket& s) {
    std::string out;
    char buf[1024];
    for (;;) {
        error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return out;
    }
}

// Splices `local` and `remote` on `io` and, as the relay does, closes both
// once the splice returns; `returned` tells that it did.
void startSplice(asio::io_context& io, Conn& local, Conn& remote, std::string pending, bool& returned) {
    asio::co_spawn(io, [&local, &remote, pending = std::move(pending), &returned]() -> awaitable<void> {
        const SpliceEnd end = co_await copyTunnel(local, remote, pending);
        returned = true;
        closeSpliced(remote, local, end);
    }, asio::detached);
}

TEST(Tunnel, SpliceHalfClosesAndHandsPendingBytesFirst) {
    asio::io_context io;
    auto [client, local] = loopbackPair(io);
    auto [remote, upstream] = loopbackPair(io);
    Conn localConn(std::move(local)), remoteConn(std::move(remote));

    bool returned = false;
    startSplice(io, localConn, remoteConn, "early:", returned);
    std::thread runner([&] { io.run(); });

    // The client ends its side: the upstream sees the bytes, then the end.
    asio::write(client, asio::buffer(std::string("request")));
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readAll(upstream), "request");
    // The other direction still flows, pending bytes first.
    asio::write(upstream, asio::buffer(std::string("reply")));
    upstream.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readAll(client), "early:reply");
    runner.join();
    EXPECT_TRUE(returned);
}

// Both sides have sent their bytes and ended before the splice reads them:
// each direction's first read finds the end already there. The bytes still
// arrive whole and before the end, on the direction that ends first (shut
// down by the splice) and on the one that ends second (ended by the close).
TEST(Tunnel, BytesThatArriveWithTheirEndLeaveBeforeIt) {
    asio::io_context io;
    auto [client, local] = loopbackPair(io);
    auto [remote, upstream] = loopbackPair(io);
    asio::write(client, asio::buffer(std::string("ask")));
    client.shutdown(tcp::socket::shutdown_send);
    asio::write(upstream, asio::buffer(std::string(3000, 'a')));
    upstream.shutdown(tcp::socket::shutdown_send);
    Conn localConn(std::move(local)), remoteConn(std::move(remote));

    bool returned = false;
    startSplice(io, localConn, remoteConn, "", returned);
    io.run();
    EXPECT_TRUE(returned);
    EXPECT_EQ(readAll(upstream), "ask");
    EXPECT_EQ(readAll(client), std::string(3000, 'a'));
}

// A direction reads a first part of its thread's buffer, reads on into the
// rest when that part fills, and reads the whole buffer at once while a bulk
// stream fills it; no byte is lost, doubled or reordered across those
// changes, in either direction, with bursts of every kind: one byte, exactly
// the first part, a little more, exactly the buffer, a little more, and bulk.
TEST(Tunnel, SpliceKeepsEveryByteAcrossBurstsAndPauses) {
    asio::io_context io;
    auto [client, local] = loopbackPair(io);
    auto [remote, upstream] = loopbackPair(io);
    Conn localConn(std::move(local)), remoteConn(std::move(remote));
    bool returned = false;
    startSplice(io, localConn, remoteConn, "", returned);
    std::thread runner([&] { io.run(); });

    const std::size_t bursts[] = {1, 16384, 16385, 2048, 65536, 65537, 3 * 1024 * 1024, 7, 200 * 1024, 1024, 1};
    auto pattern = [](std::size_t offset, std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 23);
        return s;
    };
    std::size_t total = 0;
    for (auto n : bursts) total += n;
    auto send = [&](tcp::socket& s) {
        std::size_t offset = 0;
        for (auto n : bursts) {
            asio::write(s, asio::buffer(pattern(offset, n)));
            offset += n;
            std::this_thread::sleep_for(20ms);  // the direction goes quiet
        }
        s.shutdown(tcp::socket::shutdown_send);
    };
    std::thread up([&] { send(upstream); });
    std::thread down([&] { send(client); });
    const std::string atUpstream = readAll(upstream);
    const std::string atClient = readAll(client);
    up.join();
    down.join();
    runner.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(atUpstream.size(), total);
    EXPECT_EQ(atClient.size(), total);
    EXPECT_TRUE(atUpstream == pattern(0, total));
    EXPECT_TRUE(atClient == pattern(0, total));
}

TEST(Conn, ReadArrivedNeverWaits) {
    asio::io_context io;
    auto [a, b] = loopbackPair(io);
    Conn conn(std::move(b));
    std::array<std::uint8_t, 8> buf{};
    EXPECT_EQ(conn.readArrived(buf).first, asio::error::would_block);
    asio::write(a, asio::buffer(std::string("hi")));
    a.shutdown(tcp::socket::shutdown_send);
    // Loopback delivers before write returns; the end may trail the bytes.
    std::string got;
    error_code ec;
    for (int i = 0; i < 1000 && ec != asio::error::eof; ++i) {
        auto [e, n] = conn.readArrived(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        ec = e;
        if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(Conn, DeadlineEndsPendingReadAndLaterOnes) {
    asio::io_context io;
    auto [a, b] = loopbackPair(io);
    Conn conn(std::move(b));
    error_code first, second, afterClear;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        std::array<std::uint8_t, 8> buf{};
        conn.setDeadline(50ms);
        auto [ec, n] = co_await conn.readSome(buf);
        first = ec;
        second = co_await conn.writeAll(std::string_view("x"));
        conn.clearDeadline();
        afterClear = co_await conn.writeAll(std::string_view("y"));
    }, asio::detached);
    io.run();
    EXPECT_EQ(first, asio::error::timed_out);
    EXPECT_EQ(second, asio::error::timed_out);
    EXPECT_FALSE(afterClear);
    char got[2] = {};
    asio::read(a, asio::buffer(got, 1));
    EXPECT_EQ(got[0], 'y');
}

}  // namespace
}  // namespace zel
