// Start-up of the control API on 127.0.0.1:18735: the server with "/health",
// and "/domains" when the domain store opens. The one place where the control
// server and the domain store meet.
#pragma once

#include "net/asio.hpp"

namespace zel {

inline constexpr unsigned short kControlPort = 18735;

// Binds the control port and starts serving it; false when it is unavailable.
bool startHealthCheck(const asio::any_io_executor& executor);

}  // namespace zel
