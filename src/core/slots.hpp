// A connection slot channel: a bounded count of admissions taken without
// waiting and given back when the serving task ends, on every path. Slots
// are taken by an accept loop and given back by connection tasks that may run
// on other threads, so the count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace zel {

class SlotChannel {
public:
    explicit SlotChannel(std::size_t capacity) : capacity_(capacity) {}
    bool tryTake() {
        std::size_t taken = taken_.load(std::memory_order_relaxed);
        do {
            if (taken >= capacity_) return false;
        } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
        return true;
    }
    void giveBack() {
        std::size_t taken = taken_.load(std::memory_order_relaxed);
        do {
            if (taken == 0) return;
        } while (!taken_.compare_exchange_weak(taken, taken - 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
    }
    std::size_t taken() const { return taken_.load(std::memory_order_acquire); }
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> taken_{0};
};

// Holds one taken slot and gives it back when destroyed.
class SlotHold {
public:
    explicit SlotHold(SlotChannel& ch) : ch_(&ch) {}
    SlotHold(SlotHold&& o) noexcept : ch_(o.ch_) { o.ch_ = nullptr; }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    SlotHold& operator=(SlotHold&&) = delete;
    ~SlotHold() {
        if (ch_) ch_->giveBack();
    }

private:
    SlotChannel* ch_;
};

}  // namespace zel
