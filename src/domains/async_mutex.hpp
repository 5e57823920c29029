// A lock for coroutines on one io_context: a task that finds it taken
// waits in line without blocking the thread, and the lock passes straight
// to the first waiter when its holder lets go.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "net/asio.hpp"

namespace zel::domains {

class AsyncMutex {
public:
    // Holds the lock until destroyed.
    class Guard {
    public:
        explicit Guard(AsyncMutex& m) : m_(&m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    // Waits for the lock until `deadline`. Nothing when the deadline came
    // first or the wait was cancelled from outside (the lock is not held then).
    awaitable<std::optional<Guard>> lock(
        asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max()) {
        if (!locked_) {
            locked_ = true;
            co_return Guard(*this);
        }
        auto executor = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(executor);
        auto place = waiters_.insert(waiters_.end(), waiter);
        waiter->timer.expires_at(deadline);
        co_await waiter->timer.async_wait(asTuple);
        if (waiter->granted) co_return Guard(*this);
        waiters_.erase(place);
        co_return std::nullopt;
    }

    bool locked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool granted = false;
    };

    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Hand the lock over: it stays taken, now on the first waiter's behalf.
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
        next->timer.cancel();
    }

    bool locked_ = false;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zel::domains
