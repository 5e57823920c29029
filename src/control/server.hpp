// The control API's HTTP/1.x server: accepts connections and serves each in a
// task of its own (control/session.hpp), with the time-outs below and the
// routes of a Router (control/router.hpp).
//
// The parts, one job each: server (accepting), session (one connection's
// requests in turn), server_exchange (one request and its handler),
// read_ahead (watching the client while a handler runs), connection (reading
// more and closing gently), router, answer (the bytes on the wire and the
// stock answers).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "control/router.hpp"
#include "core/failure.hpp"
#include "net/asio.hpp"

namespace zel::control {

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

// Serves connections from `listener`, each in a task of its own, until
// accepting fails for good; returns that failure and closes the listener.
awaitable<Failure> serveHttp(tcp::acceptor listener, std::shared_ptr<const Router> router);

}  // namespace zel::control
