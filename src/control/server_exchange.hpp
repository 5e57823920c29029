// One request's exchange on the control server: what the handler sees of the
// request, its body read on demand under the body time-out, the answer it
// builds, and its run with the read-ahead beside it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/beast/http.hpp>

#include "control/connection.hpp"
#include "control/router.hpp"
#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "http/exchange.hpp"

namespace zel::control {

namespace http = boost::beast::http;

using RequestParser = http::request_parser<http::string_body>;

class ServerExchange final : public web::Exchange {
public:
    // `parser` holds the request's complete head; its body is still unread.
    ServerExchange(std::shared_ptr<Connection> c, RequestParser& parser)
        : c_(std::move(c)), parser_(parser) {}

    const http::request_header<>& request() const override { return parser_.get(); }
    http::response<http::string_body>& response() override { return response_; }
    CancelSignal& cancelled() override { return cancel_; }
    Conn::Clock::time_point answerDeadline() const override { return c_->writeDeadline; }
    awaitable<Result<std::string>> readBody(std::size_t limit) override;

    // Runs the handler that `router` picks, with the read-ahead beside it.
    // A handler that throws leaves the stock 500 answer. When it returns, the
    // read-ahead has let go of the connection and the signal is spent.
    awaitable<void> run(const Router& router);

    // Whether the connection can carry another request after this answer.
    bool reusable() const {
        return !broken_ && !c_->readAheadFailed && parser_.is_done() && parser_.get().keep_alive();
    }

private:
    awaitable<Result<std::string>> readBodyNow(std::size_t limit);

    std::shared_ptr<Connection> c_;
    RequestParser& parser_;
    http::response<http::string_body> response_;
    CancelSignal cancel_;
    bool bodyTaken_ = false;
    bool broken_ = false;
    bool handlerRunning_ = false;
};

}  // namespace zel::control
