#include "net/listen.hpp"

#include <string>

#include "platform/platform.hpp"

namespace zel {

Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& executor, unsigned short port) {
    const std::string where = "listen tcp4 127.0.0.1:" + std::to_string(port);
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) return Failure::fromCode(where + ": socket", ec);
    if (platform::listenerReusesAddress()) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return Failure::fromCode(where + ": setsockopt", ec);
    }
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return Failure::fromCode(where + ": bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Failure::fromCode(where + ": listen", ec);
    return acceptor;
}

}  // namespace zel
