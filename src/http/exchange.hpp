// What a control API handler sees of one request and builds as its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/beast/http.hpp>

#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "net/asio.hpp"

namespace zel::web {

namespace http = boost::beast::http;

class Exchange {
public:
    virtual ~Exchange() = default;
    // The request's start line and header fields (the body is not read yet).
    virtual const http::request_header<>& request() const = 0;
    // Reads the whole request body; fails when it would exceed `limit` bytes,
    // when the client stops sending (time bound) or on a read error.
    virtual awaitable<Result<std::string>> readBody(std::size_t limit) = 0;
    // The answer being built; the server writes it when the handler returns.
    virtual http::response<http::string_body>& response() = 0;
    // Fires when the client's connection closes (or the handler ends).
    virtual CancelSignal& cancelled() = 0;
    // When writing the answer fails for good: a handler that is still busy
    // at this point can no longer tell its client anything.
    virtual std::chrono::steady_clock::time_point answerDeadline() const = 0;
};

using Handler = std::function<awaitable<void>(Exchange&)>;

}  // namespace zel::web
