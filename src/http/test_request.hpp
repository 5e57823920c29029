// Building request heads for the tests of the HTTP pieces and their users.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

namespace zel::web::testkit {

namespace http = boost::beast::http;

using Fields = std::vector<std::pair<std::string, std::string>>;

// An HTTP/1.1 request head with `target` and the fields in order.
inline http::request_header<> makeRequest(std::string target, Fields fields,
                                          http::verb method = http::verb::get) {
    http::request_header<> req;
    req.method(method);
    req.target(target);
    req.version(11);
    for (auto& [name, value] : fields) req.insert(name, value);
    return req;
}

}  // namespace zel::web::testkit
