// A TCP connection with an absolute deadline covering reads and writes alike.
// The deadline can be set, moved or cleared while an operation is pending;
// when it passes, pending operations fail with asio::error::timed_out and so
// does every later one until the deadline is set again or cleared.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "net/asio.hpp"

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
    void clearDeadline();
    bool deadlinePassed() const;

    // Reads exactly out.size() bytes straight from the socket (no read-ahead).
    awaitable<error_code> readExact(std::span<std::uint8_t> out);
    // Reads what is available, at least one byte, or fails (eof at the end).
    awaitable<std::pair<error_code, std::size_t>> readSome(std::span<std::uint8_t> out);
    // Writes all bytes.
    awaitable<error_code> writeAll(std::string_view bytes);
    awaitable<error_code> writeAll(std::span<const std::uint8_t> bytes);

    // Half-close: shuts down the sending side; failures are ignored.
    void shutdownSend();
    // Closes the socket; closing twice is harmless.
    void close();
    bool isOpen() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace zel
