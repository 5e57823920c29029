// The splice: copyTunnel, declared in tunnel/tunnel.hpp.
//
//               ┌────────────── Splice (one state, on the connection's executor) ─────────────┐
//   client ──▶ read ─▶ toTunnel: inline buffer, or a large one while bytes keep coming ─▶ write ──▶ tunnel
//   client ◀── write ◀─ toClient: (pending bytes first) inline buffer, or a large one ◀─ read ◀── tunnel
//               │ first direction ends: shutdown(send) on its destination, and the drain
//               │ timer starts: in 5 s it expires both connections, which ends whatever
//               │ is pending on either and every later read or write
//               │ second direction ends: the awaiting caller resumes
//               └─────────────────────────────────────────────────────────────────────────────┘
//   the caller, the one owner of both connections, closes the tunnel connection, then the
//   client's, after copyTunnel returns (or when its frame unwinds).
//
// Each direction is a chain of completion handlers on the connections'
// executor (the same for both), so the state needs no lock. The splice holds
// no coroutine frames of its own and allocates once: its own state, with
// both inline buffers. Each pending operation holds a reference to it; the
// last one to finish frees it, after the caller has been resumed.
//
// Memory: a direction that is waiting for bytes holds only its inline
// buffer. A read that fills it moves the direction to a large buffer
// (doubling while reads fill it, up to kLargeMax), and the large buffer goes
// back as soon as a read comes back short and nothing more has arrived. Only
// a stream whose reads fill the large buffer waits in it; a burst that just
// fills the inline buffer and stops leaves no large buffer behind. An idle
// splice costs its state and nothing else, unless its last read filled a
// large buffer exactly.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

constexpr auto kDrainAfterFirstEnd = 5s;
// Holds a request head, a CONNECT answer or the bytes of a short exchange;
// anything longer moves on to a large buffer after the first read.
constexpr std::size_t kInlineBuffer = 1024;
constexpr std::size_t kLargeStart = 16 * 1024;
constexpr std::size_t kLargeMax = 256 * 1024;

class SpliceState {
public:
    SpliceState(Conn& local, Conn& remote, std::string pending)
        : toTunnel_(local, remote, {}, false), toClient_(remote, local, std::move(pending), true),
          timer_(local.socket().get_executor()) {}
    virtual ~SpliceState() = default;

    void start() {
        // A reference of its own until both directions have begun: the first
        // may end at once.
        Ref self(this);
        begin(toTunnel_);
        begin(toClient_);
    }

protected:
    // Resumes the caller; the state lives on until its last reference goes.
    virtual void finish() = 0;

private:
    struct Direction {
        Direction(Conn& s, Conn& d, std::string p, bool a)
            : src(s), dst(d), pending(std::move(p)), answers(a) {}
        Conn& src;
        Conn& dst;
        std::string pending;
        // Only the answer direction looks for an end that came with its
        // first short read (see the copy step below).
        bool answers;
        bool lookForEnd = false;
        std::array<std::uint8_t, kInlineBuffer> inlineBuffer;
        std::unique_ptr<std::uint8_t[]> large;
        std::size_t largeSize = 0;
        // The bytes being written: [data, data + size), `done` of them sent.
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
        // Whether the bytes in flight were read into the whole of the buffer.
        bool filled = false;
        bool last = false;  // sent with the platform's hold-for-end flag
    };

    // A counted reference; every pending operation holds one.
    class Ref {
    public:
        explicit Ref(SpliceState* s) : s_(s) { ++s_->refs_; }
        Ref(const Ref& o) : s_(o.s_) { ++s_->refs_; }
        Ref(Ref&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Ref& operator=(const Ref&) = delete;
        Ref& operator=(Ref&&) = delete;
        ~Ref() {
            if (s_ && --s_->refs_ == 0) delete s_;
        }
        SpliceState* operator->() const { return s_; }

    private:
        SpliceState* s_;
    };

    std::uint8_t* readBuffer(Direction& d) { return d.large ? d.large.get() : d.inlineBuffer.data(); }
    std::size_t readSize(const Direction& d) const { return d.large ? d.largeSize : kInlineBuffer; }

    void begin(Direction& d) {
        d.lookForEnd = d.answers && platform::holdForEndFlag() != 0;
        if (!d.pending.empty()) {
            d.data = reinterpret_cast<const std::uint8_t*>(d.pending.data());
            d.size = d.pending.size();
            d.done = 0;
            d.filled = false;
            write(d);
            return;
        }
        read(d);
    }

    void read(Direction& d) {
        if (d.src.deadlinePassed()) return ended(d);
        d.src.socket().async_read_some(asio::buffer(readBuffer(d), readSize(d)),
                                       [self = Ref(this), &d](error_code ec, std::size_t n) {
                                           self->wasRead(d, ec, n);
                                       });
    }

    void wasRead(Direction& d, error_code ec, std::size_t n) {
        if (ec || n == 0) return ended(d);
        std::uint8_t* buf = readBuffer(d);
        const std::size_t size = readSize(d);
        d.last = false;
        // A short answer often has its end arrive together with its bytes
        // (the answer, then the close). Where the platform can hold a write
        // back until the end follows, the first short read looks once,
        // without waiting, whether the end is already there; if so, the
        // bytes and the end leave in one segment instead of two.
        if (d.lookForEnd && n < size) {
            d.lookForEnd = false;
            auto [endEc, more] = d.src.readArrived(std::span<std::uint8_t>(buf + n, size - n));
            n += more;
            d.last = endEc == asio::error::eof;
        }
        d.data = buf;
        d.size = n;
        d.done = 0;
        d.filled = n == size;
        write(d);
    }

    void write(Direction& d) {
        if (d.dst.deadlinePassed()) return ended(d);
        const auto flags = d.last ? platform::holdForEndFlag() : 0;
        d.dst.socket().async_send(asio::buffer(d.data + d.done, d.size - d.done), flags,
                                  [self = Ref(this), &d](error_code ec, std::size_t n) {
                                      self->wasWritten(d, ec, n);
                                  });
    }

    void wasWritten(Direction& d, error_code ec, std::size_t n) {
        if (ec) return ended(d);
        d.done += n;
        if (d.done < d.size) return write(d);
        if (d.last) return ended(d);
        if (!d.pending.empty()) {
            std::string().swap(d.pending);
            return read(d);
        }
        // A short read into the small buffer: wait there for more.
        if (!d.filled && !d.large) return read(d);
        if (d.filled && d.large) {
            // A bulk stream: a larger buffer, kept for the next read.
            if (d.largeSize < kLargeMax) {
                d.largeSize *= 2;
                d.large = std::make_unique_for_overwrite<std::uint8_t[]>(d.largeSize);
            }
            return read(d);
        }
        // The small buffer filled: a large one, which is waited in only once
        // a read has filled it too. Until then, and after a short read into
        // it, more is read into it only if it has already arrived; if none
        // has, the direction has gone quiet, gives the buffer back and waits
        // in the small one.
        if (!d.large) {
            d.largeSize = kLargeStart;
            d.large = std::make_unique_for_overwrite<std::uint8_t[]>(d.largeSize);
        }
        auto [arrivedEc, more] = d.src.readArrived(std::span<std::uint8_t>(d.large.get(), d.largeSize));
        if (arrivedEc == asio::error::would_block || arrivedEc == asio::error::try_again) {
            d.large.reset();
            d.largeSize = 0;
            return read(d);
        }
        wasRead(d, arrivedEc, more);
    }

    // The first direction to end shuts down its destination's sending side
    // and starts the drain; the second resumes the caller, whose close
    // passes its end on.
    void ended(Direction& d) {
        d.large.reset();
        if (++endedCount_ == 1) {
            d.dst.shutdownSend();
            timer_.expires_after(kDrainAfterFirstEnd);
            timer_.async_wait([self = Ref(this)](error_code ec) {
                if (ec || self->finished_) return;
                self->toTunnel_.src.expire();
                self->toTunnel_.dst.expire();
            });
            return;
        }
        finished_ = true;
        timer_.cancel();
        finish();
    }

    Direction toTunnel_;
    Direction toClient_;
    asio::steady_timer timer_;
    int endedCount_ = 0;
    bool finished_ = false;
    int refs_ = 0;
};

template <class Handler>
class Splice final : public SpliceState {
public:
    Splice(Conn& local, Conn& remote, std::string pending, Handler handler)
        : SpliceState(local, remote, std::move(pending)), handler_(std::move(handler)) {}

private:
    void finish() override { std::move(handler_)(); }
    Handler handler_;
};

}  // namespace

awaitable<void> copyTunnel(Conn& local, Conn& remote, std::string pending) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&local, &remote, pending = std::move(pending)](auto handler) mutable {
            auto* splice = new Splice<decltype(handler)>(local, remote, std::move(pending), std::move(handler));
            splice->start();
        },
        asio::use_awaitable);
}

}  // namespace zel
