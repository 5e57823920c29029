// Every connection into the tunnel is dialled here and every stream through
// it is spliced here.
#pragma once

#include <array>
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
};

// Dials the upstream proxy from the adapter's address, pinned to the adapter,
// within 5 s from the call or until `cancel` fires (nullptr: never): the
// bound and the signal cover the whole dial, the adapter reading included.
awaitable<Result<TunnelConn>> tunnelDial(CancelSignal* cancel = nullptr);

// Joins `local` and `remote` in both directions (tunnel/splice.cpp).
// `pending` holds bytes already taken from `remote` that reach `local` before
// anything read from `remote`. The first direction to end shuts down its
// destination's sending side, and 5 s later both connections expire.
// Returns when both directions have ended; closes neither connection: the
// caller closes both at once, the tunnel connection first (the last
// direction to end leaves passing its end on to that close). Runs on the
// connections' executor, which both share.
awaitable<void> copyTunnel(Conn& local, Conn& remote, std::string pending = {});

}  // namespace zel
