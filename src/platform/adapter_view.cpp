#include "platform/adapter_view.hpp"

namespace zel::platform {

std::optional<Result<Adapter>> AdapterView::known(const std::string& name) {
    if (!enabled_) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!watched_ || !last_ || lastName_ != name) return std::nullopt;
    return *last_;
}

Result<Adapter> AdapterView::find(const std::string& name,
                                  const std::function<Result<Adapter>(const std::string&)>& read) {
    std::uint64_t before;
    {
        std::lock_guard lock(mutex_);
        before = generation_;
    }
    auto fresh = read(name);
    const bool keep = enabled_ && (fresh.ok() || fresh.failure().is(errNoSuchAdapter));
    std::lock_guard lock(mutex_);
    if (keep && watched_ && generation_ == before) {
        last_ = fresh;
        lastName_ = name;
    }
    return fresh;
}

void AdapterView::stale(bool watched) {
    std::lock_guard lock(mutex_);
    watched_ = watched;
    ++generation_;
    last_.reset();
}

bool AdapterView::watched() {
    std::lock_guard lock(mutex_);
    return watched_;
}

AdapterView& adapterView() {
    // Never destroyed: change reports may arrive while the process ends.
    static AdapterView* const view = new AdapterView(environment("ZEL_ADAPTER_VIEW") != "off");
    return *view;
}

}  // namespace zel::platform
