/*
 * Fills a response with a fixed plain-text answer for a status, and turns a response into the
 * bytes to send. serialize changes the response it is given: it first sets or removes the length
 * fields to fit the status, then writes the head, and appends the body last, so the head can't
 * disagree with what follows it.
 */
#include "control/answer.hpp"

#include <sstream>
#include <string_view>
#include <utility>

namespace zel::control {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string stockBody(http::status status) {
    switch (status) {
    case http::status::bad_request:
        return "400 Bad Request";
    case http::status::not_found:
        return "404 page not found\n";
    case http::status::request_header_fields_too_large:
        return "431 Request Header Fields Too Large";
    case http::status::internal_server_error:
        return "500 Internal Server Error\n";
    case http::status::http_version_not_supported:
        return "505 HTTP Version Not Supported";
    default:
        return std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
    }
}

}  // namespace

void stockAnswer(Response& res, http::status status) {
    res.result(status);
    res.set(http::field::content_type, kTextPlain);
    res.body() = stockBody(status);
}

std::string serialize(Response& res, bool headOnly) {
    const unsigned status = res.result_int();
    const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    // A body that a handler left on a 204, say "abc", is dropped here; sent after such a head, it
    // would be read as the start of the next answer.
    if (bodiless) {
        res.erase(http::field::content_length);
        res.erase(http::field::transfer_encoding);
        res.body().clear();
    } else {
        res.content_length(res.body().size());
    }
    std::ostringstream head;
    head << res.base();
    std::string out = std::move(head).str();
    if (!bodiless && !headOnly) out += res.body();
    return out;
}

}  // namespace zel::control
