// Relay mode: the forwarder on 127.0.0.1:18734 and the process around it.
#pragma once

#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel {

inline constexpr unsigned short kRelayPort = 18734;

// The fixed answer for a client whose tunnel connection cannot be made.
inline constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Runs relay mode until standard input ends; ends the process itself on a
// busy relay port or another fatal failure.
void runRelay();

// Serves one admitted connection of the relay port to its end.
awaitable<void> relay(Conn local);

}  // namespace zel
