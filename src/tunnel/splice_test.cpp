// How a splice ends: a clean end passes on as an end of stream, every
// failure as a reset, and a failed allocation ends only its own splice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "net/conn.hpp"
#include "tunnel/test_sockets.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

// What a peer read: its bytes and how its stream ended.
struct Received {
    std::string bytes;
    error_code end;
};

Received receiveAll(tcp::socket& s) {
    Received r;
    char buf[16384];
    for (;;) {
        error_code ec;
        const auto n = s.read_some(asio::buffer(buf), ec);
        r.bytes.append(buf, n);
        if (ec) {
            r.end = ec;
            return r;
        }
    }
}

void resetClose(tcp::socket& s) {
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
}

bool isReset(const error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}

// A client and an upstream peer joined by a splice that runs on its own
// thread and, as the relay does, closes both connections by how it ended.
struct SplicedPeers {
    asio::io_context io;
    tcp::socket client{io}, upstream{io};
    std::optional<Conn> local, remote;
    std::optional<SpliceEnd> end;
    std::exception_ptr escaped;
    std::thread runner;

    // What the relay tells a client whose warm connection never answered.
    static constexpr const char* kNoTunnel = "no tunnel";

    // `armed` runs on the splice's thread just before the splice starts;
    // `warm`: the upstream connection is a warm one.
    explicit SplicedPeers(std::function<void()> armed = {}, bool warm = false) {
        auto [c, l] = loopbackPair(io);
        auto [r, u] = loopbackPair(io);
        client = std::move(c);
        upstream = std::move(u);
        local.emplace(std::move(l));
        remote.emplace(std::move(r));
        asio::co_spawn(
            io,
            [this, armed = std::move(armed), warm]() -> awaitable<void> {
                if (armed) armed();
                const SpliceEnd e = co_await copyTunnel(*local, *remote, {}, warm);
                end = e;
                if (e != SpliceEnd::unanswered) co_return closeSpliced(*remote, *local, e);
                remote->abort();
                co_await local->writeAll(std::string_view(kNoTunnel));
                local->shutdownSend();
                local->close();
            },
            [this](std::exception_ptr e) {
                escaped = e;
                // Whatever happened, the peers must not wait for good.
                remote->abort();
                local->abort();
            });
        runner = std::thread([this] {
            try {
                io.run();
            } catch (...) {
                escaped = std::current_exception();
            }
        });
    }
    ~SplicedPeers() {
        if (runner.joinable()) runner.join();
    }
    void join() { runner.join(); }
};

TEST(Splice, EachWayOfEndingPassesOnAsItCame) {
    const std::string big(100000, 'b');
    struct Case {
        const char* name;
        std::function<void(SplicedPeers&)> act;  // what the peers do
        std::string atClient, atUpstream;        // the bytes each must read
        bool clientReset, upstreamReset;         // and whether a reset ends them
        SpliceEnd end;
        bool warm = false;
    };
    const Case cases[] = {
        {"clean end both ways",
         [](SplicedPeers& p) {
             asio::write(p.client, asio::buffer(std::string("ask")));
             p.client.shutdown(tcp::socket::shutdown_send);
             asio::write(p.upstream, asio::buffer(std::string("answer")));
             p.upstream.shutdown(tcp::socket::shutdown_send);
         },
         "answer", "ask", false, false, SpliceEnd::clean},
        {"upstream resets in mid-stream",
         [&](SplicedPeers& p) {
             asio::write(p.upstream, asio::buffer(big));
             // Its bytes are through the splice before the reset follows.
             std::this_thread::sleep_for(200ms);
             resetClose(p.upstream);
         },
         big, "", true, false, SpliceEnd::failed},
        {"client resets",
         [](SplicedPeers& p) {
             asio::write(p.client, asio::buffer(std::string("partial")));
             std::this_thread::sleep_for(200ms);
             resetClose(p.client);
         },
         "", "partial", false, true, SpliceEnd::failed},
        {"upstream resets after the client's end",
         [](SplicedPeers& p) {
             p.client.shutdown(tcp::socket::shutdown_send);
             asio::write(p.upstream, asio::buffer(std::string("half")));
             std::this_thread::sleep_for(200ms);
             resetClose(p.upstream);
         },
         "half", "", true, false, SpliceEnd::failed},
        // A warm connection is the same once it has answered; one that ends
        // or fails first passes nothing on, and the client gets the relay's
        // answer instead.
        {"warm: answered, then a clean end both ways",
         [](SplicedPeers& p) {
             asio::write(p.client, asio::buffer(std::string("ask")));
             p.client.shutdown(tcp::socket::shutdown_send);
             asio::write(p.upstream, asio::buffer(std::string("answer")));
             p.upstream.shutdown(tcp::socket::shutdown_send);
         },
         "answer", "ask", false, false, SpliceEnd::clean, true},
        {"warm: ends before an answer",
         [](SplicedPeers& p) {
             asio::write(p.client, asio::buffer(std::string("ask")));
             std::this_thread::sleep_for(200ms);
             p.upstream.shutdown(tcp::socket::shutdown_send);
         },
         SplicedPeers::kNoTunnel, "ask", false, true, SpliceEnd::unanswered, true},
        {"warm: resets before an answer",
         [](SplicedPeers& p) {
             std::this_thread::sleep_for(100ms);
             resetClose(p.upstream);
         },
         SplicedPeers::kNoTunnel, "", false, false, SpliceEnd::unanswered, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SplicedPeers p({}, c.warm);
        Received atClient, atUpstream;
        // A peer that resets its own connection must not be reading it: a
        // socket with a read pending in another thread is not released
        // when closed, and sends no reset.
        const bool clientReads = c.clientReset || !c.atClient.empty();
        const bool upstreamReads = c.upstreamReset || !c.atUpstream.empty();
        std::thread clientReader([&] {
            if (clientReads) atClient = receiveAll(p.client);
        });
        std::thread upstreamReader([&] {
            if (upstreamReads) atUpstream = receiveAll(p.upstream);
        });
        c.act(p);
        clientReader.join();
        upstreamReader.join();
        p.join();
        EXPECT_FALSE(p.escaped);
        ASSERT_TRUE(p.end.has_value());
        EXPECT_EQ(*p.end, c.end);
        if (clientReads) {
            EXPECT_EQ(atClient.bytes.size(), c.atClient.size());
            EXPECT_TRUE(atClient.bytes == c.atClient);
            EXPECT_EQ(isReset(atClient.end), c.clientReset) << atClient.end.message();
            if (!c.clientReset) {
                EXPECT_EQ(atClient.end, asio::error::eof);
            }
        }
        if (upstreamReads) {
            EXPECT_EQ(atUpstream.bytes, c.atUpstream);
            EXPECT_EQ(isReset(atUpstream.end), c.upstreamReset) << atUpstream.end.message();
            if (!c.upstreamReset) {
                EXPECT_EQ(atUpstream.end, asio::error::eof);
            }
        }
    }
}

}  // namespace
}  // namespace zel
