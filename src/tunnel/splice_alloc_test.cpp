// A failed allocation anywhere in a splice's handlers ends that splice, with
// a reset to both peers, and never leaves the event loop. Each allocation of
// a whole exchange is made to fail once, in turn.
//
// The global operator new is replaced for this test binary; it fails only
// while a countdown is armed, and only on the thread that armed it. The
// sanitizers bring operator new of their own, so their builds skip this.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "net/conn.hpp"
#include "tunnel/splice_buffers.hpp"
#include "tunnel/test_sockets.hpp"
#include "tunnel/tunnel.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_OWN_NEW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_OWN_NEW 1
#endif

#ifndef ZEL_OWN_NEW
// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// -1: disarmed; n >= 0: the allocation after n more fails.
thread_local long failIn = -1;

bool failNow() { return failIn >= 0 && failIn-- == 0; }

void* allocate(std::size_t n) {
    if (failNow()) return nullptr;
    return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace zel {
namespace {

using namespace std::chrono_literals;

// Reads to the end; true when a reset ended the stream.
bool readToEnd(tcp::socket& s, std::string& out) {
    char buf[16384];
    for (;;) {
        error_code ec;
        const auto n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return ec != asio::error::eof;
    }
}

TEST(Splice, EveryFailedAllocationEndsOnlyItsSplice) {
#if defined(ZEL_OWN_NEW)
    GTEST_SKIP() << "the sanitizers replace operator new themselves";
#elif defined(_WIN32)
    // Seen under Wine: a test peer that has shut down its own sending side
    // sometimes reads the reset that follows as an end of stream, so the
    // peers here cannot tell a cut from an end. The relay's resets under
    // Wine reach Linux peers as resets (tests/integration/test_relay.py),
    // and the handlers under test are the same code on both builds.
    GTEST_SKIP() << "Wine's test peers may read a reset after their own shutdown as an end of stream";
#else
    // Bursts both ways, with the upstream reading late, so that the splice
    // waits, holds bytes for a lagging destination and drains its end.
    const std::string request(300 * 1024, 'q');
    const std::string answer(5000, 'a');
    int failedRuns = 0;
    bool cleanRun = false;
    for (long step = 0; step < 400 && !cleanRun; ++step) {
        SCOPED_TRACE("allocation " + std::to_string(step));
        asio::io_context io;
        auto [client, l] = loopbackPair(io);
        auto [r, upstream] = loopbackPair(io);
        Conn local(std::move(l)), remote(std::move(r));
        std::optional<SpliceEnd> end;
        bool exhausted = false;
        bool escaped = false;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                // The thread's read buffer comes from the system, not from
                // operator new, but making it registers its end with the
                // C++ runtime, whose own bookkeeping is not under test.
                threadReadBuffer();
                failIn = step;
                const SpliceEnd e = co_await copyTunnel(local, remote);
                exhausted = failIn < 0;
                failIn = -1;
                end = e;
                closeSpliced(remote, local, e);
            },
            [&](std::exception_ptr e) {
                failIn = -1;
                // The task's own frame failed to allocate: that task ends, as
                // a connection task would, and its peers are reset.
                if (e) {
                    end = SpliceEnd::failed;
                    remote.abort();
                    local.abort();
                }
            });
        std::thread runner([&] {
            try {
                io.run();
            } catch (...) {
                escaped = true;
            }
            failIn = -1;
        });
        std::string atClient, atUpstream;
        bool clientReset = false, upstreamReset = false;
        std::thread clientSide([&] {
            error_code ec;
            asio::write(client, asio::buffer(request), ec);
            if (!ec) client.shutdown(tcp::socket::shutdown_send, ec);
            // A reset shows once: to the write it failed, or else to a read.
            clientReset = readToEnd(client, atClient) || ec;
        });
        std::thread upstreamSide([&] {
            std::this_thread::sleep_for(5ms);
            error_code ec;
            asio::write(upstream, asio::buffer(answer), ec);
            if (!ec) upstream.shutdown(tcp::socket::shutdown_send, ec);
            upstreamReset = readToEnd(upstream, atUpstream) || ec;
        });
        runner.join();
        // A splice that never returned leaves its peers waiting: end them,
        // so that the failure below is reported rather than a hang.
        if (!end) {
            local.abort();
            remote.abort();
        }
        clientSide.join();
        upstreamSide.join();

        EXPECT_FALSE(escaped);
        ASSERT_TRUE(end.has_value());
        if (*end == SpliceEnd::clean) {
            EXPECT_TRUE(atUpstream == request);
            EXPECT_EQ(atClient, answer);
            EXPECT_FALSE(clientReset || upstreamReset);
            cleanRun = !exhausted;
        } else {
            ++failedRuns;
            // Whatever arrived is a true prefix, and a stream that arrived
            // cut ended in a reset, never in an end of stream. A peer whose
            // stream had come whole and ended before the cut has read its
            // end and may not read the reset that follows; one of them at
            // least learns of the cut.
            EXPECT_TRUE(request.compare(0, atUpstream.size(), atUpstream) == 0);
            EXPECT_TRUE(answer.compare(0, atClient.size(), atClient) == 0);
            if (atUpstream.size() < request.size()) EXPECT_TRUE(upstreamReset);
            if (atClient.size() < answer.size()) EXPECT_TRUE(clientReset);
            EXPECT_TRUE(clientReset || upstreamReset);
        }
    }
    EXPECT_TRUE(cleanRun) << "every run met a failed allocation";
    EXPECT_GT(failedRuns, 0) << "no allocation was ever made to fail";
#endif
}

}  // namespace
}  // namespace zel
