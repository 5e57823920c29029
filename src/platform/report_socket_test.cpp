// The change reports' socket, over a socket pair (one message a read, as
// netlink) in place of netlink: a report that arrives in the window between
// a drain and the next read, while other I/O threads wait on the reactor, is
// still delivered; a broken socket says that changes go unreported, and is
// opened again.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/report_socket.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Socket pairs handed out as the report socket; the test writes reports
// into the other end.
struct Pairs {
    std::mutex mutex;
    std::vector<int> peers;
    std::atomic<int> opened{0};

    int open() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        std::lock_guard lock(mutex);
        peers.push_back(fds[1]);
        ++opened;
        return fds[0];
    }
    int peer() {
        std::lock_guard lock(mutex);
        return peers.back();
    }
    void closePeer() {
        std::lock_guard lock(mutex);
        ::close(peers.back());
        peers.back() = -1;
    }
    ~Pairs() {
        for (int fd : peers)
            if (fd >= 0) ::close(fd);
    }
};

void sendReport(int fd) { ASSERT_EQ(::send(fd, "r", 1, 0), 1); }

// The io_context on several threads, as relay mode may run it.
struct Threads {
    asio::io_context io{4};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Threads() {
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    // Before the reports go: no handler of theirs may run after.
    void stop() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    ~Threads() { stop(); }
};

// Stops the threads before the objects that their handlers use go, also
// when an early ASSERT leaves the test: declared after all of them.
struct StopFirst {
    Threads& threads;
    ~StopFirst() { threads.stop(); }
};

template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(ReportSocket, AReportBetweenTheDrainAndTheNextReadIsDelivered) {
    Pairs pairs;
    std::atomic<int> reliable{0};
    Threads threads;
    auto strand = asio::make_strand(threads.io);
    platform::ReportSocket reports(strand, [&] { return pairs.open(); }, [&](bool watched) {
        if (watched) ++reliable;
    });
    // The first drain is followed by a report, and by a pause in which
    // another I/O thread takes the socket's readiness.
    std::atomic<bool> once{false};
    reports.afterDrain = [&] {
        if (once.exchange(true)) return;
        sendReport(pairs.peer());
        std::this_thread::sleep_for(100ms);
    };
    StopFirst stopFirst{threads};
    reports.start();
    ASSERT_TRUE(waitFor([&] { return reliable == 1; }, 2s)) << "opening is a change";
    sendReport(pairs.peer());
    EXPECT_TRUE(waitFor([&] { return reliable >= 3; }, 2s))
        << "the report in the window waits for the next change; reports seen: " << reliable;
    // And later reports still arrive.
    const int before = reliable;
    sendReport(pairs.peer());
    EXPECT_TRUE(waitFor([&] { return reliable > before; }, 2s));
    threads.stop();
}

TEST(ReportSocket, ABrokenSocketIsReportedAndOpenedAgain) {
    Pairs pairs;
    std::atomic<int> reliable{0}, broken{0};
    Threads threads;
    auto strand = asio::make_strand(threads.io);
    platform::ReportSocket reports(strand, [&] { return pairs.open(); }, [&](bool watched) {
        ++(watched ? reliable : broken);
    });
    StopFirst stopFirst{threads};
    reports.start();
    ASSERT_TRUE(waitFor([&] { return reliable == 1; }, 2s));
    // The peer's end goes: the socket reads its end.
    pairs.closePeer();
    EXPECT_TRUE(waitFor([&] { return broken == 1; }, 2s)) << "a broken socket must say that changes go unreported";
    EXPECT_TRUE(waitFor([&] { return pairs.opened == 2 && reliable == 2; }, 3s)) << "opened again a second later";
    sendReport(pairs.peer());
    EXPECT_TRUE(waitFor([&] { return reliable == 3; }, 2s));
    threads.stop();
}

}  // namespace zel
