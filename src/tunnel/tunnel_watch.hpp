// Ends the tunnel connections whose source address has gone.
//
// Linux keeps a TCP connection whose local address was taken off its
// interface, and drops every packet sent to that address: an idle splice
// through it would never end and would hold its slot for good. So each
// tunnel connection is watched for as long as it lives, and ended (both of
// its sockets closed) within a second of its address leaving the adapter, or
// of the adapter being deleted or made again with another index. A link
// that goes down while the adapter keeps the address ends nothing.
//
//   change report ──▶ watch executor ──▶ adapter reading (reading thread)
//   (or, while change reports cannot        │
//    be relied on, once a second)          ▼
//                                  each watched connection whose address
//                                  or adapter has gone: its sockets are
//                                  closed on its own executor
//
// Nothing of this runs while no tunnel connection is watched. Ending a
// connection is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/asio.hpp"
#include "net/conn.hpp"
#include "tunnel/watch_set.hpp"

namespace zel {

// Starts the watch (once per process): change reports arrive on `executor`,
// where the watch also does its work.
void startTunnelWatch(const asio::any_io_executor& executor);

// The number of change reports handled so far: a dial notes it before it
// reads the adapter, and its watch checks once more if it moved.
std::uint64_t tunnelWatchChanges();

// Watches one tunnel connection, from its dial to its close: construction,
// every change of `end` and destruction happen on `executor`. When the
// connection's origin has gone, `end` runs there (never after the
// destruction). `seenChanges` is tunnelWatchChanges() from before the
// reading that `origin` comes from. Moving hands the watch on without a gap.
class TunnelWatch {
public:
    TunnelWatch(const TunnelOrigin& origin, std::uint64_t seenChanges, const asio::any_io_executor& executor,
                std::function<void()> end);
    TunnelWatch(TunnelWatch&&) noexcept = default;
    TunnelWatch& operator=(TunnelWatch&&) = delete;
    ~TunnelWatch();

    // From now on the end resets `tunnel` and `client` (if given): a stream
    // cut because its address went is a failed one.
    void closes(Conn& tunnel, Conn* client = nullptr);
    // From now on the end does nothing: for a connection about to move,
    // until its new owner says what the end closes.
    void endsNothing();

private:
    std::shared_ptr<WatchSet::Entry> entry_;
};

}  // namespace zel
