#include "net/io_threads.hpp"

#include <algorithm>
#include <thread>

namespace zel {

std::size_t ioThreadCount() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16); }

void runOnThreads(asio::io_context& io, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) std::thread([&io] { io.run(); }).detach();
    io.run();
}

}  // namespace zel
