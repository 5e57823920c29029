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

namespace {

// On one thread only that thread ever touches a socket or a timer (other
// threads only post to the io_context), so the reactor's lock around each
// socket's operations is left out; the queue that posts go through stays
// locked.
int concurrencyHint(std::size_t count) {
    return count == 1 ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO : static_cast<int>(count);
}

}  // namespace

IoThreads::IoThreads(std::size_t count) : count_(count), io_(concurrencyHint(count)) {}

asio::any_io_executor IoThreads::serialExecutor() {
    if (count_ == 1) return io_.get_executor();
    return asio::make_strand(io_);
}

void IoThreads::run() {
    for (std::size_t i = 1; i < count_; ++i) std::thread([this] { io_.run(); }).detach();
    io_.run();
}

}  // namespace zel
