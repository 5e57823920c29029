// The SOCKS5 gateway on 127.0.0.1:18736.
#pragma once

#include <memory>

#include "net/asio.hpp"
#include "net/io_threads.hpp"

namespace zel {

inline constexpr unsigned short kSocksPort = 18736;

// Listens on the SOCKS port and starts serving it in a task of its own on
// `executor` (the main one); each connection gets a serial executor of its
// own of `threads`.
// Returns the listener, or nullptr when the port is unavailable (logged).
std::shared_ptr<tcp::acceptor> startSOCKS(const asio::any_io_executor& executor, IoThreads& threads);

}  // namespace zel
