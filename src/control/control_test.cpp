#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/health.hpp"
#include "control/request.hpp"
#include "control/server.hpp"
#include "tunnel/tunnel.hpp"

namespace zel::control {
namespace {

using Response = http::response<http::string_body>;

const std::string kExt = "chrome-extension://" + std::string(32, 'a');

http::request_header<> makeRequest(std::string target, std::vector<std::pair<std::string, std::string>> fields,
                                   http::verb method = http::verb::get) {
    http::request_header<> req;
    req.method(method);
    req.target(target);
    req.version(11);
    for (auto& [name, value] : fields) req.insert(name, value);
    return req;
}

// ---------------------------------------------------------------- the gate

TEST(Gate, HostAndOriginTable) {
    struct Case {
        std::string host, origin;
        bool admitted;
    };
    const std::string p32(32, 'p');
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
    for (const auto& c : cases)
        EXPECT_EQ(gateAdmits(c.host, c.origin), c.admitted) << "host=" << c.host << " origin=" << c.origin;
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
        res.result(http::status::ok);
        const Admission a = admitRequest(res, c.req);
        EXPECT_EQ(a.admitted, c.admitted) << c.name;
        EXPECT_EQ(a.origin, c.origin) << c.name;
        if (!c.admitted) {
            EXPECT_EQ(res.result(), http::status::forbidden) << c.name;
            EXPECT_TRUE(res.body().empty()) << c.name;
        }
    }
}

TEST(Gate, EchoOriginOnlyForAnOrigin) {
    Response res;
    echoOrigin(res, "");
    EXPECT_EQ(res.find(http::field::access_control_allow_origin), res.end());
    EXPECT_EQ(res.find(http::field::vary), res.end());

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
        ASSERT_EQ(t.has_value(), c.ok) << c.target;
        if (!t) continue;
        EXPECT_EQ(t->authority, c.authority) << c.target;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->rawQuery, c.query) << c.target;
    }
}

TEST(Target, CleanPath) {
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
    EXPECT_EQ(escapePath("/a b?#%"), "/a%20b%3F%23%25");
    EXPECT_EQ(escapePath("/\xC3\xA9"), "/%C3%A9");
}

TEST(Target, FirstQueryValue) {
    struct Case {
        std::string query;
        std::optional<std::string> value;
    };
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

// -------------------------------------------------------------- manifests

TEST(Manifest, Version) {
    struct Case {
        std::string text;
        std::optional<std::string> version;  // nothing: a failure
    };
    const Case cases[] = {
        {R"({"manifest_version":3,"version":"1.2.3"})", "1.2.3"},
        {R"({"VERSION":"2.0"})", "2.0"},
        {R"({"Version":"2.0"})", "2.0"},
        {"{\"ver\xC5\xBFion\":\"4\"}", "4"},
        {R"({"name":"x"})", ""},
        {R"({"version":null})", ""},
        {R"({"version":"1","Version":"2"})", "2"},
        {R"({"version":"1","version":null})", "1"},
        {R"({"version":" 1.0\n"})", " 1.0\n"},
        {" \n{\"version\":\"5\"}\n ", "5"},
        {"null", ""},
        {R"({"version":1})", std::nullopt},
        {R"({"version":["1"]})", std::nullopt},
        {R"({"version":"1"} x)", std::nullopt},
        {R"({"version":"1")", std::nullopt},
        {R"(["version"])", std::nullopt},
        {"", std::nullopt},
        {"\xEF\xBB\xBF{\"version\":\"1\"}", std::nullopt},
        {R"({"versions":"1","xversion":"2"})", ""},
    };
    for (const auto& c : cases) {
        const auto got = parseManifestVersion(c.text);
        ASSERT_EQ(got.ok(), c.version.has_value()) << c.text;
        if (got) EXPECT_EQ(got.value(), *c.version) << c.text;
    }
}

// ------------------------------------------------ handlers on a fake exchange

class FakeExchange : public Exchange {
public:
    explicit FakeExchange(http::request_header<> req) : req_(std::move(req)) {}
    const http::request_header<>& request() const override { return req_; }
    awaitable<Result<std::string>> readBody(std::size_t) override { co_return std::string(); }
    Response& response() override { return res_; }
    CancelSignal& cancelled() override { return cancel_; }

private:
    http::request_header<> req_;
    Response res_;
    CancelSignal cancel_;
};

template <class F>
void runTask(F task) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await task();
        done = true;
    }, asio::detached);
    io.run();
    ASSERT_TRUE(done);
}

TEST(RouterDefaults, NotFoundRedirectAndRoute) {
    Router router;
    int calls = 0;
    router.add("/health", [&](Exchange& ex) -> awaitable<void> {
        ++calls;
        ex.response().result(http::status::no_content);
        co_return;
    });
    struct Case {
        std::string target;
        unsigned status;
        std::string location, body;
    };
    const Case cases[] = {
        {"/health", 204, "", ""},
        {"/health?x=1", 204, "", ""},
        {"/", 404, "", "404 page not found\n"},
        {"/health/", 404, "", "404 page not found\n"},
        {"/domains", 404, "", "404 page not found\n"},
        {"/Health", 404, "", "404 page not found\n"},
        {"//health", 307, "/health", ""},
        {"/./health?extension-version=1", 307, "/health?extension-version=1", ""},
        {"/x/../health?a=%20b", 307, "/health?a=%20b", ""},
        {"/health//", 307, "/health/", ""},
        {"/a%20b/..//c", 307, "/c", ""},
        {"/a b/../x y/./", 307, "/x%20y/", ""},
        {"*", 400, "", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        FakeExchange ex(makeRequest(c.target, {{"Host", "evil.test"}}));
        runTask([&]() { return router.dispatch(ex); });
        EXPECT_EQ(ex.response().result_int(), c.status) << c.target;
        EXPECT_EQ(ex.response()[http::field::location], c.location) << c.target;
        EXPECT_EQ(ex.response().body(), c.body) << c.target;
        if (c.status == 404)
            EXPECT_EQ(ex.response()[http::field::content_type], "text/plain; charset=utf-8") << c.target;
    }
    EXPECT_EQ(calls, 2);
}

struct ProbeCase {
    const char* name;
    std::optional<Failure> dialFailure;  // nothing: the dial "succeeds" by a loopback peer
    unsigned status;
    std::string stage;
};

TEST(HealthProbe, DialFailuresMapToStages) {
    const Failure other = Failure::make("dial tcp4 10.173.45.1:3128: connection refused");
    const ProbeCase cases[] = {
        {"adapter error itself", errWireGuardAdapter, 503, "adapter-missing"},
        {"adapter error wrapped", Failure::wrap("dial: pinning", errWireGuardAdapter), 503, "adapter-missing"},
        {"same text, other failure", Failure::make(errWireGuardAdapter.message()), 503, "vps-unconfirmed"},
        {"other failure", other, 503, "vps-unconfirmed"},
    };
    for (const auto& c : cases) {
        FakeExchange ex(makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", kExt}}));
        CancelSignal* passed = nullptr;
        const DialFn dial = [&](CancelSignal* cancel) -> awaitable<Result<Conn>> {
            passed = cancel;
            co_return *c.dialFailure;
        };
        runTask([&]() { return checkConnectionWith(ex, dial); });
        const auto& res = ex.response();
        EXPECT_EQ(res.result_int(), c.status) << c.name;
        EXPECT_EQ(res[kStageHeader], c.stage) << c.name;
        EXPECT_EQ(res[http::field::cache_control], "no-store") << c.name;
        EXPECT_EQ(res[http::field::access_control_allow_origin], kExt) << c.name;
        EXPECT_EQ(passed, &ex.cancelled()) << c.name;
        EXPECT_EQ(healthSlot.taken(), 0u) << c.name;
    }
}

TEST(HealthProbe, SlotTakenGives429WithoutDialling) {
    ASSERT_TRUE(healthSlot.tryTake());
    SlotHold hold(healthSlot);
    FakeExchange ex(makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", kExt}}));
    bool dialled = false;
    const DialFn dial = [&](CancelSignal*) -> awaitable<Result<Conn>> {
        dialled = true;
        co_return Failure::make("unexpected");
    };
    runTask([&]() { return checkConnectionWith(ex, dial); });
    EXPECT_FALSE(dialled);
    EXPECT_EQ(ex.response().result_int(), 429u);
    EXPECT_EQ(ex.response()[http::field::cache_control], "no-store");
    EXPECT_EQ(ex.response()[http::field::access_control_allow_origin], kExt);
    EXPECT_EQ(ex.response().find(kStageHeader), ex.response().end());
}

TEST(HealthProbe, WrongMethodOrRefusedGateNeverDials) {
    struct Case {
        http::verb method;
        std::string host, origin;
        unsigned status;
    };
    const Case cases[] = {
        {http::verb::post, "127.0.0.1:18735", kExt, 404},
        {http::verb::head, "127.0.0.1:18735", kExt, 404},
        {http::verb::options, "127.0.0.1:18735", kExt, 404},
        {http::verb::get, "localhost:18735", kExt, 403},
        {http::verb::get, "127.0.0.1:18735", "null", 403},
        {http::verb::post, "127.0.0.1:18735", "null", 403},
    };
    for (const auto& c : cases) {
        FakeExchange ex(makeRequest("/health", {{"Host", c.host}, {"Origin", c.origin}}, c.method));
        bool dialled = false;
        const DialFn dial = [&](CancelSignal*) -> awaitable<Result<Conn>> {
            dialled = true;
            co_return Failure::make("unexpected");
        };
        runTask([&]() { return checkConnectionWith(ex, dial); });
        const auto& res = ex.response();
        EXPECT_FALSE(dialled);
        EXPECT_EQ(res.result_int(), c.status) << c.host << " " << c.origin;
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res.find(http::field::access_control_allow_origin), res.end());
        EXPECT_EQ(res.find(http::field::vary), res.end());
        EXPECT_EQ(res.find(http::field::cache_control), res.end());
    }
}

// ---------------------------------------- the probe exchange, loopback peer

// Runs proxyResponds against a loopback peer that reads the probe request and
// then sends `answer` (and closes when `close` is set).
bool probeAgainst(const std::string& answer, bool close, std::string* seen = nullptr) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    std::optional<bool> result;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto [ec, peer] = co_await acceptor.async_accept(asTuple);
        if (ec) co_return;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto [rec, n] = co_await peer.async_read_some(asio::buffer(buf), asTuple);
            if (rec) co_return;
            request.append(buf, n);
        }
        if (seen) *seen = request;
        co_await asio::async_write(peer, asio::buffer(answer), asTuple);
        if (close) {
            peer.close();
            co_return;
        }
        // Keep the connection open until the prober is done.
        co_await peer.async_read_some(asio::buffer(buf), asTuple);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
        tcp::socket s(io);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asTuple);
        if (ec) co_return;
        Conn conn(std::move(s));
        result = co_await proxyResponds(conn);
        conn.close();
    }, asio::detached);
    io.run();
    return result.value_or(false);
}

TEST(ProxyResponds, AnswerHeads) {
    const std::string filler = "X-Filler: " + std::string(100, 'f') + "\r\n";
    std::string under, over;
    // A head of exactly 8192 bytes, and one of 8193.
    std::string base = "HTTP/1.1 200 OK\r\n";
    while (base.size() + filler.size() + 2 <= 8192 - 20) base += filler;
    const std::size_t pad = 8192 - base.size() - 2 - std::string("X-Pad: \r\n").size();
    under = base + "X-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
    over = base + "X-Pad: " + std::string(pad + 1, 'p') + "\r\n\r\n";
    ASSERT_EQ(under.size(), 8192u);

    struct Case {
        const char* name;
        std::string answer;
        bool close, ready;
    };
    const Case cases[] = {
        {"200 with a reason", "HTTP/1.1 200 Connection established\r\n\r\n", false, true},
        {"200 on HTTP/1.0 with fields", "HTTP/1.0 200 OK\r\nVia: test\r\n\r\n", false, true},
        {"200 and tunnel bytes behind the head", "HTTP/1.1 200 OK\r\n\r\nTLS bytes", false, true},
        {"200 then close", "HTTP/1.1 200 OK\r\n\r\n", true, true},
        {"head of exactly 8192 bytes", under, false, true},
        {"head over 8192 bytes", over, false, false},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, false},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, false},
        {"another 2xx", "HTTP/1.1 201 Created\r\n\r\n", false, false},
        {"head cut short", "HTTP/1.1 200 OK\r\n", true, false},
        {"closed at once", "", true, false},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(probeAgainst(c.answer, c.close), c.ready) << c.name;
}

TEST(ProxyResponds, SendsTheProbeConnect) {
    std::string seen;
    EXPECT_TRUE(probeAgainst("HTTP/1.1 200 OK\r\n\r\n", false, &seen));
    const std::string target = std::string(ZEL_PROBE_HOST) + ":443";
    EXPECT_EQ(seen, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
}

}  // namespace
}  // namespace zel::control
