// Pure pieces of request handling: the request target, path cleaning, query
// decoding, and where a request names its host and origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace zel::web {

namespace http = boost::beast::http;

// A request target split into its parts.
struct Target {
    std::optional<std::string> authority;  // set for the absolute form only
    std::string path;                      // percent-decoded
    std::string rawQuery;                  // after the first '?', undecoded
};

// Parses an origin-form ("/p?q") or absolute-form ("http://host/p?q") target.
// Nothing for any other form or for a path with a bad percent escape.
std::optional<Target> parseTarget(std::string_view target);

// The clean form of a path: "." and ".." segments resolved, repeated slashes
// collapsed, rooted at "/", a trailing slash kept.
std::string cleanPath(std::string_view path);

// Percent-encodes what may not stand in a URL path as it is.
std::string escapePath(std::string_view path);

// "+" as a blank and %XX escapes decoded; nothing when an escape is bad.
std::optional<std::string> queryUnescape(std::string_view text);

// The first value of `name` in a raw query ("a=1&b=2"), both sides decoded.
// Pairs that fail to decode, or that hold a ';', are skipped.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// The host a request addresses: the authority of an absolute-form target,
// else the Host header.
std::string requestHost(const http::request_header<>& request);

// The value of the first Origin header; empty when there is none.
std::string requestOrigin(const http::request_header<>& request);

}  // namespace zel::web
