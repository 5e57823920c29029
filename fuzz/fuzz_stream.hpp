// What the fuzz targets share: an in-memory stream that hands its bytes over
// in the pieces the fuzzer chose, and a way to run one task to its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "net/asio.hpp"

namespace zel::fuzz {

// The input of a stream target, laid out as
//   byte 0        P: how many piece sizes follow (taken modulo 17)
//   bytes 1..P    the piece sizes, used in turn (0 means "all that is left")
//   byte P+1      the write that fails: 0 for none, k for the k-th write
//   the rest      the bytes of the stream
// so every byte string is a valid input, and a seed with the header 00 00 is
// the stream itself in one piece.
struct StreamPlan {
    std::vector<std::uint8_t> pieces;
    unsigned failingWrite = 0;
    std::string_view bytes;

    static StreamPlan parse(const std::uint8_t* data, std::size_t size) {
        StreamPlan plan;
        std::size_t at = 0;
        const std::size_t count = size > 0 ? data[at++] % 17 : 0;
        for (std::size_t i = 0; i < count && at < size; ++i) plan.pieces.push_back(data[at++]);
        if (at < size) plan.failingWrite = data[at++];
        plan.bytes = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
        return plan;
    }
};

// Reads hand over at most the next piece; a read that needs more waits (a
// suspension, as on a socket) for the next piece. At the end of the bytes a
// read fails with end of stream. Writes are collected; the planned one fails.
class PieceStream {
public:
    explicit PieceStream(const StreamPlan& plan) : plan_(plan) {}

    std::size_t consumed() const { return taken_; }
    const std::string& written() const { return written_; }
    unsigned writes() const { return writes_; }

    awaitable<std::error_code> readExact(std::span<std::uint8_t> out) {
        std::size_t filled = 0;
        while (filled < out.size()) {
            auto [ec, n] = co_await readSome(out.subspan(filled));
            if (ec) co_return ec;
            filled += n;
        }
        co_return std::error_code{};
    }

    awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<std::uint8_t> out) {
        if (out.empty()) co_return std::pair{std::error_code{}, std::size_t{0}};
        // Each piece arrives on its own: the reader is suspended in between.
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        const std::size_t left = plan_.bytes.size() - taken_;
        if (left == 0) co_return std::pair{eof(), std::size_t{0}};
        std::size_t n = std::min(out.size(), left);
        if (!plan_.pieces.empty()) {
            const std::size_t piece = plan_.pieces[nextPiece_++ % plan_.pieces.size()];
            if (piece != 0) n = std::min(n, piece);
        }
        std::memcpy(out.data(), plan_.bytes.data() + taken_, n);
        taken_ += n;
        co_return std::pair{std::error_code{}, n};
    }

    awaitable<std::error_code> writeAll(std::span<const std::uint8_t> bytes) {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        if (++writes_ == plan_.failingWrite)
            co_return std::error_code(asio::error::make_error_code(asio::error::connection_reset));
        written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_return std::error_code{};
    }

private:
    static std::error_code eof() { return asio::error::make_error_code(asio::error::eof); }

    const StreamPlan& plan_;
    std::size_t taken_ = 0;
    std::size_t nextPiece_ = 0;
    std::string written_;
    unsigned writes_ = 0;
};

// Runs `task` on a fresh io_context to its end and gives its result. An
// exception that escapes the task is a finding: it ends the run.
template <class T>
T runTask(awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    io.run();
    if (!out) std::terminate();  // the task never ended
    return std::move(*out);
}

// A new empty folder for files that a target writes, removed with its files
// when the process exits. Memory-backed when the machine has /dev/shm: the
// store flushes each save to stable storage, which on a disk costs far more
// than the code under test.
const std::string& tempFolder();

// Stops the run with a message when an invariant does not hold.
[[noreturn]] void violated(const char* what, std::string_view detail = {});

inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) violated(what, detail);
}

}  // namespace zel::fuzz
