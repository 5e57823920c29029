#include "tunnel/warm_tunnels.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/adapter_changes.hpp"
#include "platform/platform.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMostWarm = 8;
constexpr auto kDemandWindow = 2s;
constexpr auto kIdle = 10s;
constexpr auto kOldest = 60s;
// A warm connection's bytes may wait this long for their acknowledgement
// until it has answered: with the take's own steps, within a dial's 5 s.
constexpr unsigned kUnacknowledgedMs = 4000;
// After a failed dial ahead, none for this long (the next fresh dial tells
// the client); after a shortage of descriptors, none for the longer time.
constexpr auto kAfterFailure = 1s;
constexpr auto kAfterShortage = 5s;
// Connections are dialled ahead only where a handshake takes at least this
// long (the recent dials' average): on a link without a real round trip, one
// saves the client nothing it could notice and costs system calls.
constexpr auto kWorthAhead = 1ms;

struct Warm {
    asio::any_io_executor executor;
    std::optional<TunnelConn> tunnel;
    Clock::time_point born;
    std::uint64_t seenChanges = 0;
    bool claimed = false;  // its executor went to an accepted connection
};

bool shortage(const Failure& f) {
    using asio::error::make_error_code;
    return f.hasCode(make_error_code(asio::error::no_descriptors)) ||
           f.hasCode(make_error_code(asio::error::no_buffer_space)) ||
           f.hasCode(std::make_error_code(std::errc::too_many_files_open_in_system));
}

// Open, and neither ended nor sent to by the far side: a peek that finds
// nothing waiting.
bool quiet(Conn& conn) {
    if (!conn.isOpen()) return false;
    std::uint8_t byte;
    error_code ec;
    conn.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Closes warm connections, each on its own executor.
void closeAll(std::vector<std::unique_ptr<Warm>> warm) {
    for (auto& w : warm) {
        auto ex = w->executor;
        asio::post(ex, [w = std::move(w)]() mutable { w.reset(); });
    }
}

class Pool {
public:
    explicit Pool(IoThreads& threads) : threads_(threads), timerExecutor_(threads.serialExecutor()) {}

    // On executor `ex`: a ready warm connection of that executor, taken out
    // of the pool; the caller checks it.
    std::unique_ptr<Warm> take(const asio::any_io_executor& ex) {
        std::lock_guard lock(mutex_);
        for (auto it = ready_.begin(); it != ready_.end(); ++it) {
            if ((*it)->executor != ex) continue;
            auto w = std::move(*it);
            ready_.erase(it);
            return w;
        }
        return nullptr;
    }

    // A client connection asked for a tunnel connection (and, when it was
    // dialled afresh, its handshake took `handshake`): the demand grows, and
    // the pool fills up to it.
    void taken() {
        std::size_t dials = 0;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            lastTake_ = now;
            takes_.push_back(now);
            while (!takes_.empty() && now - takes_.front() > kDemandWindow) takes_.pop_front();
            dials = shortfall(now);
        }
        // Outside the lock: a spawn may start its task at once. A dial that
        // cannot be started is counted back; one that started counts itself
        // back however it ends.
        for (; dials > 0; --dials) {
            try {
                const auto ex = threads_.serialExecutor();
                asio::co_spawn(ex, dialAhead(ex), asio::detached);
            } catch (...) {
                std::lock_guard lock(mutex_);
                dialing_ -= dials;
                return;
            }
        }
    }

    asio::any_io_executor nextExecutor() {
        if (threads_.count() > 1) {
            std::lock_guard lock(mutex_);
            for (auto& w : ready_) {
                if (w->claimed) continue;
                w->claimed = true;
                return w->executor;
            }
        }
        return threads_.serialExecutor();
    }

    // Descriptors ran short: every warm connection goes, and none is dialled
    // for a while.
    void giveWay() {
        std::vector<std::unique_ptr<Warm>> closing;
        {
            std::lock_guard lock(mutex_);
            pausedUntil_ = Clock::now() + kAfterShortage;
            for (auto& w : ready_) closing.push_back(std::move(w));
            ready_.clear();
        }
        closeAll(std::move(closing));
    }

    // A running average of the last dials' handshakes (any thread; two at
    // once may lose one of them, which the next dial makes good).
    void noteHandshake(Clock::duration handshake) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(handshake).count();
        const auto old = handshakeNs_.load(std::memory_order_relaxed);
        handshakeNs_.store(old < 0 ? ns : (3 * old + ns) / 4, std::memory_order_relaxed);
    }

    // Whether connections are worth dialling ahead on this link.
    bool worthAhead() const {
        return handshakeNs_.load(std::memory_order_relaxed) >=
               std::chrono::duration_cast<std::chrono::nanoseconds>(kWorthAhead).count();
    }

private:
    // Under the lock: how many dials to start now, counted as under way.
    std::size_t shortfall(Clock::time_point now) {
        if (now < pausedUntil_ || !worthAhead()) return 0;
        const std::size_t wanted = std::clamp<std::size_t>(takes_.size(), 1, kMostWarm);
        const std::size_t have = ready_.size() + dialing_;
        if (have >= wanted) return 0;
        dialing_ += wanted - have;
        return wanted - have;
    }

    // Counts a dial ahead back when it ends, unless it already did.
    struct Dialing {
        Pool& pool;
        bool counted = true;
        ~Dialing() {
            if (!counted) return;
            std::lock_guard lock(pool.mutex_);
            --pool.dialing_;
        }
    };

    awaitable<void> dialAhead(asio::any_io_executor ex) {
        Dialing dialing{*this};
        const std::uint64_t seen = tunnelWatchChanges();
        Clock::duration handshake{};
        auto dialed = co_await tunnelDial(nullptr, &handshake);
        auto w = std::make_unique<Warm>(Warm{ex, std::nullopt, Clock::now(), seen, false});
        bool keep = false;
        if (dialed) {
            w->tunnel.emplace(std::move(dialed.value()));
            const auto handle = static_cast<std::intptr_t>(w->tunnel->conn.socket().native_handle());
            keep = platform::boundUnacknowledged(handle, kUnacknowledgedMs);
            // Its watch resets it where it lies when its origin goes.
            w->tunnel->watch.closes(w->tunnel->conn);
        }
        bool startExpiry = false;
        {
            std::lock_guard lock(mutex_);
            --dialing_;
            dialing.counted = false;
            const auto now = Clock::now();
            if (dialed) noteHandshake(handshake);
            if (!dialed) {
                const auto pause = shortage(dialed.failure()) ? kAfterShortage : kAfterFailure;
                pausedUntil_ = std::max(pausedUntil_, now + pause);
                co_return;
            }
            // Too late: the demand is gone, or descriptors ran short meanwhile.
            if (!keep || now - lastTake_ >= kIdle || now < pausedUntil_ || ready_.size() >= kMostWarm)
                co_return;  // closed unused
            ready_.push_back(std::move(w));
            startExpiry = !std::exchange(expiring_, true);
        }
        if (startExpiry) asio::co_spawn(timerExecutor_, expire(), [this](std::exception_ptr e) {
            if (!e) return;
            // The next warm connection starts it again.
            std::lock_guard lock(mutex_);
            expiring_ = false;
        });
    }

    // Closes what has aged or is no longer in demand, until the pool is empty.
    awaitable<void> expire() {
        asio::steady_timer timer(timerExecutor_);
        for (;;) {
            std::vector<std::unique_ptr<Warm>> closing;
            Clock::time_point next;
            {
                std::lock_guard lock(mutex_);
                const auto now = Clock::now();
                const bool idle = now - lastTake_ >= kIdle;
                for (auto it = ready_.begin(); it != ready_.end();) {
                    if (idle || now - (*it)->born >= kOldest) {
                        closing.push_back(std::move(*it));
                        it = ready_.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (ready_.empty()) {
                    expiring_ = false;
                } else {
                    next = lastTake_ + kIdle;
                    for (auto& w : ready_) next = std::min(next, w->born + kOldest);
                }
            }
            closeAll(std::move(closing));
            if (next == Clock::time_point{}) co_return;
            timer.expires_at(next);
            co_await timer.async_wait(asTuple);
        }
    }

    IoThreads& threads_;
    const asio::any_io_executor timerExecutor_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Warm>> ready_;
    std::size_t dialing_ = 0;
    std::deque<Clock::time_point> takes_;  // within the demand window
    Clock::time_point lastTake_;
    Clock::time_point pausedUntil_;
    std::atomic<std::int64_t> handshakeNs_{-1};  // -1: none yet
    bool expiring_ = false;
};

std::atomic<Pool*> pool{nullptr};

// Whether the platform bounds a connection's unacknowledged bytes.
bool boundsUnacknowledged() {
    auto made = platform::openTcpSocket();
    if (!made) return false;
    const bool bounds = platform::boundUnacknowledged(made.value().handle, kUnacknowledgedMs);
    platform::closeSocket(made.value().handle);
    return bounds;
}

}  // namespace

void startWarmTunnels(IoThreads& threads) {
    if (pool.load() || !boundsUnacknowledged()) return;
    // Never destroyed: warm connections may still be dialling when the
    // process ends.
    pool.store(new Pool(threads));
}

namespace {

// A warm connection ready on `ex`, checked, or a failure when none is.
Result<TunnelConn> takeWarmTunnel(const asio::any_io_executor& ex) {
    static const Failure none = Failure::make("no warm tunnel connection ready");
    Pool* p = pool.load();
    if (!p) return none;
    // A warm connection is handed out only while every change of the
    // adapter is reported, and only if none was since its dial: its origin
    // may have gone, and the watch may not have told yet.
    const bool reported = platform::adapterChangesReported();
    const std::uint64_t changes = tunnelWatchChanges();
    for (;;) {
        auto w = p->take(ex);
        if (!w) break;
        if (!reported || w->seenChanges != changes || !quiet(w->tunnel->conn)) continue;  // closed here
        p->taken();
        w->tunnel->watch.endsNothing();
        TunnelConn tunnel = std::move(*w->tunnel);
        tunnel.warm = true;
        return tunnel;
    }
    return none;
}

}  // namespace

awaitable<Result<TunnelConn>> takeTunnel() {
    Pool* p = pool.load();
    if (!p) co_return co_await tunnelDial();
    // Where none is worth it, a dial costs only the note of its handshake.
    const bool ahead = p->worthAhead();
    if (ahead) {
        auto warm = takeWarmTunnel(co_await asio::this_coro::executor);
        if (warm) co_return warm;
    }
    Clock::duration handshake{};
    auto dialed = co_await tunnelDial(nullptr, &handshake);
    if (dialed) p->noteHandshake(handshake);
    if (ahead || p->worthAhead()) p->taken();
    co_return dialed;
}

AcceptHooks warmTunnelHooks(IoThreads& threads) {
    AcceptHooks hooks;
    hooks.executor = [&threads] {
        Pool* p = pool.load();
        return p ? p->nextExecutor() : threads.serialExecutor();
    };
    hooks.shortage = [] {
        if (Pool* p = pool.load()) p->giveWay();
    };
    return hooks;
}

}  // namespace zel
