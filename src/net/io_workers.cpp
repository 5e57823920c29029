#include "net/io_workers.hpp"

#include <algorithm>
#include <thread>

namespace zel {

IoWorkers::IoWorkers(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        asio::io_context& io = *contexts_.back();
        // The work guard keeps run() from returning while the worker has
        // nothing to do; the threads end with the process.
        std::thread([&io, guard = asio::make_work_guard(io)] { io.run(); }).detach();
    }
}

asio::any_io_executor IoWorkers::next() {
    const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

std::size_t IoWorkers::defaultCount() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace zel
