// Relay mode runs one io_context on the number of threads that serves the
// platform's sockets best (platform::preferredIoThreads: one on Linux, one
// per processor on Windows):
//
//   io_context, run by those threads
//     ├── the main serial executor: accept loops, control server, stop signal
//     └── a serial executor per connection of the relay and SOCKS ports: its
//         handshake, dial, splice and deadlines
//
// A serial executor runs one handler at a time (a strand of its own on
// several threads; on one thread the io_context itself, which runs one
// handler at a time anyway, and a strand would only cost), so what lives on
// one (a connection's sockets, timers and deadlines; the control server's
// state) is never touched by two threads at once. What they share is small
// and made safe for it: the slot channels (atomic), the adapter lookup (locked),
// the compiled patterns and errWireGuardAdapter (read only), and the log (one
// write per line).
#pragma once

#include <cstddef>

#include "net/asio.hpp"

namespace zel {

// The platform's preferred number of I/O threads, or ZEL_IO_THREADS (1 to
// 16) when set: the ThreadSanitizer tests run the Linux build on several
// threads, as the Windows build runs.
std::size_t ioThreadCount();

class IoThreads {
public:
    explicit IoThreads(std::size_t count);

    asio::io_context& context() { return io_; }
    std::size_t count() const { return count_; }

    // A new executor on which no two handlers run at once (see above).
    asio::any_io_executor serialExecutor();

    // Runs the io_context on its threads, the caller's among them, and
    // returns when it has stopped. The other threads end with the process.
    void run();

private:
    const std::size_t count_;
    asio::io_context io_;
};

}  // namespace zel
