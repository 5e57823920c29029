#include "net/conn.hpp"

#include <array>
#include <optional>

#include <boost/version.hpp>

#include "platform/platform.hpp"

namespace zel {

struct Conn::State {
    // Waiting is left to the asynchronous operations, which never block; the
    // socket itself is non-blocking so that readArrived never waits either.
    explicit State(tcp::socket s) : sock(std::move(s)) {
        error_code ignored;
        if (sock.is_open() && !sock.non_blocking()) sock.non_blocking(true, ignored);
    }
    tcp::socket sock;
    // Made by the first deadline: most connections never get one, and an
    // idle splice is the smaller for it.
    std::optional<asio::steady_timer> timer;
    bool expired = false;
    std::uint64_t generation = 0;
    Clock::time_point deadline = Clock::time_point::max();  // max: none

    error_code translate(error_code ec) const {
        if (expired && ec == asio::error::operation_aborted) return asio::error::timed_out;
        return ec;
    }
    void cancelTimer() {
        if (timer) timer->cancel();
    }
};

Conn::Conn(tcp::socket socket) : s_(std::make_shared<State>(std::move(socket))) {}

Conn::~Conn() {
    if (s_) s_->cancelTimer();
}

tcp::socket& Conn::socket() { return s_->sock; }

void Conn::setDeadline(Clock::duration fromNow) {
    auto& s = *s_;
    s.expired = false;
    const auto gen = ++s.generation;
    s.deadline = Clock::now() + fromNow;
    if (!s.timer) s.timer.emplace(s.sock.get_executor());
    s.timer->expires_at(s.deadline);
    std::weak_ptr<State> weak = s_;
    s.timer->async_wait([weak, gen](error_code ec) {
        if (ec) return;
        auto st = weak.lock();
        if (!st || st->generation != gen) return;
        st->expired = true;
        error_code ignored;
        st->sock.cancel(ignored);
    });
}

void Conn::capDeadline(Clock::duration fromNow) {
    if (s_->expired) return;
    if (Clock::now() + fromNow < s_->deadline) setDeadline(fromNow);
}

void Conn::clearDeadline() {
    ++s_->generation;
    s_->deadline = Clock::time_point::max();
    s_->expired = false;
    s_->cancelTimer();
}

void Conn::expire() {
    auto& s = *s_;
    ++s.generation;
    s.deadline = Clock::now();
    s.expired = true;
    s.cancelTimer();
    error_code ignored;
    s.sock.cancel(ignored);
}

bool Conn::deadlinePassed() const { return s_->expired; }

// Every read and write is a loop of single steps, and the deadline is checked
// before each one: a deadline that passes between two steps (when no
// operation is pending for the timer to cancel) still ends the loop.
awaitable<error_code> Conn::readExact(std::span<std::uint8_t> out) {
    auto st = s_;
    std::size_t done = 0;
    while (done < out.size()) {
        if (st->expired) co_return asio::error::timed_out;
        auto [ec, n] = co_await st->sock.async_read_some(
            asio::buffer(out.data() + done, out.size() - done), asTuple);
        if (ec) co_return st->translate(ec);
        done += n;
    }
    co_return error_code{};
}

awaitable<std::pair<error_code, std::size_t>> Conn::readSome(std::span<std::uint8_t> out) {
    auto st = s_;
    if (st->expired) co_return std::pair{error_code(asio::error::timed_out), std::size_t{0}};
    auto [ec, n] = co_await st->sock.async_read_some(asio::buffer(out.data(), out.size()), asTuple);
    co_return std::pair{st->translate(ec), n};
}

std::pair<error_code, std::size_t> Conn::readArrived(std::span<std::uint8_t> out) {
    if (s_->expired) return {asio::error::timed_out, 0};
    error_code ec;
    const std::size_t n = s_->sock.read_some(asio::buffer(out.data(), out.size()), ec);
    return {ec, n};
}

std::pair<error_code, std::size_t> Conn::sendNow(std::span<const std::uint8_t> bytes, int flags) {
    if (s_->expired) return {asio::error::timed_out, 0};
    error_code ec;
    const std::size_t n = s_->sock.send(asio::buffer(bytes.data(), bytes.size()), flags, ec);
    return {ec, n};
}

namespace {

awaitable<error_code> sendAll(tcp::socket& sock, const bool& expired, std::string_view bytes,
                              tcp::socket::message_flags flags) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (expired) co_return asio::error::timed_out;
        auto [ec, n] = co_await sock.async_send(asio::buffer(bytes.data() + done, bytes.size() - done),
                                                flags, asTuple);
        if (ec) co_return ec;
        done += n;
    }
    co_return error_code{};
}

std::string_view asChars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

awaitable<error_code> Conn::writeAll(std::string_view bytes) {
    auto st = s_;
    co_return st->translate(co_await sendAll(st->sock, st->expired, bytes, 0));
}

awaitable<error_code> Conn::writeAll(std::span<const std::uint8_t> bytes) {
    co_return co_await writeAll(asChars(bytes));
}

awaitable<error_code> Conn::writeLast(std::span<const std::uint8_t> bytes) {
    auto st = s_;
    const auto flags = platform::holdForEndFlag();
    co_return st->translate(co_await sendAll(st->sock, st->expired, asChars(bytes), flags));
}

void Conn::shutdownSend() {
    error_code ignored;
    s_->sock.shutdown(tcp::socket::shutdown_send, ignored);
}

void Conn::close() {
    error_code ignored;
    s_->cancelTimer();
    s_->sock.close(ignored);
}

void Conn::abort() {
    error_code ignored;
    if (s_->sock.is_open()) s_->sock.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
}

bool Conn::isOpen() const { return s_ && s_->sock.is_open(); }

namespace {

// Asio keeps per socket whether it is non-blocking and whether its descriptor
// may be a duplicate (which makes closing deregister it from the reactor
// first); its public calls can only learn the first by a system call each.
// These are private members of Boost 1.81's Asio: the test AsioSocketState
// (net/net_test.cpp) fails when they stop meaning what is assumed here, and
// this check asks for that test to be looked at with any other Boost.
static_assert(BOOST_VERSION == 108100,
              "adoptSocket and ownDescriptor set Asio's private socket state bits as Boost 1.81 "
              "defines them: check them against this Boost (AsioSocketState in net/net_test.cpp), "
              "then update this check");
namespace ops = asio::detail::socket_ops;
static_assert(ops::user_set_non_blocking == 1 && ops::internal_non_blocking == 2 && ops::possible_dup == 64 &&
              ops::stream_oriented == 16);

struct SocketState : tcp::socket {
    static auto& of(tcp::socket& s) { return (s.*(&SocketState::impl_)).get_implementation().state_; }
};

}  // namespace

unsigned asioSocketState(tcp::socket& socket) { return SocketState::of(socket); }

Result<tcp::socket> adoptSocket(const asio::any_io_executor& executor, platform::NewSocket made) {
    tcp::socket sock(executor);
    error_code ec;
    sock.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(made.handle), ec);
    if (ec) {
        platform::closeSocket(made.handle);
        return Failure::fromCode("socket", ec);
    }
    ownDescriptor(sock);
    if (made.nonBlocking) {
        auto& state = SocketState::of(sock);
        state = static_cast<ops::state_type>(state | ops::user_set_non_blocking | ops::internal_non_blocking);
    }
    return sock;
}

void ownDescriptor(tcp::socket& socket) {
    auto& state = SocketState::of(socket);
    state = static_cast<ops::state_type>(state & ~ops::possible_dup);
}

awaitable<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& to,
                                    std::chrono::microseconds* roundTrip) {
    if (!platform::connectsWhenReady() || !to.address().is_v4()) {
        auto [ec] = co_await socket.async_connect(to, asTuple);
        co_return ec;
    }
    const auto handle = static_cast<std::intptr_t>(socket.native_handle());
    const int started = platform::startConnect(handle, to.address().to_v4().to_uint(), to.port());
    if (started >= 0) co_return error_code(started, asio::error::get_system_category());
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, asTuple);
        if (ec) co_return ec;
        std::uint32_t micros = 0;
        const int result = platform::connectResult(handle, roundTrip ? &micros : nullptr);
        if (result == 0 && roundTrip && micros != 0) *roundTrip = std::chrono::microseconds(micros);
        if (result >= 0) co_return error_code(result, asio::error::get_system_category());
    }
}

void sendImmediately(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

awaitable<void> closeAfterAnswer(Conn& conn) {
    conn.shutdownSend();
    std::array<std::uint8_t, 4096> discard;
    for (;;) {
        auto [ec, n] = co_await conn.readSome(discard);
        if (ec) break;
    }
    conn.close();
}

}  // namespace zel
