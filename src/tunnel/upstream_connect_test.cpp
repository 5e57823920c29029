/*
 * Checks the CONNECT exchange without a network: a scripted source stands in for the connection,
 * and readConnectAnswer, a template over its source, runs on it unchanged. Each reading test lays
 * out segments, runs the coroutine to its end on a private io_context, then looks at the answer
 * and at how many bytes the source gave out. That count shows what the answer alone cannot, namely
 * that reading stopped at the bound and left the rest in the stream. The request text is compared
 * byte for byte.
 */
#include "tunnel/upstream_connect.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

// The proxy's side as segments that arrive one after another; a read never
// returns more than the rest of the current segment, then the stream ends.
struct SegmentSource {
    std::vector<std::string> segments;
    std::size_t segment = 0, offset = 0;
    // The total over all reads; what lies beyond it was never taken from the stream.
    std::size_t delivered = 0;

    awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<std::uint8_t> out) {
        // Steps over used-up and empty segments, so a read that succeeds gives at least one byte
        // and end of stream shows only as eof.
        while (segment < segments.size() && offset == segments[segment].size()) {
            ++segment;
            offset = 0;
        }
        if (segment == segments.size()) co_return std::pair{std::error_code(asio::error::make_error_code(asio::error::eof)), std::size_t{0}};
        const std::string& s = segments[segment];
        const std::size_t n = std::min(out.size(), s.size() - offset);
        std::memcpy(out.data(), s.data() + offset, n);
        offset += n;
        delivered += n;
        co_return std::pair{std::error_code{}, n};
    }
};

// Takes the source by reference, so a test can look at its delivered count afterwards.
ConnectAnswer answerFrom(SegmentSource& source, std::size_t limit = kConnectAnswerLimit) {
    asio::io_context io;
    std::optional<ConnectAnswer> out;
    asio::co_spawn(io, readConnectAnswer(source, limit), [&](std::exception_ptr e, ConnectAnswer a) {
        // Rethrown here, the exception leaves io.run() and fails the test instead of being lost.
        if (e) std::rethrow_exception(e);
        out = std::move(a);
    });
    // Returns once the coroutine and its handler are done, so `out` is set by the time it is read.
    io.run();
    return *out;
}

// A 200 head of exactly `size` bytes, padded with one header field.
std::string headOfSize(std::size_t size) {
    // The fixed parts take 44 and 4 bytes, so `size` must be at least 48, or the unsigned
    // subtraction below wraps. A size of 3000 gives 2952 bytes of padding.
    const std::string start = "HTTP/1.1 200 Connection established\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

struct Case {
    const char* what;
    std::vector<std::string> segments;
    bool opened;
    // Only what the reads up to the head's end brought along, not the whole rest of the stream;
    // compared only when `opened` is true.
    std::string pending;
};

TEST(ReadConnectAnswer, StatusAndBytesBehindTheHead) {
    // One read never crosses a segment, so the split decides what is pending: in the mid-line row
    // the second read ends the head and brings "da", while "ta" is never read. The rows that do
    // not open check just that, not which failure it was.
    const std::vector<Case> cases = {
        {"200 with data in the same segment", {"HTTP/1.1 200 Connection established\r\n\r\nZEL-443 READY\n"}, true,
         "ZEL-443 READY\n"},
        {"200 with any reason phrase and fields", {"HTTP/1.1 200 Whatever\r\nVia: 1.1 proxy\r\nX-A: b\r\n\r\n"}, true,
         ""},
        {"HTTP/1.0 200", {"HTTP/1.0 200 OK\r\n\r\nabc"}, true, "abc"},
        {"Content-Length is not a body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nABC"}, true, "ABC"},
        {"chunked is not a body", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello"}, true,
         "5\r\nhello"},
        {"head one byte at a time",
         {"H", "T", "T", "P", "/", "1", ".", "1", " ", "2", "0", "0", " ", "O", "K", "\r", "\n", "\r", "\n", "x"},
         true, ""},
        {"head and data split mid-line", {"HTTP/1.1 200 OK\r\nVia: a", "b\r\n\r\nda", "ta"}, true, "da"},
        {"201", {"HTTP/1.1 201 Created\r\n\r\n"}, false, ""},
        {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, ""},
        {"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, false, ""},
        {"407", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, false, ""},
        {"502", {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, false, ""},
        {"interim 100 is not skipped", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"}, false, ""},
        {"closed before any byte", {}, false, ""},
        {"closed inside the head", {"HTTP/1.1 200 OK\r\nVia: x\r\n"}, false, ""},
        {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, false, ""},
        {"status of four digits", {"HTTP/1.1 2000 OK\r\n\r\n"}, false, ""},
        {"HTTP/2.0", {"HTTP/2.0 200 OK\r\n\r\n"}, false, ""},
        {"field without a colon", {"HTTP/1.1 200 OK\r\nbroken field\r\n\r\n"}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh source for each row, as reading moves its position.
        SegmentSource source{c.segments};
        const ConnectAnswer got = answerFrom(source);
        EXPECT_EQ(got.opened, c.opened);
        if (c.opened) {
            EXPECT_EQ(got.pending, c.pending);
        }
    }
}

TEST(ReadConnectAnswer, HeadBoundOf16384Bytes) {
    {
        SCOPED_TRACE("a head of exactly 16384 bytes, with data right behind it");
        // Four reads of 4096 bytes end exactly on the head's last byte.
        SegmentSource source{{headOfSize(16384) + "tail"}};
        const ConnectAnswer got = answerFrom(source);
        EXPECT_TRUE(got.opened);
        // The bound stops reading at the head's end; the data stays in the
        // stream for the splice.
        EXPECT_EQ(got.pending, "");
        EXPECT_EQ(source.delivered, 16384u);
    }
    {
        SCOPED_TRACE("a head of 16385 bytes");
        SegmentSource source{{headOfSize(16385)}};
        // The first 16384 bytes lack only the final line feed, and the bound allows no read to
        // fetch it.
        EXPECT_FALSE(answerFrom(source).opened);
        EXPECT_LE(source.delivered, 16384u);
    }
    {
        SCOPED_TRACE("a 200 head, then a stream that never ends the head");
        // The first read gives the 17 bytes of the status line, three more give 4096 each, and the
        // last is cut to the 4079 that remain below the bound.
        SegmentSource source{{"HTTP/1.1 200 OK\r\n", std::string(100000, 'x')}};
        EXPECT_FALSE(answerFrom(source).opened);
        EXPECT_EQ(source.delivered, 16384u);
    }
}

TEST(ReadConnectAnswer, SmallerBoundOfTheProbe) {
    // The health probe reads its answer within 8192 bytes.
    SegmentSource fits{{headOfSize(8192) + "tail"}};
    EXPECT_TRUE(answerFrom(fits, 8192).opened);
    EXPECT_EQ(fits.delivered, 8192u);
    // One byte over the caller's bound, though far below kConnectAnswerLimit: the smaller limit is
    // the one that counts.
    SegmentSource tooLong{{headOfSize(8193)}};
    EXPECT_FALSE(answerFrom(tooLong, 8192).opened);
    EXPECT_LE(tooLong.delivered, 8192u);
}

TEST(ConnectRequest, TargetInLineAndHost) {
    EXPECT_EQ(connectRequest("example.com:443"),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    // The brackets of an IPv6 host must reach both places as they were given.
    EXPECT_EQ(connectRequest("[2001:db8::1]:443"),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
}

TEST(ReadConnectAnswer, BytesBehindTheHeadComeFromOneRead) {
    // Reads ask for at most 4096 bytes, so what was read past the head is at
    // most that much; everything after it is left in the stream, in order.
    const std::string head = headOfSize(3000);
    std::string data;
    // Counting numbers make a shifted or reordered slice differ from the expected one, which a
    // repeated letter would not.
    for (int i = 0; data.size() < 10000; ++i) data += std::to_string(i) + ",";
    SegmentSource source{{head + data}};
    const ConnectAnswer got = answerFrom(source);
    ASSERT_TRUE(got.opened);
    // The head ends inside the first read, which leaves 1096 of its 4096 bytes as data.
    ASSERT_EQ(got.pending.size(), 4096u - 3000u);
    EXPECT_TRUE(got.pending == data.substr(0, 4096 - 3000));
    EXPECT_EQ(source.delivered, 4096u);
}

}  // namespace
}  // namespace zel
