// Lookups of one adapter served from the last full lookup for as long as the
// system has reported no change to adapters or addresses since, so that a
// dial while nothing changes costs no system call at all.
//
// The change reports (platform/adapter_changes.hpp) tell: each one marks the
// kept lookup stale, and says whether later changes will be reported too. A
// lookup runs without the lock (the lock is also taken on I/O threads and,
// on Windows, on the system's callback threads), and its result is kept only
// when no report came in while it ran, and only when it is a reading of the
// adapter as it is: a success, or the system's word that there is no such
// adapter, never a failure of the lookup itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace zel::platform {

class AdapterView {
public:
    // A view that is not `enabled` keeps nothing.
    explicit AdapterView(bool enabled) : enabled_(enabled) {}

    // The kept lookup of `name`, while every change is reported and none
    // has been since it was made.
    std::optional<Result<Adapter>> known(const std::string& name);

    // A fresh lookup by `read`, kept when it may be (see above).
    Result<Adapter> find(const std::string& name, const std::function<Result<Adapter>(const std::string&)>& read);

    // A change may have happened; `watched` tells whether later changes
    // will be reported.
    void stale(bool watched);

    // Whether every change is reported now.
    bool watched();

private:
    const bool enabled_;
    std::mutex mutex_;
    bool watched_ = false;
    std::uint64_t generation_ = 0;
    std::optional<Result<Adapter>> last_;
    std::string lastName_;
};

// The process's view, enabled unless ZEL_ADAPTER_VIEW=off in the environment
// (some ThreadSanitizer tests run with it off, so that every dial goes
// through the reading thread).
AdapterView& adapterView();

}  // namespace zel::platform
