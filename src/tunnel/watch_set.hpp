// The set of watched tunnel connections, and the checks that end those whose
// origin has gone (see tunnel/tunnel_watch.hpp for the whole picture).
//
//   report ──▶ changed(): count it, check every connection
//   (executor)            └─ reports no longer relied on: read once a second
//   check: reading (bounded, 2 s) ─ told: end each gone connection, once
//                                 └─ failed, threw, timed out: read again
//                                    once a second until a reading tells
//   dial: changes() ─ reading ─ bind, connect ─ add(entry, seen)
//                                               └─ a report came in between:
//                                                  one more check
//
// A check judges only the connections that were watched when its reading
// started: one added meanwhile may come from a newer reading than the
// check's. A report handled between a dial's reading and its registration
// is caught by the change count the dial noted before reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "net/asio.hpp"
#include "tunnel/adapter_lookup.hpp"

namespace zel {

// Where a tunnel connection was made from.
struct TunnelOrigin {
    std::uint32_t index = 0;  // the adapter's interface index
    asio::ip::address_v4 address;
};

// Whether a connection made from `origin` can no longer carry a byte,
// according to `reading`: the adapter is missing, has another index, or no
// longer holds the address. A reading that failed, or that could not list
// the addresses, tells nothing and ends nothing.
bool originGone(const TunnelOrigin& origin, const AdapterReading& reading);

// What the set needs of the system; the process's set takes the platform's.
struct WatchSystem {
    // Starts delivering change reports to `changed` on the executor.
    std::function<void(const asio::any_io_executor&, std::function<void()> changed)> watchChanges;
    // Whether every change is reported now.
    std::function<bool()> changesReported;
    // A fresh reading of the adapter, made by `deadline` (nothing when it
    // could not be made by then).
    std::function<awaitable<std::optional<AdapterReading>>(std::chrono::steady_clock::time_point deadline)> read;
    // How often the adapter is read while reports cannot be relied on, or
    // while the last reading told nothing: a connection whose address has
    // gone ends within about this long.
    std::chrono::steady_clock::duration readEvery = std::chrono::seconds(1);
    // How long one reading may take before the check gives up on it and
    // counts it as telling nothing. A reading takes milliseconds (under
    // Wine about 10 ms at most); one that takes 2 s is stuck, and the next
    // attempt follows `readEvery` later.
    std::chrono::steady_clock::duration readBound = std::chrono::seconds(2);
};

class WatchSet {
public:
    struct Entry {
        TunnelOrigin origin;
        asio::any_io_executor executor;
        // Used on `executor` only.
        std::function<void()> end;
        bool live = true;
        bool gone = false;  // the origin was found gone and `end` has run
        // Used on the watch executor only: the end has been posted.
        bool ending = false;

        // On `executor`: `end` from now on; run at once if the origin was
        // already found gone (the end that ran then may have done nothing).
        void setEnd(std::function<void()> newEnd);
    };

    explicit WatchSet(WatchSystem system) : system_(std::move(system)) {}

    // Once: reports and checks run on `executor` from now on. Any thread;
    // takes no lock across the start of the reports.
    void start(const asio::any_io_executor& executor);

    // The number of reports handled so far. A dial notes it before its
    // adapter reading and hands it to add().
    std::uint64_t changes() const { return changes_; }

    void add(const std::shared_ptr<Entry>& entry, std::uint64_t seenChanges);
    void remove(const std::shared_ptr<Entry>& entry);

private:
    bool empty();
    // On the watch executor from here on.
    void changed();
    bool readingNeeded();
    void startReading();
    awaitable<void> readWhileWatched();
    void check();
    awaitable<void> checkAll();
    // Reads the adapter within the bound and ends those of `judged` whose
    // origin has gone; false when the reading told nothing (it failed or
    // passed its bound). A reading that throws throws.
    awaitable<bool> judge(const std::vector<std::shared_ptr<Entry>>& judged);
    void endGone(const std::vector<std::shared_ptr<Entry>>& judged, const AdapterReading& reading);

    const WatchSystem system_;
    std::atomic<std::uint64_t> changes_{0};
    std::mutex mutex_;
    std::optional<asio::any_io_executor> executor_;
    std::unordered_set<std::shared_ptr<Entry>> entries_;
    // Used on the watch executor only.
    bool reading_ = false;
    bool checking_ = false;
    bool again_ = false;
    bool untold_ = false;  // the last check's reading told nothing
};

}  // namespace zel
