// The "/domains" handler: lists the enabled names and applies edits.
#include <chrono>
#include <string_view>

#include "http/gate.hpp"
#include "domains/domain_edit.hpp"
#include "domains/domain_store.hpp"
#include "domains/store_thread.hpp"

namespace zel::domains {
namespace {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// Compares every byte whatever the first difference, so that the time taken
// does not tell how much of a guessed token was right.
bool sameSecret(std::string_view got, std::string_view want) {
    if (got.size() != want.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        diff |= static_cast<unsigned char>(got[i] ^ want[i]);
    }
    return diff == 0;
}

std::string_view firstField(const http::request_header<>& req, http::field name) {
    auto it = req.find(name);
    if (it == req.end()) return {};
    return {it->value().data(), it->value().size()};
}

void answerEmpty(Response& res, http::status status) {
    res.result(status);
    res.body().clear();
}

void answerListing(Response& res, const Rules& rules) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = formatListing(rules);
}

}  // namespace

awaitable<void> domainStore::ServeHTTP(web::Exchange& exchange) {
    const auto& req = exchange.request();
    Response& res = exchange.response();

    auto admission = web::admitRequest(res, req);
    if (!admission.admitted) co_return;
    web::echoOrigin(res, admission.origin);

    std::string_view method = req.method_string();
    if (!admission.origin.empty() && method == "OPTIONS") {
        res.set(http::field::access_control_allow_methods, "GET, POST");
        res.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
        answerEmpty(res, http::status::no_content);
        co_return;
    }

    if (!sameSecret(firstField(req, http::field::authorization), "Bearer " + token)) {
        answerEmpty(res, http::status::unauthorized);
        co_return;
    }
    res.set(http::field::cache_control, "no-store");

    // Held until this handler returns, on every path. A request that could
    // not get it before its answer's write deadline gives up: an edit applied
    // then would be stored and never answered.
    auto held = co_await mu.lock(exchange.answerDeadline());
    if (!held) {
        answerEmpty(res, http::status::service_unavailable);
        co_return;
    }

    if (method == "GET") {
        answerListing(res, *rules);
        co_return;
    }
    if (method != "POST") {
        answerEmpty(res, http::status::method_not_allowed);
        co_return;
    }

    auto body = co_await exchange.readBody(kEditBodyLimit);
    if (!body) {
        answerEmpty(res, http::status::bad_request);
        co_return;
    }
    auto edit = decodeDomainEdit(body.value());
    if (!edit) {
        answerEmpty(res, http::status::bad_request);
        co_return;
    }
    auto next = applyDomainEdit(*rules, edit.value());
    if (!next) {
        answerEmpty(res, http::status::bad_request);
        co_return;
    }
    if (countEnabled(next.value()) > kMaxEnabledNames) {
        answerEmpty(res, http::status::conflict);
        co_return;
    }
    // The body may have taken until the deadline too.
    if (std::chrono::steady_clock::now() >= exchange.answerDeadline()) {
        answerEmpty(res, http::status::service_unavailable);
        co_return;
    }
    // Stored before it is published, so that an answered edit is on disk
    // and a failed store leaves the list as it was. Writing and flushing the
    // file happen on the store's thread while this request keeps the lock, so
    // a slow disk holds up edits and listings, not every connection.
    // (Named first: GCC 12 destroys temporaries of a co_await expression twice.)
    std::function<MaybeFailure()> store = [this, data = formatDomainList(next.value())] { return save(path, data); };
    const MaybeFailure saved = co_await onStoreThread(std::move(store));
    if (saved) {
        answerEmpty(res, http::status::internal_server_error);
        co_return;
    }
    rules = std::make_shared<const Rules>(std::move(next.value()));
    answerListing(res, *rules);
}

}  // namespace zel::domains
