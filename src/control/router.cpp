/*
 * Turns a request target into a handler call. The target is parsed, redirected if its path is not
 * clean, and then looked up.
 */
#include "control/router.hpp"

#include <utility>

#include "control/answer.hpp"
#include "http/request.hpp"

namespace zel::control {

// Adding a path a second time replaces its earlier handler.
void Router::add(std::string path, web::Handler handler) { routes_[std::move(path)] = std::move(handler); }

awaitable<void> Router::dispatch(web::Exchange& exchange) const {
    auto& res = exchange.response();
    const auto target = web::parseTarget(exchange.request().target());
    if (!target) {
        stockAnswer(res, http::status::bad_request);
        co_return;
    }
    const std::string clean = web::cleanPath(target->path);
    if (clean != target->path) {
        // The parsed path is decoded, so it is escaped again for the header; the query is still
        // raw and goes back unchanged.
        std::string location = web::escapePath(clean);
        if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
        res.result(http::status::temporary_redirect);
        res.set(http::field::location, location);
        co_return;
    }
    if (const auto route = routes_.find(clean); route != routes_.end()) {
        co_await route->second(exchange);
        co_return;
    }
    stockAnswer(res, http::status::not_found);
}

}  // namespace zel::control
