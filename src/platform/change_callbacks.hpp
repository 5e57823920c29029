// Change reports from callbacks that the system calls on threads of its own
// (Windows: NotifyUnicastIpAddressChange and NotifyIpInterfaceChange).
//
// Real Windows gives a handle for each registration and calls back on every
// change: the adapter view is then trusted, so that a dial makes no adapter
// call and nothing reads the adapter once a second. Wine 8 gives no handle,
// never calls back for a change, and calls the address callback once with
// the initial notification, synchronously, inside the registering call: the
// view is then never trusted, and every dial reads the adapter.
//
//   system thread ──callback──▶ report(): view marked stale ──post──▶ changed()
//                                                                     (executor)
#pragma once

#include <atomic>
#include <functional>

#include "platform/asio.hpp"
#include "platform/adapter_view.hpp"

namespace zel::platform {

class CallbackReports {
public:
    CallbackReports(AdapterView& view, const asio::any_io_executor& executor, std::function<void()> changed)
        : view_(view), executor_(executor), changed_(std::move(changed)) {}

    // Registers one kind of callback, whose every call must reach report();
    // true when the system gave a handle, that is when it will call back.
    // It may call report() inside, on the calling thread.
    using Registration = std::function<bool(CallbackReports&)>;

    // Registers both kinds; from then on the view is trusted exactly when
    // both gave a handle. Holds no lock across a registering call. Once only.
    void start(const Registration& addresses, const Registration& interfaces);

    // A change: the view's reading is stale at once, and `changed` runs on
    // the executor. Any thread.
    void report();

    // Whether both registrations gave a handle.
    bool trusted() const { return trusted_; }

    // For tests: runs in report() between reading whether the view is
    // trusted and marking it stale.
    std::function<void()> afterReading;

private:
    AdapterView& view_;
    const asio::any_io_executor executor_;
    const std::function<void()> changed_;
    std::atomic<bool> trusted_{false};
};

}  // namespace zel::platform
