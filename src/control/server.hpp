// The control API's HTTP/1.x server: a router by exact path and the serving
// loop with its time-outs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/beast/http.hpp>

#include "http/exchange.hpp"
#include "core/failure.hpp"
#include "net/asio.hpp"

namespace zel::control {

namespace http = boost::beast::http;

using namespace std::chrono_literals;

// A request's header block must be complete this long after the connection
// was accepted (first request) or after the first bytes of the next request.
inline constexpr auto kHeaderTimeout = 2s;
// A kept-alive connection waits this long for the next request.
inline constexpr auto kIdleTimeout = 5s;
// The response must be written this long after the end of the header block.
inline constexpr auto kWriteTimeout = 8s;
// A request body must be complete this long after its handler asks for it,
// and before the write time-out ends. Failing sooner than the write time-out
// leaves the handler time to answer.
inline constexpr auto kBodyTimeout = 5s;
// What a request body may take on the wire beyond the bound on its decoded
// bytes that the handler gives: chunk size lines, chunk extensions and the
// trailer. Without it an endless extension or trailer would be read, and
// kept, for as long as the client sends it.
inline constexpr std::size_t kBodyFramingAllowance = 64 * 1024;

// Routes by the exact, decoded request path. A path that names no route gets
// 404 "404 page not found"; a path that is not in clean form gets a 307 to its
// clean form, query kept. Targets of any other form get 400.
class Router {
public:
    void add(std::string path, web::Handler handler);
    awaitable<void> dispatch(web::Exchange& exchange) const;

private:
    std::map<std::string, web::Handler, std::less<>> routes_;
};

// Serves connections from `listener`, each in a task of its own, until
// accepting fails for good; returns that failure and closes the listener.
awaitable<Failure> serveHttp(tcp::acceptor listener, std::shared_ptr<const Router> router);

}  // namespace zel::control
