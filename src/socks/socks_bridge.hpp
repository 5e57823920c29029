// The second half of a SOCKS5 connection: an HTTP CONNECT through the tunnel
// for the requested target, the reply to the client, then the splice.
#pragma once

#include <string>

#include "net/asio.hpp"
#include "net/conn.hpp"

namespace zel {

// The request sent to the upstream proxy for `target` ("host:443").
std::string connectRequest(const std::string& target);

// Serves `local` after an accepted request: replies with code 0 only after the
// upstream proxy answered 200, hands the client the bytes that came behind
// that answer, then splices. Closes the tunnel connection it opened; `local`
// stays with the caller, which closes it afterwards.
awaitable<void> bridgeSOCKS(Conn& local, const std::string& target);

}  // namespace zel
