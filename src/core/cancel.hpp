// A cancellation signal for one operation, fired by another task (for
// example when an HTTP client closes its connection). Single-threaded.
#pragma once

#include <functional>
#include <utility>

namespace zel {

class CancelSignal {
public:
    void fire() {
        if (fired_) return;
        fired_ = true;
        if (auto h = std::exchange(handler_, {})) h();
    }
    bool fired() const { return fired_; }
    // The handler runs once when the signal fires (at once if it has fired).
    void onFire(std::function<void()> handler) {
        if (fired_) {
            handler();
            return;
        }
        handler_ = std::move(handler);
    }
    void clearHandler() { handler_ = {}; }

private:
    bool fired_ = false;
    std::function<void()> handler_;
};

}  // namespace zel
