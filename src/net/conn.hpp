// A TCP connection with an absolute deadline covering reads and writes alike.
// The deadline can be set, moved or cleared while an operation is pending;
// when it passes, pending operations fail with asio::error::timed_out and so
// does every later one until the deadline is set again or cleared. It holds
// for every step of a multi-step read or write, also when it passes between
// two steps.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/failure.hpp"
#include "net/asio.hpp"
#include "platform/platform.hpp"

namespace zel {

class Conn {
public:
    using Clock = std::chrono::steady_clock;

    explicit Conn(tcp::socket socket);
    Conn(Conn&&) noexcept = default;
    Conn& operator=(Conn&&) noexcept = default;
    ~Conn();

    tcp::socket& socket();

    void setDeadline(Clock::duration fromNow);
    // Sets the deadline `fromNow` unless an earlier one is already set (or
    // has passed): a bound that can only shorten the time left.
    void capDeadline(Clock::duration fromNow);
    void clearDeadline();
    // Lets the deadline pass now, as if it had been set and run out: for an
    // owner that keeps one timer for several connections.
    void expire();
    bool deadlinePassed() const;

    // Reads exactly out.size() bytes straight from the socket (no read-ahead).
    awaitable<error_code> readExact(std::span<std::uint8_t> out);
    // Reads what is available, at least one byte, or fails (eof at the end).
    awaitable<std::pair<error_code, std::size_t>> readSome(std::span<std::uint8_t> out);
    // Reads what has already arrived, without waiting: would_block when
    // nothing has, eof at the end of the stream.
    std::pair<error_code, std::size_t> readArrived(std::span<std::uint8_t> out);
    // Sends what the socket takes now, without waiting: would_block when it
    // takes nothing. `flags` as for a send (platform::holdForEndFlag()).
    std::pair<error_code, std::size_t> sendNow(std::span<const std::uint8_t> bytes, int flags = 0);
    // Writes all bytes.
    awaitable<error_code> writeAll(std::string_view bytes);
    awaitable<error_code> writeAll(std::span<const std::uint8_t> bytes);
    // Writes all bytes as the last ones before the sending side is shut down
    // or the connection closed, which the caller does at once: where the
    // platform can hold them back until then, they leave with the end of
    // the stream in one segment.
    awaitable<error_code> writeLast(std::span<const std::uint8_t> bytes);

    // Half-close: shuts down the sending side; failures are ignored.
    void shutdownSend();
    // Closes the socket; closing twice is harmless.
    void close();
    // Closes the socket with a reset (SO_LINGER with a zero time) instead of
    // an orderly end, so that the peer can tell a failed stream from a whole
    // one; what is still unsent is dropped. Harmless on a closed socket.
    void abort();
    bool isOpen() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Takes a socket the system made (platform::openTcpSocket) into an Asio
// socket on `executor`. One made non-blocking is known as such, so that it is
// never switched again, and (see ownDescriptor) as a descriptor of its own.
// On failure the socket is closed.
Result<tcp::socket> adoptSocket(const asio::any_io_executor& executor, platform::NewSocket made);

// Tells Asio that `socket` (fresh from an accept or adoptSocket, never
// duplicated) has a descriptor of its own, so that closing it is all its end
// takes: Asio otherwise first removes a descriptor it did not open itself
// from the reactor, one more system call per connection.
void ownDescriptor(tcp::socket& socket);

// Asio's private state bits of `socket` (Boost 1.81: 1 non-blocking as the
// user set it, 2 non-blocking as Asio set it, 16 stream-oriented, 64 possibly
// a duplicate), for the test that checks that adoptSocket and ownDescriptor
// still set what they mean to.
unsigned asioSocketState(tcp::socket& socket);

// Connects `socket` (non-blocking, open, bound or not) to `to`: where the
// platform allows it with a plain connect and a wait for writability,
// otherwise with Asio's connect. Closing the socket meanwhile ends the wait.
// `roundTrip` (if given) gets the system's measure of the new connection's
// round trip where it keeps one (see platform::connectResult).
awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to,
                                    std::chrono::microseconds* roundTrip = nullptr);

// Small writes leave at once instead of waiting for the acknowledgement of
// the previous one (Nagle's algorithm meeting delayed acknowledgements costs
// 40 ms on Linux and up to 200 ms on Windows). Failures are ignored.
void sendImmediately(tcp::socket& socket);

// Ends a connection that has been given a fixed answer: shuts down the
// sending side, reads and discards what the peer still sends until it ends
// its stream or the connection's deadline passes, then closes. Closing with
// unread input would send a reset, and a peer that receives the reset before
// it has read the answer throws the answer away. The caller sets the
// deadline; without one the peer decides how long this takes.
awaitable<void> closeAfterAnswer(Conn& conn);

}  // namespace zel
