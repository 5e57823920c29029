// The accept loop of a connection port; the relay port and the SOCKS port
// share it, and with it one policy:
//   - a connection that finds every slot taken is closed at once, without a
//     byte either way;
//   - running out of descriptors or buffers is a condition of the moment, not
//     a broken listener: accepting pauses briefly and goes on, and each such
//     episode (until a second passes without a shortage) writes one log line;
//   - a closed listener ends the loop with no error; any other failed accept
//     ends it with that failure, for the caller to handle.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/failure.hpp"
#include "core/slots.hpp"
#include "net/asio.hpp"
#include "net/conn.hpp"
#include "net/io_threads.hpp"

namespace zel {

// Serves one admitted connection to its end; the slot is held until the
// returned task has ended, on every path.
using ServeConnection = std::function<awaitable<void>(Conn)>;

// How long accepting pauses when descriptors or buffers have run out.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// What a port's own needs add to the loop; each one is optional.
struct AcceptHooks {
    // The serial executor of the next connection (by default a new one of
    // the loop's threads), asked for before each accept, on the listener's
    // executor.
    std::function<asio::any_io_executor()> executor;
    // Runs on the listener's executor when an accept finds descriptors or
    // buffers short.
    std::function<void()> shortage;
};

// Accepts on `listener` until it is closed or fails. Each admitted connection
// is served by a task of its own on a serial executor of its own of
// `threads`, with small writes sent at once. `where` names the
// listener in failures ("accept tcp4 127.0.0.1:18734").
awaitable<MaybeFailure> acceptConnections(tcp::acceptor& listener, IoThreads& threads,
                                          std::shared_ptr<SlotChannel> slots, ServeConnection serve,
                                          std::string where, AcceptHooks hooks = {});

// Whether an accept failure is a shortage of descriptors or buffers.
bool acceptShortage(const error_code& ec);

// The completion of a connection task. One that ends by an exception has
// already closed its sockets, and returned its slot where it holds one, while
// its frame unwound.
// Single connections are never logged, so nothing more is done: the exception
// ends that task only, never the accept loop or the process.
void connectionEnded(std::exception_ptr);

}  // namespace zel
