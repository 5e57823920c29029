#include "control/control.hpp"

namespace zel {

// The control server is not built yet: the control port stays closed.
bool startHealthCheck(asio::io_context&) { return false; }

}  // namespace zel
