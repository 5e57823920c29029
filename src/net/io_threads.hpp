// Relay mode runs one io_context on several threads:
//
//   io_context, run by one thread per processor
//     ├── the main strand: accept loops, control server, stop signal
//     └── a strand per connection of the relay and SOCKS ports: its
//         handshake, dial, splice and deadlines
//
// A strand runs one handler at a time, so what lives on one strand (a
// connection's sockets, timers and deadlines; the control server's state) is
// never touched by two threads at once. What the strands share is small and
// made safe for it: the slot channels (atomic), the adapter lookup (locked),
// the compiled patterns and errWireGuardAdapter (read only), and the log (one
// write per line).
#pragma once

#include <cstddef>

#include "net/asio.hpp"

namespace zel {

// One thread per processor the system reports (at least one, at most 16).
std::size_t ioThreadCount();

// Runs `io` on `count` threads, the caller's among them, and returns when it
// has stopped. The other threads end with the process.
void runOnThreads(asio::io_context& io, std::size_t count);

}  // namespace zel
