// The threads that serve connections of the relay port and the SOCKS port.
//
//   main thread: io_context ── accept loops, control server, stop signal
//                    │ each accepted socket goes to the next worker
//                    ▼
//   worker 1..N:  io_context ── connection tasks (dial, handshake, splice)
//
// Each worker's io_context is run by exactly one thread, and a connection
// lives on one worker from accept to close, so a connection's sockets, timers
// and deadlines are only ever touched by that thread. What the threads share
// is small and made safe for it: the slot channels (atomic), the adapter
// lookup (locked), the compiled patterns and errWireGuardAdapter (read only),
// and the log (one write per line).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "net/asio.hpp"

namespace zel {

class IoWorkers {
public:
    // Starts `count` workers (at least one). They run until the process ends.
    explicit IoWorkers(std::size_t count);
    IoWorkers(const IoWorkers&) = delete;
    IoWorkers& operator=(const IoWorkers&) = delete;

    // The worker for the next connection, in turn.
    asio::any_io_executor next();
    std::size_t size() const { return contexts_.size(); }

    // One worker per processor the system reports.
    static std::size_t defaultCount();

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace zel
