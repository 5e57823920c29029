#include "socks/socks_target.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

// The client's side of the connection as a byte string; readExact fails like
// a socket at the end of its stream when not enough bytes are left.
struct MemorySource {
    std::string bytes;
    std::size_t taken = 0;

    awaitable<std::error_code> readExact(std::span<std::uint8_t> out) {
        if (bytes.size() - taken < out.size()) {
            taken = bytes.size();
            co_return std::error_code(asio::error::make_error_code(asio::error::eof));
        }
        std::memcpy(out.data(), bytes.data() + taken, out.size());
        taken += out.size();
        co_return std::error_code{};
    }
};

SocksTarget readFrom(MemorySource& source) {
    asio::io_context io;
    std::optional<SocksTarget> out;
    asio::co_spawn(io, readSOCKSTarget(source), [&](std::exception_ptr e, SocksTarget t) {
        if (e) std::rethrow_exception(e);
        out = std::move(t);
    });
    io.run();
    return *out;
}

std::string port(unsigned p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)}; }

std::string nameRequest(const std::string& name, unsigned p = 443, char cmd = 1) {
    return std::string{5, cmd, 0, 3, static_cast<char>(name.size())} + name + port(p);
}

std::string ipv4Request(std::vector<unsigned char> addr, unsigned p = 443) {
    return std::string{5, 1, 0, 1} + std::string(addr.begin(), addr.end()) + port(p);
}

std::string ipv6Request(std::vector<unsigned> groups, unsigned p = 443) {
    std::string out{5, 1, 0, 4};
    for (unsigned g : groups) out += port(g);
    return out + port(p);
}

// A valid host name of exactly `size` bytes: labels of 63 letters, then a last
// label that makes up the rest.
std::string nameOfSize(std::size_t size) {
    std::string out;
    while (size - out.size() > 64) out += std::string(63, 'a') + ".";
    out += std::string(size - out.size(), 'b');
    return out;
}

const std::string kelvin = "\xE2\x84\xAA";
const std::string dottedI = "\xC4\xB0";

struct Case {
    const char* what;
    std::string request;
    SocksCode code;
    std::string target;   // expected when code is succeeded
    std::size_t reads;    // bytes the parser may take; the rest must stay unread
    bool cut = false;     // the stream ends right after `request`
};

std::vector<Case> cases() {
    using C = SocksCode;
    const std::string name253 = nameOfSize(253);
    std::vector<Case> t = {
        // header checks, in order; nothing beyond the 4 header bytes is read
        {"VER 4", std::string{4, 1, 0, 3}, C::generalFailure, "", 4},
        {"RSV 1", std::string{5, 1, 1, 3}, C::generalFailure, "", 4},
        {"VER 4 wins over CMD 2", std::string{4, 2, 0, 1}, C::generalFailure, "", 4},
        {"CMD 2 (BIND)", nameRequest("example.com", 443, 2), C::commandNotSupported, "", 4},
        {"CMD 3 (UDP ASSOCIATE)", nameRequest("example.com", 443, 3), C::commandNotSupported, "", 4},
        {"ATYP 2 before any address byte", std::string{5, 1, 0, 2} + "\x7f\x00\x00\x01" + port(443),
         C::addressTypeNotSupported, "", 4},
        {"ATYP 0", std::string{5, 1, 0, 0}, C::addressTypeNotSupported, "", 4},

        // reads that end early
        {"header cut short", std::string{5, 1, 0}, C::generalFailure, "", 3, true},
        {"name length missing", std::string{5, 1, 0, 3}, C::generalFailure, "", 4, true},
        {"name cut short", std::string{5, 1, 0, 3, 11} + "example", C::generalFailure, "", 12, true},
        {"port cut short", std::string{5, 1, 0, 1, 127, 0, 0, 1, 1}, C::generalFailure, "", 9, true},

        // the port is tested before the name
        {"port 80 with a valid name", nameRequest("example.com", 80), C::notAllowed, "", 18},
        {"port 80 with an invalid name", nameRequest("-bad-", 80), C::notAllowed, "", 12},
        {"port 80 with an empty name", nameRequest("", 80), C::notAllowed, "", 7},
        {"port 8443 with IPv4", ipv4Request({127, 0, 0, 1}, 8443), C::notAllowed, "", 10},
        {"port 0 with IPv6", ipv6Request({0, 0, 0, 0, 0, 0, 0, 1}, 0), C::notAllowed, "", 22},

        // domain names
        {"mixed case is lower-cased", nameRequest("Example.COM"), C::succeeded, "example.com:443", 18},
        {"inner hyphens and digits", nameRequest("xn--80ak6aa92e.a1-b.example"), C::succeeded,
         "xn--80ak6aa92e.a1-b.example:443", 34},
        {"label of one character", nameRequest("a.b.example"), C::succeeded, "a.b.example:443", 18},
        {"length 0", nameRequest(""), C::addressTypeNotSupported, "", 7},
        {"single label", nameRequest("localhost"), C::addressTypeNotSupported, "", 16},
        {"trailing dot", nameRequest("example.com."), C::addressTypeNotSupported, "", 19},
        {"label begins with a hyphen", nameRequest("-a.example.com"), C::addressTypeNotSupported, "", 21},
        {"label ends with a hyphen", nameRequest("a-.example.com"), C::addressTypeNotSupported, "", 21},
        {"last label begins with a digit", nameRequest("example.1com"), C::addressTypeNotSupported, "", 19},
        {"dotted IPv4 as a name", nameRequest("127.0.0.1"), C::addressTypeNotSupported, "", 16},
        {"ends with a line feed", nameRequest("example.com\n"), C::addressTypeNotSupported, "", 19},
        {"empty label", nameRequest("a..example"), C::addressTypeNotSupported, "", 17},
        {"underscore", nameRequest("a_b.example"), C::addressTypeNotSupported, "", 18},
        {"label of 64 characters", nameRequest(std::string(64, 'a') + ".example"), C::addressTypeNotSupported,
         "", 79},
        {"253 bytes", nameRequest(name253), C::succeeded, name253 + ":443", 260},
        {"254 bytes", nameRequest(nameOfSize(254)), C::addressTypeNotSupported, "", 261},
        {"255 bytes", nameRequest(nameOfSize(255)), C::addressTypeNotSupported, "", 262},
        {"Kelvin sign becomes k", nameRequest(kelvin + "eys.example"), C::succeeded, "keys.example:443", 21},
        {"U+0130 becomes i", nameRequest(dottedI + "nfo.Example"), C::succeeded, "info.example:443", 20},
        {"length counted after lower-casing (255 bytes sent)", nameRequest(std::string(kelvin).append(name253, 1)),
         C::succeeded, std::string("k").append(name253, 1).append(":443"), 262},
        {"other letter above 0x7F", nameRequest("ex\xC3\xA4mple.com"), C::addressTypeNotSupported, "", 19},
        {"upper-case letter above 0x7F", nameRequest("\xC3\x84.example"), C::addressTypeNotSupported, "", 17},
        {"Kelvin sign cut short", nameRequest("example.co\xE2\x84"), C::addressTypeNotSupported, "", 19},
        {"NUL byte", nameRequest(std::string("exa\0mple.com", 12)), C::addressTypeNotSupported, "", 19},

        // IPv4: any address passes
        {"IPv4 loopback", ipv4Request({127, 0, 0, 1}), C::succeeded, "127.0.0.1:443", 10},
        {"IPv4 unspecified", ipv4Request({0, 0, 0, 0}), C::succeeded, "0.0.0.0:443", 10},
        {"IPv4 without leading zeros", ipv4Request({10, 1, 20, 255}), C::succeeded, "10.1.20.255:443", 10},

        // IPv6 in its RFC 5952 form
        {"IPv6 loopback", ipv6Request({0, 0, 0, 0, 0, 0, 0, 1}), C::succeeded, "[::1]:443", 22},
        {"IPv6 unspecified", ipv6Request({0, 0, 0, 0, 0, 0, 0, 0}), C::succeeded, "[::]:443", 22},
        {"first of two equal zero runs", ipv6Request({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), C::succeeded,
         "[2001:db8::1:0:0:1]:443", 22},
        {"longer zero run wins", ipv6Request({1, 0, 0, 2, 0, 0, 0, 3}), C::succeeded, "[1:0:0:2::3]:443", 22},
        {"single zero group stays", ipv6Request({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), C::succeeded,
         "[2001:db8:0:1:1:1:1:1]:443", 22},
        {"zero run at the end", ipv6Request({0xfe80, 0, 0, 0, 0, 0, 0, 0}), C::succeeded, "[fe80::]:443", 22},
        {"lower-case hex without leading zeros", ipv6Request({0x2001, 0x0DB8, 0x000A, 0xABCD, 0, 0, 0, 0x00F0}),
         C::succeeded, "[2001:db8:a:abcd::f0]:443", 22},
        {"IPv4-mapped as dotted decimal", ipv6Request({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), C::succeeded,
         "192.0.2.1:443", 22},
        {"IPv4-compatible gets no dotted tail", ipv6Request({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), C::succeeded,
         "[::c000:201]:443", 22},
        {"IPv4-translated gets no dotted tail", ipv6Request({0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201}),
         C::succeeded, "[::ffff:0:c000:201]:443", 22},
    };
    return t;
}

TEST(ReadSOCKSTarget, CasesInOrderOfTheirChecks) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Bytes behind the request belong to the splice and must stay unread.
        MemorySource source{c.cut ? c.request : c.request + "AFTER"};
        const SocksTarget got = readFrom(source);
        EXPECT_EQ(static_cast<int>(got.code), static_cast<int>(c.code));
        EXPECT_EQ(got.target, c.code == SocksCode::succeeded ? c.target : "");
        if (!c.cut) {
            EXPECT_EQ(source.taken, c.reads);
        }
    }
}

}  // namespace
}  // namespace zel
