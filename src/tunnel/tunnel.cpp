#include "tunnel/tunnel.hpp"

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/platform.hpp"
#include "tunnel/adapter_lookup.hpp"
#include "tunnel/tunnel_watch.hpp"

namespace zel {

using namespace std::chrono_literals;

const Failure errWireGuardAdapter = Failure::make("WireGuard adapter or address unavailable");

namespace {

constexpr auto kDialTimeout = 5s;

const std::string kDialTarget =
    std::string("dial tcp4 ") + kUpstreamHost + ":" + std::to_string(kUpstreamPort);

// Parses "address/prefix"; nothing for an entry without a prefix length.
std::optional<asio::ip::address> parsePrefixed(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash + 1 >= text.size()) return std::nullopt;
    for (char c : text.substr(slash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    if (text.size() - slash - 1 > 3) return std::nullopt;
    error_code ec;
    auto addr = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    const int prefix = std::stoi(std::string(text.substr(slash + 1)));
    if (prefix > (addr.is_v4() ? 32 : 128)) return std::nullopt;
    return addr;
}

bool qualifies(const asio::ip::address& addr) {
    if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        return familyAddress(std::span<const std::uint8_t>(b.data(), b.size()));
    }
    const auto b = addr.to_v6().to_bytes();
    return familyAddress(std::span<const std::uint8_t>(b.data(), b.size()));
}

// Clears the dial's cancel handler, which holds the dial's socket, on every
// way out of the dial, a throw included.
struct ClearOnExit {
    explicit ClearOnExit(CancelSignal* signal) : cancel(signal) {}
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;
    ~ClearOnExit() {
        if (cancel) cancel->clearHandler();
    }
    CancelSignal* const cancel;
};

}  // namespace

bool familyAddress(std::span<const std::uint8_t> ip) {
    const std::uint8_t* v4 = nullptr;
    if (ip.size() == 4) {
        v4 = ip.data();
    } else if (ip.size() == 16) {
        for (int i = 0; i < 10; ++i)
            if (ip[i] != 0) return false;
        if (ip[10] != 0xFF || ip[11] != 0xFF) return false;
        v4 = ip.data() + 12;
    } else {
        return false;
    }
    return v4[0] == 10 && v4[1] == 173 && v4[2] == 45 && v4[3] >= 2 && v4[3] <= 254;
}

awaitable<Result<TunnelConn>> tunnelDial(CancelSignal* cancel, std::chrono::steady_clock::duration* handshake) {
    const std::string& where = kDialTarget;
    const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
    // Noted before the reading: a change handled between the reading and the
    // watch's registration gets a check of its own.
    const std::uint64_t seenChanges = tunnelWatchChanges();
    auto read = co_await readAdapter(kAdapterName, deadline, cancel);
    if (cancel && cancel->fired()) co_return Failure::make(where + ": operation was canceled");
    if (!read) co_return Failure::make(where + ": i/o timeout");
    AdapterReading& reading = *read;
    if (!reading.adapter || !reading.adapter->up) co_return errWireGuardAdapter;
    const platform::Adapter& adapter = *reading.adapter;
    auto& addresses = reading.addresses;
    if (!addresses) co_return addresses.failure();

    std::optional<asio::ip::address_v4> local;
    for (const auto& entry : addresses.value()) {
        auto addr = parsePrefixed(entry);
        if (!addr || !qualifies(*addr)) continue;
        local = addr->is_v4() ? addr->to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, addr->to_v6());
        break;
    }
    if (!local) co_return errWireGuardAdapter;

    auto ex = co_await asio::this_coro::executor;
    auto made = platform::openTcpSocket();
    if (!made) co_return Failure::wrap(where + ": " + made.failure().message(), made.failure());
    auto adopted = adoptSocket(ex, made.value());
    if (!adopted) co_return Failure::wrap(where + ": " + adopted.failure().message(), adopted.failure());
    tcp::socket sock = std::move(adopted.value());
    sendImmediately(sock);
    // Non-blocking from the start, as the connection will be (net/conn.hpp):
    // set once here (where the system did not make it so), not again for the
    // connect and again for the connection.
    error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) co_return Failure::fromCode(where + ": socket", ec);
    // The pinning runs before the socket is bound and connected; if it
    // fails, the dial fails: traffic must never leave another way.
    if (auto pinned = platform::pinSocket(static_cast<std::intptr_t>(sock.native_handle()), adapter))
        co_return Failure::wrap(where + ": " + pinned->message(), *pinned);
    sock.bind(tcp::endpoint(*local, 0), ec);
    if (ec) co_return Failure::fromCode(where + ": bind", ec);

    struct DialState {
        bool done = false;
        bool timedOut = false;
        bool cancelled = false;
        bool originGone = false;
    };
    auto state = std::make_shared<DialState>();
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    timer.async_wait([state, &sock](error_code tec) {
        if (tec || state->done) return;
        state->timedOut = true;
        error_code ignored;
        sock.close(ignored);
    });
    if (cancel) {
        cancel->onFire([state, &sock] {
            if (state->done) return;
            state->cancelled = true;
            error_code ignored;
            sock.close(ignored);
        });
    }
    const ClearOnExit clearCancel(cancel);
    // The answer to a connect from an address that goes meanwhile would
    // never arrive: the dial ends as soon as the watch sees it gone.
    TunnelWatch watch(TunnelOrigin{adapter.index, *local}, seenChanges, ex, [state, &sock] {
        if (state->done) return;
        state->originGone = true;
        error_code ignored;
        sock.close(ignored);
    });
    static const tcp::endpoint upstream(asio::ip::make_address_v4(kUpstreamHost), kUpstreamPort);
    // The system's measure of the round trip where it has one; otherwise the
    // time the connect took, which on a busy process says more than that.
    const auto connectStart = std::chrono::steady_clock::now();
    std::chrono::microseconds roundTrip{0};
    const error_code cec = co_await connectSocket(sock, upstream, &roundTrip);
    if (handshake)
        *handshake = roundTrip.count() != 0 ? std::chrono::steady_clock::duration(roundTrip)
                                            : std::chrono::steady_clock::now() - connectStart;
    state->done = true;
    timer.cancel();

    if (state->timedOut) co_return Failure::make(where + ": i/o timeout");
    if (state->cancelled) co_return Failure::make(where + ": operation was canceled");
    if (state->originGone) co_return errWireGuardAdapter;
    if (cec) co_return Failure::fromCode(where + ": connect", cec);
    // The watch goes on, its end doing nothing now that the dial is done,
    // until the caller says what it closes.
    co_return TunnelConn{Conn(std::move(sock)), std::move(watch)};
}

}  // namespace zel
