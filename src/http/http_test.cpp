/*
 * Table-driven checks of the request gate and of the target, path and query helpers. The gate
 * tests first call gateAdmits directly for the host and origin rule, then send whole requests
 * through admitRequest, which also covers how host, origin and fetch metadata are read from the
 * fields. The target tests pass plain strings to parseTarget, cleanPath, escapePath and
 * firstQueryValue. The tables print the input or the case name with a mismatch, so that the
 * failing row can be found.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/gate.hpp"
#include "http/request.hpp"
#include "http/test_request.hpp"

namespace zel::web {
namespace {

using Response = http::response<http::string_body>;
using testkit::Fields;
using testkit::makeRequest;

// A Chrome extension ID has 32 letters from a to p, so this is a well-formed origin at the low end
// of the alphabet.
const std::string kExt = "chrome-extension://" + std::string(32, 'a');

// ---------------------------------------------------------------- the gate

TEST(Gate, HostAndOriginTable) {
    struct Case {
        std::string host, origin;
        bool admitted;
    };
    // The letter p is the last one allowed; the row whose ID ends in q goes one step past it, and
    // the rows with 31 and 33 letters lie on either side of the right length.
    const std::string p32(32, 'p');
    // The host is compared as a whole string without any normalization, so another name for
    // loopback, a missing port, an extra dot or a trailing blank is enough for a refusal. A valid
    // extension origin does not make up for a wrong host.
    const Case cases[] = {
        {"127.0.0.1:18735", "", true},
        {"127.0.0.1:18735", kExt, true},
        {"127.0.0.1:18735", "chrome-extension://" + p32, true},
        {"127.0.0.1:18735", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
        {"localhost:18735", "", false},
        {"127.0.0.1", "", false},
        {"127.0.0.1:18734", "", false},
        {"[::1]:18735", "", false},
        {"127.0.0.1.:18735", "", false},
        {"127.0.0.1:18735.", "", false},
        {"127.0.0.1:18735 ", "", false},
        {"", "", false},
        {"localhost:18735", kExt, false},
        {"127.0.0.1:18735", "null", false},
        {"127.0.0.1:18735", "http://127.0.0.1:8080", false},
        {"127.0.0.1:18735", "chrome-extension://" + std::string(31, 'a'), false},
        {"127.0.0.1:18735", "chrome-extension://" + std::string(33, 'a'), false},
        {"127.0.0.1:18735", "chrome-extension://" + std::string(31, 'a') + "q", false},
        {"127.0.0.1:18735", "chrome-extension://" + std::string(31, 'a') + "A", false},
        {"127.0.0.1:18735", "CHROME-EXTENSION://" + std::string(32, 'a'), false},
        {"127.0.0.1:18735", kExt + "/", false},
        {"127.0.0.1:18735", kExt + "\n", false},
        {"127.0.0.1:18735", kExt + ":443", false},
        {"127.0.0.1:18735", "moz-extension://" + std::string(32, 'a'), false},
    };
    // `byPage` stays false here, so a request without an origin depends on its host alone;
    // FetchMetadataTable covers the page rule.
    for (const auto& c : cases)
        EXPECT_EQ(gateAdmits(c.host, c.origin, false), c.admitted) << "host=" << c.host << " origin=" << c.origin;
}

TEST(Gate, WhereHostAndOriginComeFrom) {
    struct Case {
        const char* name;
        http::request_header<> req;
        bool admitted;
        std::string origin;
    };
    const Case cases[] = {
        {"host header", makeRequest("/health", {{"Host", "127.0.0.1:18735"}}), true, ""},
        {"absolute target wins over a wrong Host",
         makeRequest("http://127.0.0.1:18735/health", {{"Host", "evil.test"}}), true, ""},
        {"absolute target with another authority",
         makeRequest("http://localhost:18735/health", {{"Host", "127.0.0.1:18735"}}), false, ""},
        {"absolute target with an empty authority",
         makeRequest("http:///health", {{"Host", "127.0.0.1:18735"}}), false, ""},
        {"empty Origin counts as absent", makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", ""}}),
         true, ""},
        {"first Origin decides",
         makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", kExt}, {"Origin", "null"}}), true, kExt},
        {"first Origin refused",
         makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", "null"}, {"Origin", kExt}}), false,
         "null"},
    };
    for (const auto& c : cases) {
        Response res;
        // Starting from 200 shows that a 403 afterwards was set by admitRequest.
        res.result(http::status::ok);
        const Admission a = admitRequest(res, c.req);
        EXPECT_EQ(a.admitted, c.admitted) << c.name;
        // The origin is reported for refused requests as well, as in the row that expects "null".
        EXPECT_EQ(a.origin, c.origin) << c.name;
        if (!c.admitted) {
            EXPECT_EQ(res.result(), http::status::forbidden) << c.name;
            EXPECT_TRUE(res.body().empty()) << c.name;
        }
    }
}

// What browsers and other programs send, and what the gate makes of it. A
// page's requests without an Origin (image, iframe, no-cors fetch, a
// navigation) carry Sec-Fetch-Site same-site or cross-site; the extension's
// own requests with host permission carry "none"; curl and supervisors send
// no Sec-Fetch-* field at all.
TEST(Gate, FetchMetadataTable) {
    struct Case {
        const char* name;
        Fields fields;
        bool admitted;
    };
    const std::string host = "127.0.0.1:18735";
    // The origin is looked at before the fetch metadata. With kExt, "cross-site" is admitted;
    // without an Origin, or with an empty one, the same value is refused. The value must equal
    // "none" exactly, so "None" and an empty value count as a page, while a missing Sec-Fetch-Site
    // does not, whatever other Sec-Fetch fields are there.
    const Case cases[] = {
        {"no fetch metadata (curl)", {{"Host", host}}, true},
        {"extension GET with host permission", {{"Host", host}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "cors"}},
         true},
        {"extension POST with host permission",
         {{"Host", host}, {"Origin", kExt}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "cors"}}, true},
        {"extension without host permission, cors",
         {{"Host", host}, {"Origin", kExt}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, true},
        {"loopback page: image",
         {{"Host", host}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}},
         false},
        {"private page: no-cors fetch",
         {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "empty"}},
         false},
        {"page iframe", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                          {"Sec-Fetch-Dest", "iframe"}},
         false},
        {"top-level navigation from a public page",
         {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-User", "?1"}},
         false},
        {"same-origin request", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, false},
        {"empty Origin does not excuse a page", {{"Host", host}, {"Origin", ""}, {"Sec-Fetch-Site", "same-site"}},
         false},
        {"page POST with its own origin", {{"Host", host}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}},
         false},
        {"opaque origin", {{"Host", host}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, false},
        {"typed URL (user navigation)", {{"Host", host}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
         true},
        {"other fetch fields without Sec-Fetch-Site", {{"Host", host}, {"Sec-Fetch-Mode", "no-cors"}}, true},
        {"value compared exactly", {{"Host", host}, {"Sec-Fetch-Site", "None"}}, false},
        {"empty value", {{"Host", host}, {"Sec-Fetch-Site", ""}}, false},
        {"any second value other than none",
         {{"Host", host}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, false},
        {"field name in another letter case", {{"Host", host}, {"sec-fetch-site", "same-site"}}, false},
        {"wrong host stays refused", {{"Host", "localhost:18735"}, {"Sec-Fetch-Site", "none"}}, false},
    };
    for (const auto& c : cases) {
        Response res;
        res.result(http::status::ok);
        const Admission a = admitRequest(res, makeRequest("/health", c.fields));
        EXPECT_EQ(a.admitted, c.admitted) << c.name;
        if (!c.admitted) {
            EXPECT_EQ(res.result(), http::status::forbidden) << c.name;
            // A refusal must not carry this header, since it would let the calling page read the
            // answer.
            EXPECT_EQ(res.find(http::field::access_control_allow_origin), res.end()) << c.name;
        }
    }
}

TEST(Gate, EchoOriginOnlyForAnOrigin) {
    Response res;
    echoOrigin(res, "");
    EXPECT_EQ(res.find(http::field::access_control_allow_origin), res.end());
    EXPECT_EQ(res.find(http::field::vary), res.end());

    // The earlier Vary value shows that echoOrigin replaces rather than appends: one field remains
    // and it reads "Origin".
    res.set(http::field::vary, "Accept");
    echoOrigin(res, kExt);
    EXPECT_EQ(res[http::field::access_control_allow_origin], kExt);
    EXPECT_EQ(res[http::field::vary], "Origin");
    EXPECT_EQ(res.count(http::field::vary), 1u);
}

// ------------------------------------------------------- targets and paths

TEST(Target, Forms) {
    struct Case {
        std::string target;
        bool ok;
        // Empty optional means the target had no authority part, which differs from an authority
        // that is present but empty.
        std::optional<std::string> authority;
        std::string path, query;
    };
    const Case cases[] = {
        {"/health", true, std::nullopt, "/health", ""},
        {"/health?extension-version=1", true, std::nullopt, "/health", "extension-version=1"},
        {"/%68ealth", true, std::nullopt, "/health", ""},
        {"/a%2Fb?x", true, std::nullopt, "/a/b", "x"},
        {"/a+b", true, std::nullopt, "/a+b", ""},
        {"/bad%zz", false, std::nullopt, "", ""},
        {"/bad%4", false, std::nullopt, "", ""},
        {"http://127.0.0.1:18735/health?a=b", true, "127.0.0.1:18735", "/health", "a=b"},
        {"HTTP://127.0.0.1:18735", true, "127.0.0.1:18735", "", ""},
        {"http://127.0.0.1:18735?q", true, "127.0.0.1:18735", "", "q"},
        {"http://user@127.0.0.1:18735/x", true, "127.0.0.1:18735", "/x", ""},
        {"*", false, std::nullopt, "", ""},
        {"127.0.0.1:18735", false, std::nullopt, "", ""},
        {"health", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const auto t = parseTarget(c.target);
        // ASSERT rather than EXPECT: a mismatch ends the test before `t` could be dereferenced
        // while empty.
        ASSERT_EQ(t.has_value(), c.ok) << c.target;
        if (!t) continue;
        EXPECT_EQ(t->authority, c.authority) << c.target;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->rawQuery, c.query) << c.target;
    }
}

TEST(Target, CleanPath) {
    // A trailing slash survives, but a trailing "/." does not leave one. Going up from the root
    // stays at the root, and "..." is an ordinary name.
    const std::pair<std::string, std::string> cases[] = {
        {"/health", "/health"},     {"/", "/"},
        {"", "/"},                  {"//health", "/health"},
        {"/health//", "/health/"},  {"/./health", "/health"},
        {"/x/../health", "/health"}, {"/../health", "/health"},
        {"/health/.", "/health"},   {"/health/", "/health/"},
        {"/a/b/../../..", "/"},     {"/a/./b/", "/a/b/"},
        {"/a/b/..", "/a"},          {"/...", "/..."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Target, EscapePathKeepsPathCharacters) {
    EXPECT_EQ(escapePath("/health"), "/health");
    // The blank, the question mark, the hash and the percent sign are escaped, because left plain
    // they would end the path or read as an escape.
    EXPECT_EQ(escapePath("/a b?#%"), "/a%20b%3F%23%25");
    // The two UTF-8 bytes of one letter are escaped separately; both have the high bit set, which
    // would go wrong with a signed char as table index.
    EXPECT_EQ(escapePath("/\xC3\xA9"), "/%C3%A9");
}

TEST(Target, FirstQueryValue) {
    struct Case {
        std::string query;
        // Empty optional means no usable pair with that name; an empty string means the name is
        // there without a value.
        std::optional<std::string> value;
    };
    // Pairs with a broken escape or a semicolon are skipped, and the search goes on:
    // "extension-version=1;x=2&extension-version=3" gives "3". Names are decoded before they are
    // compared, so "extension%2Dversion" matches, but letter case counts.
    const Case cases[] = {
        {"extension-version=1", "1"},
        {"extension-version=1&extension-version=2", "1"},
        {"extension-version=2&extension-version=1", "2"},
        {"extension-version=01", "01"},
        {"extension-version=true", "true"},
        {"extension-version=", ""},
        {"extension-version", ""},
        {"", std::nullopt},
        {"other=1", std::nullopt},
        {"a=b&extension-version=%31", "1"},
        {"extension%2Dversion=1", "1"},
        {"extension-version=1+", "1 "},
        {"extension-version=%zz&extension-version=1", "1"},
        {"extension-version=1;x=2&extension-version=3", "3"},
        {"&&extension-version=1", "1"},
        {"Extension-Version=1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(firstQueryValue(c.query, "extension-version"), c.value) << c.query;
}

}  // namespace
}  // namespace zel::web
