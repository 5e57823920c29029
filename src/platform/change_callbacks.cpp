#include "platform/change_callbacks.hpp"

namespace zel::platform {

void CallbackReports::start(const Registration& addresses, const Registration& interfaces) {
    const bool addressHandle = addresses(*this);
    const bool interfaceHandle = interfaces(*this);
    if (!addressHandle || !interfaceHandle) return;
    // Set before the view is marked, so that a report racing with this
    // keeps the view trusted; whatever changed before the registrations
    // is a change now.
    trusted_ = true;
    view_.stale(true);
    asio::post(executor_, changed_);
}

void CallbackReports::report() {
    view_.stale(trusted_);
    asio::post(executor_, changed_);
}

}  // namespace zel::platform
