// The one client of the upstream proxy's HTTP CONNECT: the SOCKS bridge opens
// its targets with it, and the health endpoint's probe checks the proxy with
// it. It sends the request, reads the answer head within a bound, and hands
// on the bytes that arrived behind the head.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <boost/beast/http.hpp>

#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel {

// The largest bound a caller may give for the answer head: at most this many
// bytes are read from the proxy while the head is incomplete.
inline constexpr std::size_t kConnectAnswerLimit = 16384;
// No single read from the proxy asks for more than this, so the bytes read
// behind the head never exceed it either.
inline constexpr std::size_t kConnectReadChunk = 4096;

struct ConnectAnswer {
    // False when the request could not be written (then nothing was read).
    bool sent = true;
    // True exactly when a well-formed head ended within the limit with status 200.
    bool opened = false;
    // Whether any byte of an answer came back.
    bool answered = false;
    // The failed read that ended the head, if one did (end of stream: eof).
    error_code readFailure;
    // The bytes read behind the head: the start of the target's stream.
    std::string pending;
};

// Reads one status line and header block as the answer to CONNECT: no body is
// expected, whatever the header fields say, and an interim status (1xx) is an
// answer like any other. End of stream, a failed read (the caller's deadline
// included), a malformed head or one that has not ended within the first
// `limit` bytes (at most kConnectAnswerLimit) gives opened == false. `Source`
// offers readSome(std::span<std::uint8_t>) -> awaitable<std::pair<error_code,
// size_t>>, as Conn does.
template <class Source>
awaitable<ConnectAnswer> readConnectAnswer(Source& remote, std::size_t limit = kConnectAnswerLimit) {
    namespace http = boost::beast::http;
    limit = std::min(limit, kConnectAnswerLimit);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    parser.header_limit(static_cast<std::uint32_t>(limit));
    parser.eager(false);

    // The parser needs a header block in one piece, so the head collects here;
    // it can never hold more than the limit because no more is ever read.
    std::array<std::uint8_t, kConnectAnswerLimit> head;
    std::size_t filled = 0;  // bytes read from the proxy
    std::size_t parsed = 0;  // bytes the parser has taken
    while (!parser.is_header_done()) {
        const std::size_t room = std::min(kConnectReadChunk, limit - filled);
        ConnectAnswer failed;
        failed.answered = filled > 0;
        if (room == 0) co_return failed;  // limit reached before the head ended
        auto [ec, n] = co_await remote.readSome(std::span<std::uint8_t>(head.data() + filled, room));
        if (ec) {
            failed.readFailure = ec;
            co_return failed;
        }
        filled += n;
        failed.answered = true;

        boost::beast::error_code perr;
        parsed += parser.put(boost::asio::buffer(head.data() + parsed, filled - parsed), perr);
        if (perr == http::error::need_more) continue;
        if (perr) co_return failed;
    }
    ConnectAnswer answer;
    answer.answered = true;
    answer.opened = parser.get().result_int() == 200;
    if (answer.opened) answer.pending.assign(reinterpret_cast<const char*>(head.data()) + parsed, filled - parsed);
    co_return answer;
}

// "CONNECT <target> HTTP/1.1" with the matching Host header; `target` is
// "host:port" ("[host]:port" for an IPv6 host).
std::string connectRequest(std::string_view target);

// Sends the CONNECT for `target` on `remote` in one write and reads the
// answer head within `limit` bytes. The caller's deadline on `remote` bounds
// both; `remote` is neither closed nor given a deadline here.
awaitable<ConnectAnswer> upstreamConnect(Conn& remote, std::string_view target,
                                         std::size_t limit = kConnectAnswerLimit);

}  // namespace zel
