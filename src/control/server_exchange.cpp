/*
 * Runs one request's handler and reads its body when the handler asks. The session task and the
 * read-ahead share the connection's socket and buffer, so each body read first stops the
 * read-ahead and may start it again afterwards. Failures are gathered in broken_, which makes the
 * session close the connection after the answer.
 */
#include "control/server_exchange.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "control/answer.hpp"
#include "control/read_ahead.hpp"
#include "control/server.hpp"

namespace zel::control {

namespace {

namespace beast = boost::beast;

// Builds a std::error_code from the asio enum, so that category and value are both compared.
template <class Enum>
bool isCode(const std::error_code& ec, Enum e) {
    return ec == std::error_code(asio::error::make_error_code(e));
}

}  // namespace

awaitable<Result<std::string>> ServerExchange::readBody(std::size_t limit) {
    // The body is moved out of the parser, so a second call could not return it again.
    if (bodyTaken_) co_return Failure::make("request body already read");
    bodyTaken_ = true;
    co_await stopWatching(*c_);
    const auto now = Conn::Clock::now();
    // The earlier deadline wins. Asked for 1 s after the head, the body has until 5 + 1 = 6 s;
    // asked for after 4 s, it has until 8 s, not 9.
    c_->conn.setDeadline(std::min(now + kBodyTimeout, c_->writeDeadline) - now);
    auto body = co_await readBodyNow(limit);
    c_->conn.setDeadline(c_->writeDeadline - Conn::Clock::now());
    if (!body) broken_ = true;
    // After a failed body read the connection is not reused, so nothing is gained by reading
    // ahead.
    if (handlerRunning_ && !broken_ && !c_->readAheadFailed) startWatching(c_);
    co_return body;
}

awaitable<void> ServerExchange::run(const Router& router) {
    handlerRunning_ = true;
    c_->cancel = &cancel_;
    startWatching(c_);
    std::exception_ptr failed;
    try {
        co_await router.dispatch(*this);
    } catch (...) {
        failed = std::current_exception();
    }
    handlerRunning_ = false;
    c_->stopWatch = true;
    c_->cancel = nullptr;
    // The handler has ended: the signal is spent without calling anyone.
    cancel_.clearHandler();
    cancel_.fire();
    co_await stopWatching(*c_);
    if (failed) {
        // A fresh response drops whatever the handler had half built; the version set by the
        // session is carried over.
        response_ = Response(http::status::internal_server_error, response_.version());
        stockAnswer(response_, http::status::internal_server_error);
        broken_ = true;
    }
}

awaitable<Result<std::string>> ServerExchange::readBodyNow(std::size_t limit) {
    auto& p = parser_;
    if (p.is_done()) co_return std::move(p.get().body());
    // A declared length over the limit is refused before a byte of the body is read.
    if (const auto length = p.content_length(); length && *length > limit)
        co_return Failure::make("request body too large");
    p.body_limit(static_cast<std::uint64_t>(limit));
    // Every byte read for the body counts, framing included: the parser
    // keeps an unfinished chunk line or trailer in the buffer until it ends.
    const std::size_t wireLimit = limit + kBodyFramingAllowance;
    std::size_t parsed = 0;
    const auto& req = p.get();
    // Bytes already in the buffer show that the client is not waiting for the go-ahead, so none is
    // sent.
    if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue") &&
        c_->buffer.size() == 0) {
        if (auto ec = co_await c_->conn.writeAll(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")))
            co_return Failure::fromCode("write 100 Continue", ec);
    }
    for (;;) {
        while (c_->buffer.size() > 0 && !p.is_done()) {
            beast::error_code ec;
            const std::size_t n = p.put(c_->buffer.data(), ec);
            c_->buffer.consume(n);
            parsed += n;
            // The parser cannot go on with what is buffered; the rest stays there until more has
            // been read.
            if (ec == http::error::need_more) break;
            if (ec == http::error::body_limit) co_return Failure::make("request body too large");
            if (ec) co_return Failure::make("malformed request body: " + ec.message());
            if (n == 0) break;
        }
        if (p.is_done()) break;
        if (parsed + c_->buffer.size() > wireLimit) co_return Failure::make("request body too large");
        const auto ec = co_await readMore(*c_);
        if (isCode(ec, asio::error::eof)) {
            beast::error_code eofEc;
            p.put_eof(eofEc);
            if (!eofEc && p.is_done()) break;
            co_return Failure::make("request body cut short");
        }
        if (isCode(ec, asio::error::timed_out)) co_return Failure::make("request body not received in time");
        if (ec) co_return Failure::fromCode("read request body", ec);
    }
    co_return std::move(p.get().body());
}

}  // namespace zel::control
