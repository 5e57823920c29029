// The SOCKS5 gateway on 127.0.0.1:18736.
#pragma once

#include <memory>

#include "net/asio.hpp"
#include "net/io_workers.hpp"

namespace zel {

inline constexpr unsigned short kSocksPort = 18736;

// Listens on the SOCKS port and starts serving it in a task of its own on
// `io`; the connections are served on `workers`. Returns the listener, or
// nullptr when the port is unavailable (logged).
std::shared_ptr<tcp::acceptor> startSOCKS(asio::io_context& io, IoWorkers& workers);

}  // namespace zel
