// What the control server writes of its own: the bytes of an answer on the
// wire, and the stock answers it gives where no handler answers (a request it
// cannot take, a path that names no route, a handler that failed).
#pragma once

#include <string>

#include <boost/beast/http.hpp>

namespace zel::control {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// Makes `res` the server's own answer with `status`: a plain-text body that
// names the status and its content type. The version and the other fields
// stay as they are. The bodies: "400 Bad Request", "404 page not found\n",
// "431 Request Header Fields Too Large", "500 Internal Server Error\n",
// "505 HTTP Version Not Supported"; any other status "<code> <reason>".
void stockAnswer(Response& res, http::status status);

// The bytes of `res` on the wire, with its Content-Length. The statuses that
// never carry a body (1xx, 204, 304) get neither a body nor a length, and an
// answer to HEAD (`headOnly`) keeps its length but not its body.
std::string serialize(Response& res, bool headOnly);

}  // namespace zel::control
