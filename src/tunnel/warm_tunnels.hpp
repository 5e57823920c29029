// Tunnel connections dialled ahead of the clients that take them.
//
// On a link with a real round trip, a new tunnel connection first waits a
// whole round trip for its TCP handshake with the proxy. A client that takes
// a connection dialled ahead sends its first bytes at once and saves that
// round trip.
//
//   a client connection takes one ──▶ ready? open and quiet (one peek, no wait),
//        │                            dialled since the last change report
//        │                              ├─ yes: spliced at once
//        │                              └─ no: closed; the next, or a fresh dial
//        └─▶ demand: the takes of the last 2 s set how many are kept ready
//            (1 to 8); the shortfall is dialled as any tunnel connection is,
//            each on a serial executor of its own; and only where the recent
//            dials' handshakes took 1 ms or more: on a link without a real
//            round trip a warm connection saves nothing and costs calls
//
//   closed unused: 10 s after the last take (an idle relay holds none, and
//   has no timer left), at 60 s of age (the proxy ends a connection that
//   sends no request after 5 minutes), when its origin goes (the tunnel
//   watch), and when descriptors run short (the clients come first)
//
// A warm connection may be dead without a word from its far side. Until its
// first answer byte, bytes it sends stay unacknowledged for at most 4 s
// before it fails: the client then gets what a failed dial gives, within the
// dial's 5 s. Where the platform cannot bound that (Wine), there is no pool
// and every connection is dialled afresh.
//
// On several I/O threads a connection's sockets all belong to its serial
// executor, so a warm connection goes only to a client accepted on the
// executor it was dialled on: the accept loop takes the executors of ready
// warm connections first (warmTunnelHooks).
#pragma once

#include "core/failure.hpp"
#include "net/accept_loop.hpp"
#include "net/io_threads.hpp"
#include "tunnel/tunnel.hpp"

namespace zel {

// Starts the pool (once per process, in relay mode). Without it, takeTunnel
// only dials.
void startWarmTunnels(IoThreads& threads);

// A tunnel connection for a client connection: a warm one (`warm` set) when
// one is ready on the caller's executor, else a fresh tunnelDial. (Its own
// frame, gone once it returns, keeps the caller's frame, which lives as long
// as the splice, as small as with a plain dial.)
awaitable<Result<TunnelConn>> takeTunnel();

// What the accept loops of the relay and SOCKS ports do for the pool: give
// new connections the executors of warm connections, and make the pool give
// way when descriptors run short.
AcceptHooks warmTunnelHooks(IoThreads& threads);

}  // namespace zel
