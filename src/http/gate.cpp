/*
 * Decides from host, origin and fetch metadata whether a request may reach a handler, and prepares
 * the refusal or the cross-origin echo.
 */
#include "http/gate.hpp"

#include "core/patterns.hpp"
#include "http/request.hpp"

namespace zel::web {

bool startedByPage(const http::request_header<>& request) {
    static constexpr std::string_view kFetchSite = "Sec-Fetch-Site";
    // Walks repeated fields too: "none" followed by "cross-site" still counts as a page.
    for (auto [field, end] = request.equal_range(kFetchSite); field != end; ++field) {
        if (field->value() != "none") return true;
    }
    return false;
}

bool gateAdmits(std::string_view host, std::string_view origin, bool byPage) {
    if (host != kControlHost) return false;
    // An origin decides alone: an extension's passes even when `byPage` is true.
    if (!origin.empty()) return matchExtensionOrigin(origin);
    return !byPage;
}

Admission admitRequest(http::response<http::string_body>& response,
                       const http::request_header<>& request) {
    Admission out;
    out.origin = requestOrigin(request);
    out.admitted = gateAdmits(requestHost(request), out.origin, startedByPage(request));
    if (!out.admitted) {
        response.result(http::status::forbidden);
        response.body().clear();
    }
    return out;
}

void echoOrigin(http::response<http::string_body>& response, std::string_view origin) {
    if (origin.empty()) return;
    // `set` replaces earlier values, so a previous Vary is overwritten.
    response.set(http::field::access_control_allow_origin, origin);
    response.set(http::field::vary, "Origin");
}

}  // namespace zel::web
