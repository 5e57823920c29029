// The control API's routes: which handler answers a request, by its exact,
// decoded path.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "http/exchange.hpp"
#include "net/asio.hpp"

namespace zel::control {

// Routes by the exact, decoded request path. A path that names no route gets
// 404 "404 page not found"; a path that is not in clean form gets a 307 to its
// clean form, query kept. Targets of any other form get 400.
class Router {
public:
    void add(std::string path, web::Handler handler);
    awaitable<void> dispatch(web::Exchange& exchange) const;

private:
    std::map<std::string, web::Handler, std::less<>> routes_;
};

}  // namespace zel::control
