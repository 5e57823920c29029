// The socket that Linux's change reports arrive on (a netlink socket
// subscribed to link and address changes), read by the io_context like any
// other socket.
//
//   open ──▶ read (tried at once, then on readiness) ──▶ drain ──▶ read ...
//     ▲         │ broken                                   │
//     └─ 1 s ◀──┘                                         ▼
//                                       changed(true) after every batch
//
// Each read is tried on the socket at once when it starts, whatever the
// reactor saw meanwhile, so a report that arrives between a drain and the
// next read is read then, whichever I/O thread saw its readiness.
// `changed(false)` tells that the socket broke, and that changes go
// unreported until it is open again (it is tried once a second);
// `changed(true)` follows every opening (changes may have been missed
// meanwhile) and every batch of reports.
#pragma once

#include <array>
#include <functional>

#include "platform/asio.hpp"

namespace zel::platform {

class ReportSocket {
public:
    // A new non-blocking, close-on-exec descriptor that reports arrive on,
    // or -1.
    using Open = std::function<int()>;

    ReportSocket(const asio::any_io_executor& executor, Open open, std::function<void(bool watched)> changed);

    // Opens the socket on the executor (never inside this call, so the
    // caller may hold locks that `changed` takes).
    void start();

    // For tests: runs after each drain, before the next read starts.
    std::function<void()> afterDrain;

private:
    static constexpr auto kRetryAfter = std::chrono::seconds(1);

    void open();
    void read();
    // Reads what is queued; true when the socket is broken.
    bool drain();
    void broken();
    void retryLater();

    asio::posix::stream_descriptor socket_;
    asio::steady_timer retry_;
    const Open open_;
    const std::function<void(bool)> changed_;
    std::array<char, 8192> buffer_;
};

}  // namespace zel::platform
