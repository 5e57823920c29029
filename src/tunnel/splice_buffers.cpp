#include "tunnel/splice_buffers.hpp"

#include <array>
#include <mutex>
#include <new>

#include "platform/platform.hpp"

namespace zel {
namespace {

// Enough for the splices whose destinations lag at once in a burst; more
// go back to the system. A block is taken only when a destination did not
// take a read's bytes at once, so the lock is off the common path.
constexpr std::size_t kCachedBlocks = 8;

struct BlockCache {
    std::mutex lock;
    std::array<std::uint8_t*, kCachedBlocks> blocks{};
    std::size_t count = 0;
};

BlockCache& blockCache() {
    // Never destroyed: blocks may be released while the process ends.
    static BlockCache* const cache = new BlockCache;
    return *cache;
}

std::uint8_t* newChunk() {
    auto* pages = static_cast<std::uint8_t*>(platform::allocatePages(kSpliceChunk));
    if (!pages) throw std::bad_alloc();
    return pages;
}

}  // namespace

std::span<std::uint8_t> threadReadBuffer() {
    // A plain pointer, kept for the thread's life and left to the process's
    // end when a thread ends (the relay's threads live as long as the
    // process). A thread-local object with a destructor is no option:
    // mingw-w64 frees a thread's emulated thread-local storage before it
    // runs their destructors, which then read freed memory.
    thread_local std::uint8_t* pages = nullptr;
    if (!pages) pages = newChunk();
    return {pages, kSpliceChunk};
}

std::span<std::uint8_t> HeldBlock::take() {
    if (!block_) {
        auto& cache = blockCache();
        {
            std::lock_guard<std::mutex> held(cache.lock);
            if (cache.count > 0) block_ = cache.blocks[--cache.count];
        }
        if (!block_) block_ = newChunk();
    }
    return {block_, kSpliceChunk};
}

void HeldBlock::release() noexcept {
    if (!block_) return;
    auto& cache = blockCache();
    {
        std::lock_guard<std::mutex> held(cache.lock);
        if (cache.count < kCachedBlocks) {
            cache.blocks[cache.count++] = block_;
            block_ = nullptr;
            return;
        }
    }
    platform::freePages(block_, kSpliceChunk);
    block_ = nullptr;
}

}  // namespace zel
