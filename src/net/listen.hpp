// Loopback IPv4 listeners.
#pragma once

#include "core/failure.hpp"
#include "net/asio.hpp"

namespace zel {

// Listens on 127.0.0.1:port over tcp4 without sharing the port with any other
// listener; the listener runs on `executor`. A failure reads "listen tcp4 127.0.0.1:<port>: <step>: <system
// description>" and carries the system code (address in use included).
Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& executor, unsigned short port);

}  // namespace zel
