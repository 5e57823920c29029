// Tests of the Linux platform layer's adapter lookup and pinning, on the
// loopback interface that every network namespace has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace zel {
namespace {

// A socket that closes itself.
struct TcpSocket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~TcpSocket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The lookup's index and addresses come from one reading: the loopback
// interface's index is the system's, and its address is listed with it.
TEST(PosixPlatform, ALookupGivesTheIndexWithTheAddresses) {
    const auto found = platform::findAdapter("lo");
    ASSERT_TRUE(found.ok()) << found.failure().message();
    EXPECT_EQ(found.value().index, ::if_nametoindex("lo"));
    ASSERT_TRUE(found.value().addresses);
    const auto& addresses = *found.value().addresses;
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1/8"), addresses.end());
    const auto missing = platform::findAdapter("zel-no-such-adapter");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.failure().is(platform::errNoSuchAdapter)) << missing.failure().message();
}

// A socket is pinned by the reading's index, not by its name: a reading
// whose index no longer belongs to the adapter of that name (deleted and
// made again since) gives a socket that cannot connect, where pinning by the
// name would have connected through the new adapter and left the old index
// on record for the watch.
TEST(PosixPlatform, PinningFollowsTheReadingsIndex) {
    if (::geteuid() != 0) GTEST_SKIP() << "pinning a socket to a device needs CAP_NET_RAW (run as root)";
    const std::uint32_t lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    TcpSocket listener;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    struct Case {
        const char* what;
        std::uint32_t index;
        bool connects;
    };
    const Case cases[] = {
        {"the index of the reading", lo, true},
        {"an index that has gone", 0x7ffffff0u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpSocket sock;
        ASSERT_GE(sock.fd, 0);
        const platform::Adapter adapter{"lo", true, c.index, std::vector<std::string>{"127.0.0.1/8"}};
        const auto failed = platform::pinSocket(sock.fd, adapter);
        ASSERT_FALSE(failed) << failed->message();
        const bool connected = ::connect(sock.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        EXPECT_EQ(connected, c.connects) << std::strerror(errno);
    }
}

}  // namespace zel

namespace zel::platform {
namespace {

// A connect that a full accept queue leaves unanswered stays under way, and
// its outcome says so, whatever readiness was reported: taken for made, its
// socket would be used before it is connected. Once the queue has room, the
// retried handshake makes it.
TEST(PosixPlatform, AConnectionUnderWayIsNotTakenForMade) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const std::uint32_t loopback = INADDR_LOOPBACK;
    const std::uint16_t port = ntohs(at.sin_port);

    // The one place of the queue taken, the next handshake goes unanswered.
    auto first = openTcpSocket();
    ASSERT_TRUE(first);
    const int started = startConnect(first.value().handle, loopback, port);
    ASSERT_TRUE(started == 0 || started == -1) << started;
    for (int i = 0; i < 200 && connectResult(first.value().handle) == -1; ++i) ::usleep(5000);
    ASSERT_EQ(connectResult(first.value().handle), 0);

    auto second = openTcpSocket();
    ASSERT_TRUE(second);
    ASSERT_EQ(startConnect(second.value().handle, loopback, port), -1);
    ::usleep(50000);
    EXPECT_EQ(connectResult(second.value().handle), -1);

    // Room again: the SYN sent again after about a second gets its answer.
    const int taken = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    int result = -1;
    for (int i = 0; i < 100 && (result = connectResult(second.value().handle)) == -1; ++i) ::usleep(50000);
    EXPECT_EQ(result, 0);

    // A refused connection reports its error.
    ::close(listener);
    auto third = openTcpSocket();
    ASSERT_TRUE(third);
    int refused = startConnect(third.value().handle, loopback, port);
    for (int i = 0; i < 200 && refused == -1; ++i) {
        refused = connectResult(third.value().handle);
        if (refused == -1) ::usleep(5000);
    }
    EXPECT_EQ(refused, ECONNREFUSED);

    ::close(taken);
    for (auto* s : {&first, &second, &third}) closeSocket(s->value().handle);
}

}  // namespace
}  // namespace zel::platform
