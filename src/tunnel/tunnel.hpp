// Every connection into the tunnel is dialled here and every stream through
// it is spliced here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "net/conn.hpp"
#include "tunnel/tunnel_watch.hpp"

namespace zel {

// "WireGuard adapter or address unavailable": returned unchanged, so callers
// can recognise it with Failure::is.
extern const Failure errWireGuardAdapter;

inline constexpr const char* kAdapterName = "zel-family";
inline constexpr const char* kUpstreamHost = "10.173.45.1";
inline constexpr unsigned short kUpstreamPort = 3128;

// True exactly for 10.173.45.2 .. 10.173.45.254 (IPv4-mapped forms included).
bool familyAddress(std::span<const std::uint8_t> ip);

// A tunnel connection and its watch, which ends nothing until the caller
// says what it closes (TunnelWatch::closes).
struct TunnelConn {
    Conn conn;
    TunnelWatch watch;
    // Dialled ahead (tunnel/warm_tunnels.hpp): until its first answer byte,
    // bytes it sends may stay unacknowledged only briefly.
    bool warm = false;
};

// Dials the upstream proxy from the adapter's address, pinned to the adapter,
// within 5 s from the call or until `cancel` fires (nullptr: never): the
// bound and the signal cover the whole dial, the adapter reading included.
// `handshake` (if given) gets how long the TCP handshake took: about one
// round trip to the proxy.
awaitable<Result<TunnelConn>> tunnelDial(CancelSignal* cancel = nullptr,
                                         std::chrono::steady_clock::duration* handshake = nullptr);

// How a splice ended: `clean` when both directions ended by their source's
// end of stream, `failed` when either stopped any other way (a reset or
// another failed read or write, the drain's cut, the watch's close, a failed
// allocation). `unanswered` only for a warm tunnel connection: it stopped,
// by its end or a failure, before a byte came from it, so that the client
// can be given the answer of a failed dial instead.
enum class SpliceEnd { clean, failed, unanswered };

// Joins `local` and `remote` in both directions (tunnel/splice.cpp).
// `pending` holds bytes already taken from `remote` that reach `local` before
// anything read from `remote`. A direction whose source ends its stream
// shuts down its destination's sending side; a direction that fails stops
// the other one as soon as the other has written what it had read. From
// the first direction's end, both connections expire 5 s later, whatever
// still flows. Returns when both directions have stopped; closes neither
// connection: the caller closes both at once with closeSpliced (the last
// direction to end leaves passing its end on to that close). Runs on the
// connections' executor, which both share. With `warm` (a warm `remote`
// and no `pending`), the first bytes from `remote` lift its bound on
// unacknowledged bytes, and a `remote` that stops before it sent any ends
// the splice `unanswered`, with nothing passed on to `local`.
awaitable<SpliceEnd> copyTunnel(Conn& local, Conn& remote, std::string pending = {}, bool warm = false);

// Closes both connections of a splice that has returned, the tunnel
// connection first: in order after a clean end, and with a reset (an
// abortive close) after a failed one, so that a peer never takes a cut
// stream for a whole one (an `unanswered` end counts as failed).
void closeSpliced(Conn& tunnel, Conn& client, SpliceEnd end);

}  // namespace zel
