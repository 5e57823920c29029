#include "tunnel/splice_buffers.hpp"

#include <array>
#include <utility>

namespace zel {
namespace {

// Enough for the splices of one thread whose destinations lag at once in a
// burst; more are freed. 8 blocks are 512 KiB per thread at most.
constexpr std::size_t kCachedBlocks = 8;

struct BlockCache {
    std::array<std::unique_ptr<std::uint8_t[]>, kCachedBlocks> blocks;
    std::size_t count = 0;
};

BlockCache& blockCache() {
    thread_local BlockCache cache;
    return cache;
}

}  // namespace

std::span<std::uint8_t> threadReadBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kSpliceChunk);
    return {buffer.get(), kSpliceChunk};
}

std::span<std::uint8_t> HeldBlock::take() {
    if (!block_) {
        auto& cache = blockCache();
        if (cache.count > 0) {
            block_ = std::move(cache.blocks[--cache.count]);
        } else {
            block_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSpliceChunk);
        }
    }
    return {block_.get(), kSpliceChunk};
}

void HeldBlock::release() noexcept {
    if (!block_) return;
    auto& cache = blockCache();
    if (cache.count < kCachedBlocks) {
        cache.blocks[cache.count++] = std::move(block_);
    } else {
        block_.reset();
    }
}

}  // namespace zel
