#include "net/io_threads.hpp"

#include <cstdlib>
#include <thread>

#include "platform/platform.hpp"

namespace zel {

std::size_t ioThreadCount() {
    if (const char* forced = std::getenv("ZEL_IO_THREADS")) {
        const long n = std::strtol(forced, nullptr, 10);
        if (n >= 1 && n <= 16) return static_cast<std::size_t>(n);
    }
    return platform::preferredIoThreads();
}

IoThreads::IoThreads(std::size_t count) : count_(count), io_(static_cast<int>(count)) {}

asio::any_io_executor IoThreads::serialExecutor() {
    if (count_ == 1) return io_.get_executor();
    return asio::make_strand(io_);
}

void IoThreads::run() {
    for (std::size_t i = 1; i < count_; ++i) std::thread([this] { io_.run(); }).detach();
    io_.run();
}

}  // namespace zel
