// One client connection of the control server: the socket with its deadline,
// the bytes read and not yet parsed, and what the session shares with its
// read-ahead (control/read_ahead.hpp). The session, its exchange and the
// read-ahead all run on the connection's own executor.
#pragma once

#include <system_error>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/cancel.hpp"
#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel::control {

struct Connection {
    explicit Connection(tcp::socket s) : conn(std::move(s)), watchDone(conn.socket().get_executor()) {}

    Conn conn;
    boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
    Conn::Clock::time_point writeDeadline;
    // The client has ended its sending side: a read gave the end of stream.
    bool peerEnded = false;

    // The read-ahead that runs while a handler runs.
    bool watching = false;   // a read-ahead task has started and its end is not yet handled
    bool stopWatch = false;  // the session wants the socket back
    // A read-ahead ended by an exception: the connection closes after the
    // answer instead of carrying another request.
    bool readAheadFailed = false;
    asio::steady_timer watchDone;    // woken when the read-ahead's end is handled
    CancelSignal* cancel = nullptr;  // the running handler's signal
};

// Reads what the client sends next (at least one byte) into the buffer.
// After the end of stream it fails with eof at once.
awaitable<std::error_code> readMore(Connection& c);

// Ends the sending side, drains what the client still sends for a moment,
// then closes.
awaitable<void> closeGently(Connection& c);

}  // namespace zel::control
