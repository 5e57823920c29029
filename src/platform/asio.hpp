// The Asio names used throughout. Relay mode runs one io_context on several
// threads, every task a coroutine on a strand (see net/io_threads.hpp). It
// lives in platform/, the bottom layer, so that every layer can include it
// without pointing up.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zel {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using error_code = boost::system::error_code;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace zel
