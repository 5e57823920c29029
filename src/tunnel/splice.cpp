// The splice: copyTunnel, declared in tunnel/tunnel.hpp.
//
//               ┌──────────── Splice (one state, on the connections' executor) ─────────────┐
//   client ──▶ ready? ─▶ toTunnel: read into the thread's buffer, send at once ─▶ tunnel
//   client ◀── toClient: (pending bytes first) read into the thread's buffer, send at once ◀── tunnel
//               │ what the destination does not take at once waits in a held block
//               │ a clean end (the source's end of stream): shutdown(send) on the
//               │   destination, and the drain timer starts: in 5 s it expires both
//               │   connections, which ends whatever is pending on either
//               │ a failure (a reset, a failed read or write, the drain's cut, the
//               │   watch's close): the other direction finishes the write it has
//               │   pending, if any, and stops; the splice ends failed
//               │ both directions stopped: the awaiting caller resumes with the end
//               └───────────────────────────────────────────────────────────────────────────┘
//   the caller, the one owner of both connections, closes the tunnel connection, then the
//   client's, after copyTunnel returns: in order after a clean end, with a reset after a
//   failed one, so that a cut stream never passes for a whole one.
//
// Each direction is a chain of completion handlers on the connections'
// executor (the same for both), so the state needs no lock. The splice holds
// no coroutine frames of its own and allocates once: its own state. Each
// pending operation holds a reference to it; the last one to finish frees
// it, after the caller has been resumed.
//
// Memory and system calls: a quiet direction waits for readability, with no
// buffer. Once its source is readable it reads into the thread's buffer and
// sends straight from it; a read that comes back short is followed by the
// next wait, never by a read that could only find nothing. Only bytes that
// the destination does not take at once are copied, into a block from the
// thread's cache, which goes back as soon as they are sent. An 8 KiB burst
// thus costs its read, its send and the wait's re-arming, plus its share of
// the reactor's wait.
//
// Exceptions (a failed allocation of an operation, say) never leave a
// handler: they end that splice, failed.
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "tunnel/splice_buffers.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

constexpr auto kDrainAfterFirstEnd = 5s;
// A read first takes at most this much: on Wine a receive touches every
// page of the buffer it is given, so a thread's buffer costs memory only as
// far as its bursts have reached.
constexpr std::size_t kFirstRead = 16 * 1024;
// A direction whose reads keep filling the buffer gives the other
// connections of its thread a turn after this many reads in a row.
constexpr int kReadsPerTurn = 4;

class SpliceState {
public:
    SpliceState(Conn& local, Conn& remote, std::string pending, bool warm)
        : toTunnel_(local, remote, {}, false), toClient_(remote, local, std::move(pending), true), warm_(warm) {}
    virtual ~SpliceState() = default;

    void start() {
        // A reference of its own until both directions have begun: the first
        // may end at once.
        Ref self(this);
        guarded(toTunnel_, [&] { begin(toTunnel_); });
        guarded(toClient_, [&] { begin(toClient_); });
    }

protected:
    // Resumes the caller; the state lives on until its last reference goes.
    virtual void finish(SpliceEnd end) = 0;

private:
    enum class Op { none, waiting, writing, ended };
    // What follows the bytes being sent: more reads, the source's end (the
    // bytes sent with the platform's hold-for-end flag), or its failure.
    enum class After { more, end, fail };

    struct Direction {
        Direction(Conn& s, Conn& d, std::string p, bool a) : src(s), dst(d), pending(std::move(p)), answers(a) {}
        Conn& src;
        Conn& dst;
        std::string pending;
        // Only the answer direction looks for an end that came with its
        // first short read (see pump).
        bool answers;
        bool lookForEnd = false;
        bool streaming = false;  // the last read filled the whole buffer
        Op op = Op::none;
        bool failed = false;
        // The bytes of the pending write: [data, data + size), `done` sent.
        HeldBlock block;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
        After after = After::more;  // what follows once they are out
        bool wasShort = true;       // whether the read they came from came back short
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

    Direction& other(const Direction& d) { return &d == &toTunnel_ ? toClient_ : toTunnel_; }

    // Runs one step of `d`; an exception ends `d` as failed. A step starts
    // an operation only as its last act, so a direction that threw has none
    // pending.
    template <class Step>
    void guarded(Direction& d, Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            if (d.op != Op::ended) {
                d.op = Op::none;
                stop(d, true);
            }
        }
    }

    void begin(Direction& d) {
        if (failing_) return stop(d, true);
        d.lookForEnd = d.answers && platform::holdForEndFlag() != 0;
        if (!d.pending.empty()) {
            d.data = reinterpret_cast<const std::uint8_t*>(d.pending.data());
            d.size = d.pending.size();
            d.done = 0;
            d.after = After::more;
            d.wasShort = true;
            return write(d);
        }
        // The client's first bytes are usually there already; the tunnel's
        // answer never is.
        if (d.answers) return wait(d);
        pump(d);
    }

    // Reads what has arrived and sends it on, until a read comes back short
    // (then waits), the destination lags (then writes from a held block) or
    // the direction ends.
    void pump(Direction& d) {
        for (int reads = 0;; ++reads) {
            if (failing_ || d.src.deadlinePassed() || d.dst.deadlinePassed()) return stop(d, true);
            if (reads == kReadsPerTurn) return yield(d);
            const auto buf = threadReadBuffer();
            // A bulk stream reads into the whole buffer at once.
            const std::size_t first = d.streaming ? buf.size() : kFirstRead;
            auto [ec, n] = d.src.readArrived(buf.first(first));
            if (ec == asio::error::would_block || ec == asio::error::try_again) return wait(d);
            if (ec == asio::error::eof) return stop(d, false);
            if (ec || n == 0) return stop(d, true);
            if (warm_ && d.answers) answered();
            After after = After::more;
            bool wasShort = n < first;
            // A read that filled its first part reads on into the rest of
            // the buffer. And a short answer often has its end arrive
            // together with its bytes (the answer, then the close): where the
            // platform can hold a send back until the end follows, the
            // answer's first short read looks once, without waiting, whether
            // the end is already there, so that the bytes and the end leave
            // in one segment instead of two. Whatever that second read finds
            // (the end, a failure) follows the bytes before it.
            if ((!wasShort && first < buf.size()) || d.lookForEnd) {
                d.lookForEnd = false;
                const std::size_t upTo = wasShort ? first : buf.size();
                auto [moreEc, more] = d.src.readArrived(buf.subspan(n, upTo - n));
                n += more;
                if (moreEc == asio::error::eof) {
                    after = After::end;
                } else if (moreEc == asio::error::would_block || moreEc == asio::error::try_again) {
                    wasShort = true;
                } else if (moreEc) {
                    after = After::fail;
                } else {
                    wasShort = n < upTo;
                }
            }
            d.streaming = n == buf.size();
            const int flags = after == After::end ? platform::holdForEndFlag() : 0;
            auto [sendEc, sent] = d.dst.sendNow(buf.first(n), flags);
            if (sendEc && sendEc != asio::error::would_block && sendEc != asio::error::try_again)
                return stop(d, true);
            if (sent < n) return hold(d, buf.subspan(sent, n - sent), after, wasShort);
            if (after != After::more) return stop(d, after == After::fail);
            if (wasShort) return wait(d);
        }
    }

    void wait(Direction& d) {
        d.src.socket().async_wait(tcp::socket::wait_read, [self = Ref(this), &d](error_code ec) {
            self->guarded(d, [&] {
                d.op = Op::none;
                if (ec) return self->stop(d, true);
                self->pump(d);
            });
        });
        d.op = Op::waiting;
    }

    void yield(Direction& d) {
        asio::post(d.src.socket().get_executor(), [self = Ref(this), &d] {
            self->guarded(d, [&] {
                d.op = Op::none;
                self->pump(d);
            });
        });
        d.op = Op::waiting;
    }

    // Keeps the bytes that the destination did not take and sends them as it
    // takes them.
    void hold(Direction& d, std::span<const std::uint8_t> rest, After after, bool wasShort) {
        const auto block = d.block.take();
        std::copy(rest.begin(), rest.end(), block.begin());
        d.data = block.data();
        d.size = rest.size();
        d.done = 0;
        d.after = after;
        d.wasShort = wasShort;
        write(d);
    }

    void write(Direction& d) {
        if (d.dst.deadlinePassed()) return stop(d, true);
        const auto flags = d.after == After::end ? platform::holdForEndFlag() : 0;
        d.dst.socket().async_send(asio::buffer(d.data + d.done, d.size - d.done), flags,
                                  [self = Ref(this), &d](error_code ec, std::size_t n) {
                                      self->guarded(d, [&] {
                                          d.op = Op::none;
                                          self->written(d, ec, n);
                                      });
                                  });
        d.op = Op::writing;
    }

    void written(Direction& d, error_code ec, std::size_t n) {
        if (ec) return stop(d, true);
        d.done += n;
        if (d.done < d.size) return write(d);
        d.block.release();
        if (!d.pending.empty()) std::string().swap(d.pending);
        if (d.after != After::more) return stop(d, d.after == After::fail);
        // The splice has failed meanwhile: the bytes already read are out,
        // and nothing more is read.
        if (failing_) return stop(d, true);
        if (d.wasShort) return wait(d);
        pump(d);
    }

    // `d` has stopped: by its source's end (passed on as a half-close) or by
    // a failure (which stops the other direction too, once its pending write
    // is done). The first direction to stop starts the drain; the second
    // resumes the caller.
    void stop(Direction& d, bool failed) {
        // A warm connection that gave no answer: nothing of its end reaches
        // the client, which the caller gives the failed dial's answer.
        if (warm_ && d.answers) {
            unanswered_ = true;
            failed = true;
        }
        d.op = Op::ended;
        d.failed = failed;
        d.block.release();
        Direction& o = other(d);
        if (o.op == Op::ended) return end();
        if (failed) {
            failing_ = true;
            // A wait is ended at once; a write finishes first.
            if (o.op == Op::waiting) cancel(o.src);
        } else {
            d.dst.shutdownSend();
        }
        if (drainStarted_) return;
        drainStarted_ = true;
        try {
            timer_.emplace(d.src.socket().get_executor(), kDrainAfterFirstEnd);
            timer_->async_wait([self = Ref(this)](error_code ec) {
                if (ec || self->finished_) return;
                self->toTunnel_.src.expire();
                self->toTunnel_.dst.expire();
            });
        } catch (...) {
            // Without its bound the drain could last for good: it ends now.
            failing_ = true;
            cancel(o.src);
            cancel(o.dst);
        }
    }

    static void cancel(Conn& conn) {
        error_code ignored;
        conn.socket().cancel(ignored);
    }

    void end() {
        finished_ = true;
        if (timer_) timer_->cancel();
        finish(unanswered_                             ? SpliceEnd::unanswered
               : toTunnel_.failed || toClient_.failed ? SpliceEnd::failed
                                                      : SpliceEnd::clean);
    }

    // The warm connection's first answer: from here on its unacknowledged
    // bytes are as unbounded as a fresh connection's.
    void answered() {
        warm_ = false;
        platform::boundUnacknowledged(static_cast<std::intptr_t>(toClient_.src.socket().native_handle()), 0);
    }

    Direction toTunnel_;
    Direction toClient_;
    // Made at the first end (its making can fail, which the constructor
    // must not).
    std::optional<asio::steady_timer> timer_;
    bool warm_;  // until the first answer byte
    bool unanswered_ = false;
    bool drainStarted_ = false;
    bool failing_ = false;
    bool finished_ = false;
    int refs_ = 0;
};

template <class Handler>
class Splice final : public SpliceState {
public:
    Splice(Conn& local, Conn& remote, std::string&& pending, bool warm, Handler&& handler) noexcept
        : SpliceState(local, remote, std::move(pending), warm), handler_(std::move(handler)) {}

private:
    void finish(SpliceEnd end) override { std::move(handler_)(end); }
    Handler handler_;
};

}  // namespace

void closeSpliced(Conn& tunnel, Conn& client, SpliceEnd end) {
    if (end != SpliceEnd::clean) {
        tunnel.abort();
        client.abort();
        return;
    }
    tunnel.close();
    client.close();
}

awaitable<SpliceEnd> copyTunnel(Conn& local, Conn& remote, std::string pending, bool warm) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(SpliceEnd)>(
        [&local, &remote, pending = std::move(pending), warm](auto handler) mutable {
            using State = Splice<decltype(handler)>;
            // Nothing here may throw: an exception from an initiation would
            // leave the event loop. Without its state the splice ends at
            // once, failed (the caller resets both), and the completion can
            // be invoked here, as the awaiting coroutine is suspended.
            void* memory = ::operator new(sizeof(State), std::nothrow);
            if (!memory) return std::move(handler)(SpliceEnd::failed);
            auto* splice = new (memory) State(local, remote, std::move(pending), warm, std::move(handler));
            splice->start();
        },
        asio::use_awaitable);
}

}  // namespace zel
