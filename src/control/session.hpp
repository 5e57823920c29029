// One client connection served from its accept to its close: read a
// request's head, run its handler, write the answer, and go on with the next
// request while the connection stays reusable.
#pragma once

#include <memory>

#include "control/router.hpp"
#include "net/asio.hpp"

namespace zel::control {

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace zel::control
