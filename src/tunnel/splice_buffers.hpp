// The splice's buffers (tunnel/splice.cpp): a direction reads into the
// calling thread's buffer and keeps bytes of its own only while its
// destination has not taken them yet, so a waiting direction holds none.
//
// Both kinds are pages straight from the system, so that only the bytes a
// thread has really read into count towards the process's memory: a
// thread's read buffer costs what its largest read touched, not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel {

// The most one read takes; also the size of a held block.
inline constexpr std::size_t kSpliceChunk = 256 * 1024;

// The calling thread's read buffer of kSpliceChunk bytes, lent for one
// synchronous read and the write that follows it, never across a wait.
// Made at its first use on each thread, which throws std::bad_alloc when
// the system has no pages to give, and never given back.
std::span<std::uint8_t> threadReadBuffer();

// A block of kSpliceChunk bytes for the bytes of a write that is still
// pending. Freed blocks stay in a small cache that all threads share, so a
// stream of bursts toward a lagging destination allocates nothing after its
// first.
class HeldBlock {
public:
    HeldBlock() = default;
    HeldBlock(HeldBlock&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
    HeldBlock& operator=(HeldBlock&&) = delete;
    ~HeldBlock() { release(); }

    // A block from the cache, else a new one (std::bad_alloc when that fails).
    std::span<std::uint8_t> take();
    // Hands the block back to the cache; none held: nothing.
    void release() noexcept;

private:
    std::uint8_t* block_ = nullptr;
};

}  // namespace zel
