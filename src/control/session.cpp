/*
 * Serves one connection as a loop over its requests. Each round reads a head into a new parser,
 * runs the handler through a ServerExchange and writes the answer. The connection's buffer
 * outlives the rounds, so bytes that arrive early belong to the next request. The deadline moves
 * with the phase: idle, header, then write. A refused head, a failed write or an exchange that is
 * not reusable ends the loop.
 */
#include "control/session.hpp"

#include <iterator>

#include "control/answer.hpp"
#include "control/connection.hpp"
#include "control/server.hpp"
#include "control/server_exchange.hpp"

namespace zel::control {

namespace {

namespace beast = boost::beast;

// All values but complete end the connection, and closed is the one that sends no answer.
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
            // The parser made progress without finishing the head, so it is offered the remaining
            // bytes before the socket is read again.
            if (!ec && n > 0) continue;
        }
        // End of stream, a reset or the time-out: closed without an answer.
        if (co_await readMore(c)) co_return Head::closed;
    }
    const auto& req = p.get();
    // Beast gives the version as major times ten plus minor, so HTTP/1.1 is 11.
    if (req.version() != 10 && req.version() != 11) co_return Head::badVersion;
    const auto hosts = req.equal_range(http::field::host);
    const auto hostCount = std::distance(hosts.first, hosts.second);
    // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may leave it out but may not repeat it.
    if (hostCount > 1 || (req.version() == 11 && hostCount == 0)) co_return Head::malformed;
    co_return Head::complete;
}

// The answer to a head that cannot be served; the connection closes after it.
Response refusal(Head head) {
    Response res;
    switch (head) {
    case Head::tooLarge:
        stockAnswer(res, http::status::request_header_fields_too_large);
        break;
    case Head::badVersion:
        stockAnswer(res, http::status::http_version_not_supported);
        break;
    default:
        stockAnswer(res, http::status::bad_request);
        break;
    }
    res.version(11);
    res.set(http::field::connection, "close");
    return res;
}

}  // namespace

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router) {
    auto c = std::make_shared<Connection>(std::move(socket));
    c->conn.setDeadline(kHeaderTimeout);
    for (bool first = true;; first = false) {
        if (!first) {
            // With bytes of the next request already buffered there is no idle wait, and the
            // header time-out starts at once.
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
        // Kept as a point in time because body reads change the socket's deadline and must restore
        // what is left of this one.
        c->writeDeadline = Conn::Clock::now() + kWriteTimeout;
        c->conn.setDeadline(kWriteTimeout);
        if (head != Head::complete) {
            auto res = refusal(head);
            // A HEAD request gets the head of the answer only, errors included.
            const bool headOnly = parser.is_header_done() && parser.get().method() == http::verb::head;
            if (!co_await c->conn.writeAll(serialize(res, headOnly))) co_await closeGently(*c);
            break;
        }

        // The exchange refers to the parser, which therefore has to be declared first and live as
        // long.
        ServerExchange exchange(c, parser);
        auto& res = exchange.response();
        res.version(parser.get().version());
        co_await exchange.run(*router);

        // Asked after the run, when the read-ahead has ended. A body the handler left unread keeps
        // the parser unfinished, so the connection closes and those bytes are not taken for a new
        // request.
        const bool keep = exchange.reusable();
        res.keep_alive(keep);
        const bool headOnly = parser.get().method() == http::verb::head;
        // After a failed write the gentle close is skipped and the socket is closed directly.
        if (co_await c->conn.writeAll(serialize(res, headOnly))) break;
        if (!keep) {
            co_await closeGently(*c);
            break;
        }
    }
    c->conn.close();
}

}  // namespace zel::control
