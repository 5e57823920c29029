// The SOCKS5 gateway on 127.0.0.1:18736.
#pragma once

#include <memory>

#include "net/asio.hpp"

namespace zel {

inline constexpr unsigned short kSocksPort = 18736;

// Listens on the SOCKS port and starts serving it in a task of its own on
// `executor` (the main strand); each connection gets a strand of `io`.
// Returns the listener, or nullptr when the port is unavailable (logged).
std::shared_ptr<tcp::acceptor> startSOCKS(const asio::any_io_executor& executor, asio::io_context& io);

}  // namespace zel
