/*
 * Opens a tunnel through the proxy by writing one CONNECT request and leaving the answer to
 * readConnectAnswer; a failed write ends it there, before any read.
 */
#include "tunnel/upstream_connect.hpp"

namespace zel {

std::string connectRequest(std::string_view target) {
    std::string request;
    // The target goes in twice and the fixed text takes 29 bytes, so 32 spare the appends a
    // reallocation.
    request.reserve(2 * target.size() + 32);
    request.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n\r\n");
    return request;
}

awaitable<ConnectAnswer> upstreamConnect(Conn& remote, std::string_view target, std::size_t limit) {
    if (co_await remote.writeAll(connectRequest(target))) {
        ConnectAnswer failed;
        failed.sent = false;
        co_return failed;
    }
    co_return co_await readConnectAnswer(remote, limit);
}

}  // namespace zel
