#include "tunnel/watch_set.hpp"

#include <vector>

namespace zel {
namespace {

// Parses the address of an "address/prefix" text; nothing for another form.
std::optional<asio::ip::address_v4> addressOf(const std::string& entry) {
    error_code ec;
    const auto address = asio::ip::make_address_v4(entry.substr(0, entry.find('/')), ec);
    if (ec) return std::nullopt;
    return address;
}

// Whether `reading` tells where the adapter stands: the system's word that it
// is missing, or the adapter with its address list. A failed lookup, or an
// adapter whose addresses could not be listed, tells nothing.
bool tells(const AdapterReading& reading) {
    return reading.missing || (reading.adapter && reading.adapter->addresses);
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

void WatchSet::Entry::setEnd(std::function<void()> newEnd) {
    end = std::move(newEnd);
    if (gone && live) end();
}

void WatchSet::start(const asio::any_io_executor& executor) {
    {
        std::lock_guard lock(mutex_);
        if (executor_) return;
        executor_ = executor;
    }
    // Reports may start inside this call, on this thread.
    system_.watchChanges(executor, [this] { changed(); });
}

void WatchSet::add(const std::shared_ptr<Entry>& entry, std::uint64_t seenChanges) {
    std::lock_guard lock(mutex_);
    entries_.insert(entry);
    if (!executor_) return;
    try {
        // A report handled since the dial's reading checked the set without
        // this connection.
        if (changes_ != seenChanges) asio::post(*executor_, [this] { check(); });
        // Where every change is reported, the reports do the work: nothing
        // is posted for the connection.
        if (entries_.size() == 1 && !system_.changesReported()) asio::post(*executor_, [this] { startReading(); });
    } catch (...) {
        // The caller's watch does not come to be: nothing of it may stay.
        entries_.erase(entry);
        throw;
    }
}

void WatchSet::remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
}

bool WatchSet::empty() {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

// A change report: every watched connection is checked, and if reports
// cannot be relied on any more (Linux: the netlink socket broke), the
// adapter is read once a second until they can.
void WatchSet::changed() {
    ++changes_;
    if (empty()) return;
    check();
    startReading();
}

// While reports cannot be relied on, or the last reading told nothing, the
// adapter is read once a second until no connection is left, or reports can
// be relied on and a reading has told.
bool WatchSet::readingNeeded() { return !empty() && (untold_ || !system_.changesReported()); }

void WatchSet::startReading() {
    if (reading_ || !readingNeeded()) return;
    reading_ = true;
    asio::co_spawn(*executor_, readWhileWatched(), asio::detached);
}

awaitable<void> WatchSet::readWhileWatched() {
    asio::steady_timer timer(*executor_);
    while (readingNeeded()) {
        timer.expires_after(system_.readEvery);
        co_await timer.async_wait(asTuple);
        if (readingNeeded()) check();
    }
    reading_ = false;
}

// One reading serves every report that arrives while it runs, and one more
// reading follows when any did.
void WatchSet::check() {
    if (checking_) {
        again_ = true;
        return;
    }
    checking_ = true;
    asio::co_spawn(*executor_, checkAll(), asio::detached);
}

awaitable<void> WatchSet::checkAll() {
    do {
        again_ = false;
        bool watched = true;
        bool told = false;
        try {
            std::vector<std::shared_ptr<Entry>> judged;
            {
                std::lock_guard lock(mutex_);
                judged.assign(entries_.begin(), entries_.end());
            }
            watched = !judged.empty();
            if (watched) told = co_await judge(judged);
        } catch (...) {
            // A reading that throws tells nothing, like any other failed
            // reading; so does a check that cannot be made (out of memory).
        }
        untold_ = watched && !told;
        if (!watched) break;
    } while (again_);
    checking_ = false;
    // Nothing known: the adapter is read again a second later, whatever
    // the reports do meanwhile.
    if (untold_) startReading();
}

awaitable<bool> WatchSet::judge(const std::vector<std::shared_ptr<Entry>>& judged) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + system_.readBound;
    asio::steady_timer bound(*executor_, deadline);
    auto outcome = co_await (system_.read(deadline) || bound.async_wait(asTuple));
    auto* reading = std::get_if<0>(&outcome);
    if (!reading || !*reading || !tells(**reading)) co_return false;
    endGone(judged, **reading);
    co_return true;
}

void WatchSet::endGone(const std::vector<std::shared_ptr<Entry>>& judged, const AdapterReading& reading) {
    for (const auto& entry : judged) {
        if (entry->ending || !originGone(entry->origin, reading)) continue;
        // Once: later checks find it gone again until its watch ends.
        entry->ending = true;
        asio::post(entry->executor, [entry] {
            entry->gone = true;
            if (entry->live) entry->end();
        });
    }
}

}  // namespace zel
