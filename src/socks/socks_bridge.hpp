// The second half of a SOCKS5 connection: an HTTP CONNECT through the tunnel
// for the requested target, the reply to the client, then the splice.
#pragma once

#include <string>

#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel {

// Serves `local` after an accepted request: replies with code 0 only after the
// upstream proxy answered 200, hands the client the bytes that came behind
// that answer, then splices. A refusal (code 1 when there is no tunnel or the
// request could not be sent, 2 when the proxy did not open the tunnel) is
// sent after the tunnel connection has been closed. Closes the tunnel
// connection it opened; `local` stays with the caller, which closes it
// afterwards.
awaitable<void> bridgeSOCKS(Conn& local, const std::string& target);

}  // namespace zel
