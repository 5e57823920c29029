// The request gate that both control API handlers apply first: the Host must
// name the control port by its address, and a request must come from the
// extension or from a program outside the browser, never from a web page.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace zel::web {

namespace http = boost::beast::http;

inline constexpr std::string_view kControlHost = "127.0.0.1:18735";

// Whether a browser says that a web page started the request: it carries a
// "Sec-Fetch-Site" field whose value is anything but "none". Browsers send
// "none" only for what the user or an extension with host permission asked
// for; pages can set neither this field nor "Origin". Programs outside a
// browser send no such field.
bool startedByPage(const http::request_header<>& request);

// The gate's rule, in this order: the host must be exactly the control port's
// address; an origin, when there is one, must be an extension's; and a
// request without one must not have been started by a web page. Pages on
// loopback or private addresses reach the port with GETs that carry no Origin
// (images, iframes, no-cors fetches, navigations), and could otherwise start
// tunnel probes and keep the probe slot busy.
bool gateAdmits(std::string_view host, std::string_view origin, bool byPage);

struct Admission {
    std::string origin;  // empty when the request carries none
    bool admitted = false;
};

// The request gate: gateAdmits on the request. When it refuses, `response` is already the 403 answer
// (empty body, no cross-origin headers) and the handler stops.
Admission admitRequest(http::response<http::string_body>& response,
                       const http::request_header<>& request);

// Adds the cross-origin echo for a non-empty admitted origin.
void echoOrigin(http::response<http::string_body>& response, std::string_view origin);

}  // namespace zel::web
