#include "control/server.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <sstream>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "http/request.hpp"
#include "net/accept_loop.hpp"
#include "net/conn.hpp"

namespace zel::control {
namespace {

namespace beast = boost::beast;
using Response = http::response<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

constexpr std::size_t kReadChunk = 4096;
// While a handler runs, whatever the client sends is read ahead into the
// connection's buffer; that pending read is what notices the client closing
// its connection. Past this many buffered bytes the read-ahead stops (and with
// it the notice) until the handler has ended.
constexpr std::size_t kReadAheadLimit = 64 * 1024;
// Before a connection is closed after an answer, input that is still arriving
// is drained for a moment: closing with unread input would reset the
// connection and could destroy the answer on its way to the client.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kLingerBytes = 256 * 1024;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

struct Connection {
    explicit Connection(tcp::socket s) : conn(std::move(s)), watchDone(conn.socket().get_executor()) {}

    Conn conn;
    beast::flat_buffer buffer;  // bytes read and not yet parsed
    Conn::Clock::time_point writeDeadline;
    // The client has ended its sending side: a read gave the end of stream.
    bool peerEnded = false;
    // The read-ahead that runs while a handler runs.
    bool watching = false;
    bool stopWatch = false;
    asio::steady_timer watchDone;
    CancelSignal* cancel = nullptr;  // the running handler's signal
};

template <class Enum>
bool isCode(const std::error_code& ec, Enum e) {
    return ec == std::error_code(asio::error::make_error_code(e));
}

awaitable<std::error_code> readMore(Connection& c) {
    // Once a read has given the end of stream, another one would wait for a
    // readiness event that a half-closed socket never sends again (until the
    // client closes completely, or a deadline passes).
    if (c.peerEnded) co_return std::error_code(asio::error::make_error_code(asio::error::eof));
    auto space = c.buffer.prepare(kReadChunk);
    auto [ec, n] = co_await c.conn.readSome(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(space.data()), space.size()));
    c.buffer.commit(n);
    if (ec == asio::error::eof) c.peerEnded = true;
    co_return ec;
}

// Reads ahead while the handler runs. A read that fails (end of stream, reset,
// or the write deadline passing) means the client can no longer get an
// answer: the handler's signal fires. Bytes that arrive are kept for the body
// or the next request.
awaitable<void> watchPeer(std::shared_ptr<Connection> c) {
    while (!c->stopWatch && c->buffer.size() < kReadAheadLimit) {
        const auto ec = co_await readMore(*c);
        if (c->stopWatch) break;
        if (ec) {
            if (c->cancel) c->cancel->fire();
            break;
        }
    }
    c->watching = false;
    c->watchDone.cancel();
}

void startWatching(const std::shared_ptr<Connection>& c) {
    if (c->watching) return;
    c->stopWatch = false;
    c->watching = true;
    asio::co_spawn(c->conn.socket().get_executor(), watchPeer(c), [](std::exception_ptr) {});
}

// Ends the read-ahead and waits until it has let go of the socket.
awaitable<void> stopWatching(Connection& c) {
    c.stopWatch = true;
    if (!c.watching) co_return;
    boost::system::error_code ignored;
    c.conn.socket().cancel(ignored);
    while (c.watching) {
        c.watchDone.expires_at(asio::steady_timer::time_point::max());
        co_await c.watchDone.async_wait(asTuple);
    }
}

class ServerExchange final : public web::Exchange {
public:
    ServerExchange(std::shared_ptr<Connection> c, RequestParser& parser)
        : c_(std::move(c)), parser_(parser) {}

    const http::request_header<>& request() const override { return parser_.get(); }
    Response& response() override { return response_; }
    CancelSignal& cancelled() override { return cancel_; }
    Conn::Clock::time_point answerDeadline() const override { return c_->writeDeadline; }

    awaitable<Result<std::string>> readBody(std::size_t limit) override {
        if (bodyTaken_) co_return Failure::make("request body already read");
        bodyTaken_ = true;
        co_await stopWatching(*c_);
        const auto now = Conn::Clock::now();
        c_->conn.setDeadline(std::min(now + kBodyTimeout, c_->writeDeadline) - now);
        auto body = co_await readBodyNow(limit);
        c_->conn.setDeadline(c_->writeDeadline - Conn::Clock::now());
        if (!body) broken_ = true;
        if (handlerRunning_ && !broken_) startWatching(c_);
        co_return body;
    }

    // The handler's run with the read-ahead beside it.
    awaitable<void> run(const Router& router) {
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
            response_ = Response(http::status::internal_server_error, response_.version());
            response_.set(http::field::content_type, kTextPlain);
            response_.body() = "500 Internal Server Error\n";
            broken_ = true;
        }
    }

    // Whether the connection can carry another request after this answer.
    bool reusable() const { return !broken_ && parser_.is_done() && parser_.get().keep_alive(); }

private:
    awaitable<Result<std::string>> readBodyNow(std::size_t limit) {
        auto& p = parser_;
        if (p.is_done()) co_return std::move(p.get().body());
        if (const auto length = p.content_length(); length && *length > limit)
            co_return Failure::make("request body too large");
        p.body_limit(static_cast<std::uint64_t>(limit));
        // Every byte read for the body counts, framing included: the parser
        // keeps an unfinished chunk line or trailer in the buffer until it ends.
        const std::size_t wireLimit = limit + kBodyFramingAllowance;
        std::size_t parsed = 0;
        const auto& req = p.get();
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

    std::shared_ptr<Connection> c_;
    RequestParser& parser_;
    Response response_;
    CancelSignal cancel_;
    bool bodyTaken_ = false;
    bool broken_ = false;
    bool handlerRunning_ = false;
};

// The bytes of `res` on the wire; no body for HEAD requests and the statuses
// that never carry one.
std::string serialize(Response& res, bool headOnly) {
    const unsigned status = res.result_int();
    const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (bodiless) {
        res.erase(http::field::content_length);
        res.erase(http::field::transfer_encoding);
        res.body().clear();
    } else {
        res.content_length(res.body().size());
    }
    std::ostringstream head;
    head << res.base();
    std::string out = std::move(head).str();
    if (!bodiless && !headOnly) out += res.body();
    return out;
}

// Ends the sending side, drains what the client still sends for a moment,
// then closes.
awaitable<void> closeGently(Connection& c) {
    c.conn.shutdownSend();
    c.conn.setDeadline(kLingerTime);
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        c.buffer.clear();
        if (co_await readMore(c)) break;
        drained += c.buffer.size();
    }
    c.conn.close();
}

enum class Head { complete, closed, malformed, tooLarge, badVersion };

// Reads and parses one request's header block; the body stays unread.
awaitable<Head> readHeader(Connection& c, RequestParser& p) {
    for (;;) {
        if (c.buffer.size() > 0) {
            beast::error_code ec;
            const std::size_t n = p.put(c.buffer.data(), ec);
            c.buffer.consume(n);
            if (ec == http::error::header_limit) co_return Head::tooLarge;
            if (ec && ec != http::error::need_more) co_return Head::malformed;
            if (p.is_header_done()) break;
            if (!ec && n > 0) continue;
        }
        // End of stream, a reset or the time-out: closed without an answer.
        if (co_await readMore(c)) co_return Head::closed;
    }
    const auto& req = p.get();
    if (req.version() != 10 && req.version() != 11) co_return Head::badVersion;
    const auto hosts = req.equal_range(http::field::host);
    const auto hostCount = std::distance(hosts.first, hosts.second);
    if (hostCount > 1 || (req.version() == 11 && hostCount == 0)) co_return Head::malformed;
    co_return Head::complete;
}

Response errorResponse(Head head) {
    Response res;
    switch (head) {
    case Head::tooLarge:
        res.result(http::status::request_header_fields_too_large);
        res.body() = "431 Request Header Fields Too Large";
        break;
    case Head::badVersion:
        res.result(http::status::http_version_not_supported);
        res.body() = "505 HTTP Version Not Supported";
        break;
    default:
        res.result(http::status::bad_request);
        res.body() = "400 Bad Request";
        break;
    }
    res.version(11);
    res.set(http::field::content_type, kTextPlain);
    res.set(http::field::connection, "close");
    return res;
}

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router) {
    auto c = std::make_shared<Connection>(std::move(socket));
    c->conn.setDeadline(kHeaderTimeout);
    for (bool first = true;; first = false) {
        if (!first) {
            if (c->buffer.size() == 0) {
                c->conn.setDeadline(kIdleTimeout);
                if (co_await readMore(*c)) break;
            }
            c->conn.setDeadline(kHeaderTimeout);
        }
        RequestParser parser;
        // Bodies are bounded by the handler that reads them.
        parser.body_limit(boost::none);
        const Head head = co_await readHeader(*c, parser);
        if (head == Head::closed) break;
        c->writeDeadline = Conn::Clock::now() + kWriteTimeout;
        c->conn.setDeadline(kWriteTimeout);
        if (head != Head::complete) {
            auto res = errorResponse(head);
            // A HEAD request gets the head of the answer only, errors included.
            const bool headOnly = parser.is_header_done() && parser.get().method() == http::verb::head;
            if (!co_await c->conn.writeAll(serialize(res, headOnly))) co_await closeGently(*c);
            break;
        }

        ServerExchange exchange(c, parser);
        auto& res = exchange.response();
        res.version(parser.get().version());
        co_await exchange.run(*router);

        const bool keep = exchange.reusable();
        res.keep_alive(keep);
        const bool headOnly = parser.get().method() == http::verb::head;
        if (co_await c->conn.writeAll(serialize(res, headOnly))) break;
        if (!keep) {
            co_await closeGently(*c);
            break;
        }
    }
    c->conn.close();
}

// Accept failures that concern one connection or a passing shortage, not the
// listener: serving goes on after a short pause.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    return acceptShortage(ec) || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::try_again ||
           ec == asio::error::would_block || ec == asio::error::interrupted;
}

void notFound(Response& res) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, kTextPlain);
    res.body() = "404 page not found\n";
}

}  // namespace

void Router::add(std::string path, web::Handler handler) { routes_[std::move(path)] = std::move(handler); }

awaitable<void> Router::dispatch(web::Exchange& exchange) const {
    auto& res = exchange.response();
    const auto target = web::parseTarget(exchange.request().target());
    if (!target) {
        res.result(http::status::bad_request);
        res.set(http::field::content_type, kTextPlain);
        res.body() = "400 Bad Request";
        co_return;
    }
    const std::string clean = web::cleanPath(target->path);
    if (clean != target->path) {
        std::string location = web::escapePath(clean);
        if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
        res.result(http::status::temporary_redirect);
        res.set(http::field::location, location);
        co_return;
    }
    if (const auto route = routes_.find(clean); route != routes_.end()) {
        co_await route->second(exchange);
        co_return;
    }
    notFound(res);
}

awaitable<Failure> serveHttp(tcp::acceptor listener, std::shared_ptr<const Router> router) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asTuple);
        if (ec) {
            if (temporaryAcceptError(ec)) {
                backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
                pause.expires_after(backoff);
                co_await pause.async_wait(asTuple);
                continue;
            }
            boost::system::error_code ignored;
            listener.close(ignored);
            co_return Failure::fromCode("accept tcp4 127.0.0.1:18735", ec);
        }
        backoff = std::chrono::milliseconds{0};
        asio::co_spawn(executor, serveConnection(std::move(socket), router), [](std::exception_ptr) {});
    }
}

}  // namespace zel::control
