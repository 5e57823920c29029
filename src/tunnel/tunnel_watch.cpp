/*
 * Ties each TunnelWatch to a shared entry in one process-wide WatchSet, built at first use, from
 * its construction to its destruction.
 */
#include "tunnel/tunnel_watch.hpp"

#include "platform/adapter_changes.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {
namespace {

WatchSet& watchSet() {
    // Never destroyed: connections may still be watched when the process ends.
    static WatchSet* const instance = new WatchSet(WatchSystem{
        platform::watchAdapterChanges,
        platform::adapterChangesReported,
        [](AdapterRounds::Clock::time_point deadline) { return readAdapter(kAdapterName, deadline, nullptr); },
    });
    return *instance;
}

}  // namespace

void startTunnelWatch(const asio::any_io_executor& executor) { watchSet().start(executor); }

std::uint64_t tunnelWatchChanges() { return watchSet().changes(); }

TunnelWatch::TunnelWatch(const TunnelOrigin& origin, std::uint64_t seenChanges,
                         const asio::any_io_executor& executor, std::function<void()> end)
    : entry_(std::make_shared<WatchSet::Entry>(WatchSet::Entry{origin, executor, std::move(end)})) {
    watchSet().add(entry_, seenChanges);
}

void TunnelWatch::closes(Conn& tunnel, Conn* client) {
    // Captures both connections by address, so neither may move or die before the end is replaced
    // or this watch destroyed.
    entry_->setEnd([&tunnel, client] {
        tunnel.abort();
        if (client) client->abort();
    });
}

void TunnelWatch::endsNothing() {
    // A callable that does nothing, since invoking an empty std::function would throw.
    entry_->setEnd([] {});
}

TunnelWatch::~TunnelWatch() {
    if (!entry_) return;  // moved from
    // Marked before the removal because the entry is shared and another holder may keep it past
    // this object.
    entry_->live = false;
    watchSet().remove(entry_);
}

}  // namespace zel
