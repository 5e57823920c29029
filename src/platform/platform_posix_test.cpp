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
