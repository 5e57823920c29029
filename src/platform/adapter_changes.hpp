// Reports of changes to the system's network adapters and their addresses,
// delivered on an executor.
//
// Linux: a netlink socket subscribed to link and address changes, which the
// io_context waits on like any socket. Each report also tells the adapter
// view (platform::knownAdapter) that its last reading is stale, so a dial
// while nothing changes costs no system call at all. Windows:
// NotifyUnicastIpAddressChange and NotifyIpInterfaceChange, whose callbacks
// post the report (platform/change_callbacks.hpp). The reports are relied
// on when both registrations give a handle, as real Windows does; Wine
// registers them without a handle and never calls back, so there they are
// never relied on (adapterChangesReported stays false).
#pragma once

#include <functional>

#include "platform/asio.hpp"

namespace zel::platform {

// Starts delivering reports: from now on `changed` runs on `executor` after
// every change of an adapter (added, deleted, up, down) or of an address,
// for the life of the process. The first call wins; later calls do nothing.
// On Linux a netlink socket that cannot be opened, or that breaks, is opened
// again a second later, and `changed` runs once it is (changes may have
// been missed meanwhile).
void watchAdapterChanges(const asio::any_io_executor& executor, std::function<void()> changed);

// Whether every change is reported now: false before watchAdapterChanges,
// while Linux's netlink socket is not open, and on Windows when a
// registration gave no handle (always under Wine).
bool adapterChangesReported();

}  // namespace zel::platform
