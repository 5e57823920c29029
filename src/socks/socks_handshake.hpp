// One admitted SOCKS5 connection, from the greeting to its end.
#pragma once

#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel {

// Serves `local` to its end: greeting and method selection, the request, then
// the CONNECT bridge. The whole handshake, the tunnel dial and the proxy's
// answer share one 15-second deadline. Closes `local` on every path.
awaitable<void> handleSOCKS(Conn local);

}  // namespace zel
