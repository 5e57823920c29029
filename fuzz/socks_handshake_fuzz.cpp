// The SOCKS5 handshake (greeting, method selection, request, refusal) on an
// in-memory stream. Besides crashes, it checks the answer and the bytes taken
// against a model of the protocol written from RFC 1928 and the gateway's
// rules, and that an accepted target reads back to the requested address.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "fuzz_stream.hpp"
#include "socks/socks_negotiate.hpp"

namespace zel::fuzz {
namespace {

struct Expected {
    std::string written;                 // when no write fails
    std::size_t consumed = 0;            // bytes the handshake may take
    std::optional<std::uint8_t> code;    // reply code, or none when no reply
    bool accepted = false;
};

std::string reply(std::uint8_t code) { return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0}; }

// The name as the gateway lower-cases it: A-Z, U+212A (Kelvin sign) to k,
// U+0130 to i; nothing when another byte above 0x7F occurs.
std::optional<std::string> lowerName(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else if (name.substr(i, 2) == "\xC4\xB0") {
            out += 'i';
            i += 1;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool hostNameAllowed(const std::string& name) {
    static const std::regex pattern("([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z][a-z0-9-]{0,62}");
    return name.size() <= 253 && std::regex_match(name, pattern);
}

Expected model(std::string_view s) {
    Expected e;
    if (s.size() < 2 || s[0] != 5) {
        e.consumed = std::min<std::size_t>(s.size(), 2);
        return e;
    }
    const std::size_t n = static_cast<unsigned char>(s[1]);
    if (s.size() < 2 + n) {
        e.consumed = s.size();
        return e;
    }
    const std::string_view methods = s.substr(2, n);
    if (methods.find('\0') == std::string_view::npos) {
        e.written = "\x05\xFF";
        e.consumed = 2 + n;
        return e;
    }
    e.written = std::string("\x05\x00", 2);
    const std::string_view req = s.substr(2 + n);
    const auto refuse = [&](std::uint8_t code, std::size_t taken) {
        e.code = code;
        e.written += reply(code);
        e.consumed = 2 + n + taken;
        return e;
    };
    if (req.size() < 4) return refuse(1, req.size());
    const auto ver = req[0], cmd = req[1], rsv = req[2], atyp = req[3];
    if (ver != 5 || rsv != 0) return refuse(1, 4);
    if (cmd != 1) return refuse(7, 4);
    std::size_t head = 4, addrLen = 0;
    if (atyp == 1) {
        addrLen = 4;
    } else if (atyp == 4) {
        addrLen = 16;
    } else if (atyp == 3) {
        if (req.size() < 5) return refuse(1, req.size());
        addrLen = static_cast<unsigned char>(req[4]);
        head = 5;
    } else {
        return refuse(8, 4);
    }
    if (req.size() < head + addrLen + 2) return refuse(1, req.size());
    const std::size_t total = head + addrLen + 2;
    const unsigned port = (static_cast<unsigned char>(req[head + addrLen]) << 8) |
                          static_cast<unsigned char>(req[head + addrLen + 1]);
    if (port != 443) return refuse(2, total);
    if (atyp == 3) {
        const auto lowered = lowerName(req.substr(head, addrLen));
        if (!lowered || !hostNameAllowed(*lowered)) return refuse(8, total);
    }
    e.accepted = true;
    e.consumed = 2 + n + total;
    return e;
}

// The accepted target names exactly the requested address.
void checkTarget(const std::string& target, std::string_view req) {
    const auto atyp = req[3];
    check(target.size() > 4 && target.ends_with(":443"), "target ends in :443", target);
    std::string host = target.substr(0, target.size() - 4);
    if (atyp == 3) {
        const auto lowered = lowerName(req.substr(5, static_cast<unsigned char>(req[4])));
        check(lowered && host == *lowered, "target is the lower-cased name", target);
        return;
    }
    const std::string_view addr = req.substr(4, atyp == 1 ? 4 : 16);
    const bool mapped = atyp == 4 && addr.substr(0, 12) == std::string_view("\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 12);
    if (atyp == 1 || mapped) {
        in_addr back{};
        check(inet_pton(AF_INET, host.c_str(), &back) == 1, "dotted decimal parses", host);
        check(std::string_view(reinterpret_cast<const char*>(&back), 4) == addr.substr(addr.size() - 4),
              "dotted decimal names the address", host);
        // inet_pton refuses leading zeros only in some libcs: check them here.
        for (std::size_t at = 0; at < host.size();) {
            const std::size_t dot = std::min(host.find('.', at), host.size());
            check(dot - at == 1 || host[at] != '0', "no leading zeros", host);
            at = dot + 1;
        }
        return;
    }
    check(host.size() > 2 && host.front() == '[' && host.back() == ']', "IPv6 host in brackets", host);
    host = host.substr(1, host.size() - 2);
    check(host.find_first_not_of("0123456789abcdef:") == std::string::npos, "RFC 5952 alphabet", host);
    in6_addr back{};
    check(inet_pton(AF_INET6, host.c_str(), &back) == 1, "IPv6 text parses", host);
    check(std::string_view(reinterpret_cast<const char*>(&back), 16) == addr, "IPv6 text names the address", host);
    check(host.find("::") == host.rfind("::"), "one :: at most", host);
    std::size_t groupStart = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == ':') {
            const std::size_t len = i - groupStart;
            check(len <= 4 && (len <= 1 || host[groupStart] != '0'), "groups without leading zeros", host);
            groupStart = i + 1;
        }
    }
    // A single zero group is never shortened, and "::" stands for the longest run.
    if (host.find("::") == std::string::npos) {
        check(host.find(":0:0:") == std::string::npos && !host.starts_with("0:0:") && !host.ends_with(":0:0"),
              "a run of zero groups is shortened", host);
    }
}

}  // namespace
}  // namespace zel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::fuzz;
    const StreamPlan plan = StreamPlan::parse(data, size);
    PieceStream stream(plan);
    const auto target = runTask(zel::negotiateSOCKS(stream));
    const Expected e = model(plan.bytes);

    // The handshake never reads past what it needs: bytes behind the request
    // belong to the splice.
    check(stream.consumed() <= e.consumed, "no read beyond the request");
    if (plan.failingWrite == 0 || plan.failingWrite > stream.writes()) {
        check(stream.written() == e.written, "answer bytes", stream.written());
        check(target.has_value() == e.accepted, "accepted exactly when the model accepts");
        check(stream.consumed() == e.consumed, "bytes read");
    } else {
        // A failed write ends the handshake: nothing is accepted after it.
        check(!target, "nothing accepted after a failed write");
        check(e.written.starts_with(stream.written()), "answer bytes before the failed write", stream.written());
    }
    if (target) {
        const std::size_t n = static_cast<unsigned char>(plan.bytes[1]);
        checkTarget(*target, plan.bytes.substr(2 + n));
    }
    return 0;
}
