// A connection slot channel: a bounded count of admissions taken without
// waiting and given back when the serving task ends, on every path.
#pragma once

#include <cstddef>
#include <memory>

namespace zel {

class SlotChannel {
public:
    explicit SlotChannel(std::size_t capacity) : capacity_(capacity) {}
    bool tryTake() {
        if (taken_ >= capacity_) return false;
        ++taken_;
        return true;
    }
    void giveBack() {
        if (taken_ > 0) --taken_;
    }
    std::size_t taken() const { return taken_; }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::size_t taken_ = 0;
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
