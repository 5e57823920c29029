#include "platform/change_callbacks.hpp"

namespace zel::platform {

void CallbackReports::start(const Registration& addresses, const Registration& interfaces) {
    const bool addressHandle = addresses(*this);
    const bool interfaceHandle = interfaces(*this);
    if (!addressHandle || !interfaceHandle) return;
    // Set before the view is marked: a report that read it clear and marks
    // the view after this reads it again (report()). Whatever changed
    // before the registrations is a change now.
    trusted_ = true;
    view_.stale(true);
    asio::post(executor_, changed_);
}

void CallbackReports::report() {
    const bool trusted = trusted_;
    if (afterReading) afterReading();
    view_.stale(trusted);
    // start() may have trusted the view between the reading and the mark,
    // and marked it before this did: marked again, the view stays trusted.
    if (!trusted && trusted_) view_.stale(true);
    asio::post(executor_, changed_);
}

}  // namespace zel::platform
