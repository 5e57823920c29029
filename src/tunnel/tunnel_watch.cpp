#include "tunnel/tunnel_watch.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/adapter_changes.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {

struct TunnelWatch::Entry {
    TunnelOrigin origin;
    asio::any_io_executor executor;
    // Used on `executor` only.
    std::function<void()> end;
    bool live = true;
};

namespace {

using namespace std::chrono_literals;

// How often the adapter is read while connections are watched and change
// reports cannot be relied on (Windows; Linux while its netlink socket is
// not open).
constexpr auto kReadEvery = 1s;

class Watch {
public:
    void start(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (executor_) return;
        executor_ = executor;
        platform::watchAdapterChanges(executor, [this] { changed(); });
    }

    void add(const std::shared_ptr<TunnelWatch::Entry>& entry) {
        std::lock_guard lock(mutex_);
        entries_.insert(entry);
        // Where every change is reported (Linux), the reports do the work:
        // nothing is posted for the connection.
        if (executor_ && entries_.size() == 1 && !platform::adapterChangesReported())
            asio::post(*executor_, [this] { startReading(); });
    }

    void remove(const std::shared_ptr<TunnelWatch::Entry>& entry) {
        std::lock_guard lock(mutex_);
        entries_.erase(entry);
    }

private:
    bool empty() {
        std::lock_guard lock(mutex_);
        return entries_.empty();
    }

    // On the watch executor from here on.

    // A change report: every watched connection is checked.
    void changed() {
        if (!empty()) check();
    }

    // The first watched connection: while reports cannot be relied on, the
    // adapter is read once a second until none is left.
    void startReading() {
        if (reading_ || platform::adapterChangesReported()) return;
        reading_ = true;
        asio::co_spawn(*executor_, readWhileWatched(), asio::detached);
    }

    awaitable<void> readWhileWatched() {
        asio::steady_timer timer(*executor_);
        while (!empty() && !platform::adapterChangesReported()) {
            timer.expires_after(kReadEvery);
            co_await timer.async_wait(asTuple);
            check();
        }
        reading_ = false;
    }

    // One reading serves every report that arrives while it runs, and one
    // more reading follows when any did.
    void check() {
        if (checking_) {
            again_ = true;
            return;
        }
        checking_ = true;
        asio::co_spawn(*executor_, checkAll(), asio::detached);
    }

    awaitable<void> checkAll() {
        do {
            again_ = false;
            if (empty()) break;
            const auto reading =
                co_await readAdapter(kAdapterName, AdapterRounds::Clock::time_point::max(), nullptr);
            if (reading) endGone(*reading);
        } while (again_);
        checking_ = false;
    }

    void endGone(const AdapterReading& reading) {
        std::vector<std::shared_ptr<TunnelWatch::Entry>> gone;
        {
            std::lock_guard lock(mutex_);
            for (const auto& entry : entries_)
                if (originGone(entry->origin, reading)) gone.push_back(entry);
        }
        for (auto& entry : gone) {
            const asio::any_io_executor executor = entry->executor;
            asio::post(executor, [entry = std::move(entry)] {
                if (entry->live) entry->end();
            });
        }
    }

    std::mutex mutex_;
    std::optional<asio::any_io_executor> executor_;
    std::unordered_set<std::shared_ptr<TunnelWatch::Entry>> entries_;
    bool reading_ = false;
    bool checking_ = false;
    bool again_ = false;
};

Watch& watch() {
    // Never destroyed: connections may still be watched when the process ends.
    static Watch* const instance = new Watch;
    return *instance;
}

// Parses the address of an "address/prefix" text; nothing for another form.
std::optional<asio::ip::address_v4> addressOf(const std::string& entry) {
    error_code ec;
    const auto address = asio::ip::make_address_v4(entry.substr(0, entry.find('/')), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace

bool originGone(const TunnelOrigin& origin, const AdapterReading& reading) {
    if (reading.missing) return true;
    if (!reading.adapter) return false;
    if (reading.adapter->index != origin.index) return true;
    // The list read with the adapter, up or down.
    if (!reading.adapter->addresses) return false;
    for (const auto& entry : *reading.adapter->addresses)
        if (addressOf(entry) == origin.address) return false;
    return true;
}

void startTunnelWatch(const asio::any_io_executor& executor) { watch().start(executor); }

TunnelWatch::TunnelWatch(const TunnelOrigin& origin, const asio::any_io_executor& executor,
                         std::function<void()> end)
    : entry_(std::make_shared<Entry>(Entry{origin, executor, std::move(end)})) {
    watch().add(entry_);
}

void TunnelWatch::closes(Conn& tunnel, Conn* client) {
    entry_->end = [&tunnel, client] {
        tunnel.close();
        if (client) client->close();
    };
}

TunnelWatch::~TunnelWatch() {
    if (!entry_) return;  // moved from
    entry_->live = false;
    watch().remove(entry_);
}

}  // namespace zel
