// The read-ahead: while a handler runs, a task of its own reads what the
// client sends. Its pending read is what notices the client leaving; bytes
// that arrive are kept in the connection's buffer for the body or the next
// request.
//
// Two tasks take turns with the connection on its executor:
//
//   session task                          read-ahead task (watchPeer)
//   ------------                          ---------------------------
//   startWatching ------- spawns ------>  reads into the buffer while fewer
//   the handler runs                      than 64 KiB wait there; a failed
//     (readBody: stopWatching, reads      read (end of stream, reset, the
//     the body, startWatching again)      write deadline) fires the
//   the handler ends                      handler's signal
//   stopWatching: stopWatch = true,
//     cancels the pending read ------->   ends
//     waits on watchDone <-------------   its end, however it comes (also
//   writes the answer                     by an exception): watching =
//                                         false, watchDone woken
//
// The session waits for that end before it touches the socket or the buffer
// again, so only one task reads at a time.
#pragma once

#include <memory>

#include "control/connection.hpp"
#include "net/asio.hpp"

namespace zel::control {

// Starts the read-ahead unless one is running.
void startWatching(const std::shared_ptr<Connection>& c);

// Ends the read-ahead and waits until it has let go of the socket.
awaitable<void> stopWatching(Connection& c);

// Tests only: when set, the read-ahead calls it before each of its reads, and
// a test makes it throw to show that such an end also frees the session.
// Set and cleared only while no connection is served.
inline void (*readAheadTestFault)() = nullptr;

}  // namespace zel::control
