// The "/domains" handler: lists the enabled names and applies edits.
#include <string_view>

#include "control/request.hpp"
#include "domains/domain_edit.hpp"
#include "domains/domain_store.hpp"
#include "domains/save_file.hpp"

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

awaitable<void> domainStore::ServeHTTP(control::Exchange& exchange) {
    const auto& req = exchange.request();
    Response& res = exchange.response();

    auto admission = control::admitRequest(res, req);
    if (!admission.admitted) co_return;
    control::echoOrigin(res, admission.origin);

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

    // Held until this handler returns, on every path.
    auto held = co_await mu.lock();
    if (!held) {
        // The wait was cancelled: the request is being abandoned.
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
    // Stored before it is published, so that an answered edit is on disk
    // and a failed store leaves the list as it was.
    if (saveFile(path, formatDomainList(next.value()))) {
        answerEmpty(res, http::status::internal_server_error);
        co_return;
    }
    rules = std::make_shared<const Rules>(std::move(next.value()));
    answerListing(res, *rules);
}

}  // namespace zel::domains
