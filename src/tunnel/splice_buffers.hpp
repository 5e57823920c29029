// The splice's buffers (tunnel/splice.cpp): a direction reads into the
// calling thread's buffer and keeps bytes of its own only while its
// destination has not taken them yet, so a waiting direction holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zel {

// The most one read takes; also the size of a held block.
inline constexpr std::size_t kSpliceChunk = 64 * 1024;

// The calling thread's read buffer of kSpliceChunk bytes, lent for one
// synchronous read and the write that follows it, never across a wait.
// Made at its first use on each thread (which throws std::bad_alloc when
// that fails).
std::span<std::uint8_t> threadReadBuffer();

// A block of kSpliceChunk bytes for the bytes of a write that is still
// pending. Freed blocks stay in a small cache of the thread that frees
// them, so a stream of bursts allocates nothing after its first.
class HeldBlock {
public:
    HeldBlock() = default;
    HeldBlock(HeldBlock&& o) noexcept : block_(std::move(o.block_)) {}
    HeldBlock& operator=(HeldBlock&&) = delete;
    ~HeldBlock() { release(); }

    // A block from the cache, else a new one (std::bad_alloc when that fails).
    std::span<std::uint8_t> take();
    // Hands the block back to the calling thread's cache; none held: nothing.
    void release() noexcept;
    bool held() const { return block_ != nullptr; }

private:
    std::unique_ptr<std::uint8_t[]> block_;
};

}  // namespace zel
