// Sockets for the tunnel tests.
#pragma once

#include <utility>

#include "net/asio.hpp"

namespace zel {

// Two connected loopback sockets on `io`.
inline std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {std::move(a), std::move(b)};
}

}  // namespace zel
