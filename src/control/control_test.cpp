/*
 * Exercises the control server at three levels: handlers run on an exchange held in memory, the
 * proxy probe talks to a loopback peer, and the whole server answers raw bytes on a loopback port.
 * runTask, probeAgainst and talk each create their own io_context and block the test until the
 * work on it is over, or in talk until 20 seconds have passed. Two pieces of state outlive a test,
 * healthSlot and readAheadTestFault, so a test that changes one must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/health.hpp"
#include "control/read_ahead.hpp"
#include "http/gate.hpp"
#include "http/test_request.hpp"
#include "control/server.hpp"
#include "tunnel/tunnel.hpp"

namespace zel::control {
namespace {

using Response = http::response<http::string_body>;
using web::testkit::makeRequest;

// An Origin that the gate admits: the probe tests expect it back in access_control_allow_origin.
// It has the form of a Chrome extension's origin, whose ID is 32 letters from a to p.
const std::string kExt = "chrome-extension://" + std::string(32, 'a');

// -------------------------------------------------------------- manifests

TEST(Manifest, Version) {
    struct Case {
        std::string text;
        std::optional<std::string> version;  // nothing: a failure
    };
    // Names match with case folded, and the bytes C5 BF are U+017F, which folds to "s". Of several
    // matching members the last string wins, so "1" then "2" gives "2", while a later null leaves
    // an earlier "1" in place. A missing or null version, or a document that is just null,
    // succeeds with an empty string. A number, an array, trailing text, a byte order mark or empty
    // input is a failure.
    const Case cases[] = {
        {R"({"manifest_version":3,"version":"1.2.3"})", "1.2.3"},
        {R"({"VERSION":"2.0"})", "2.0"},
        {R"({"Version":"2.0"})", "2.0"},
        {"{\"ver\xC5\xBFion\":\"4\"}", "4"},
        {R"({"name":"x"})", ""},
        {R"({"version":null})", ""},
        {R"({"version":"1","Version":"2"})", "2"},
        {R"({"Version":"1","version":null})", "1"},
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
        // This has to be fatal: past it, a successful parse implies that c.version holds a value,
        // so the dereference below is valid.
        ASSERT_EQ(got.ok(), c.version.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got.value(), *c.version) << c.text;
        }
    }
}

// ------------------------------------------------ handlers on a fake exchange

class FakeExchange : public web::Exchange {
public:
    // Stands in for a live connection: the handler reads the request given here, and what it
    // writes stays in res_ for the test to inspect.
    explicit FakeExchange(http::request_header<> req) : req_(std::move(req)) {}
    const http::request_header<>& request() const override { return req_; }
    // Completes at once with an empty body and ignores the limit, so this class can't test body
    // handling; the server tests below do that over a real socket.
    awaitable<Result<std::string>> readBody(std::size_t) override { co_return std::string(); }
    Response& response() override { return res_; }
    CancelSignal& cancelled() override { return cancel_; }
    // The largest time point never passes, so a handler that compares against its deadline is not
    // cut off.
    std::chrono::steady_clock::time_point answerDeadline() const override {
        return std::chrono::steady_clock::time_point::max();
    }

private:
    http::request_header<> req_;
    Response res_;
    CancelSignal cancel_;
};

// Runs one coroutine to its end on the calling thread. The flag is set only after the task has
// returned normally: a task that throws (asio::detached drops the exception) or that is still
// suspended when the context runs out of work leaves it false and fails the test.
template <class F>
void runTask(F task) {
    asio::io_context io;
    bool done = false;
    // Capturing by reference is sound because io.run() below finishes the coroutine's work before
    // these locals go out of scope.
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await task();
        done = true;
    }, asio::detached);
    io.run();
    // A fatal failure here leaves only runTask; the calling test goes on to its own expectations.
    ASSERT_TRUE(done);
}

TEST(RouterDefaults, NotFoundRedirectAndRoute) {
    Router router;
    int calls = 0;
    router.add("/health", [&](web::Exchange& ex) -> awaitable<void> {
        ++calls;
        ex.response().result(http::status::no_content);
        co_return;
    });
    struct Case {
        std::string target;
        unsigned status;
        std::string location, body;
    };
    // A path that is not in its cleaned form is redirected, even if the cleaned path has no route:
    // "/a%20b/..//c" goes to "/c". The query is carried over as it came, while blanks in the path
    // are escaped, so "/a b/../x y/./" becomes "/x%20y/". Cleaning keeps one final slash, which is
    // why "/health//" leads to "/health/" and not to the route. Route matching is exact and
    // case-sensitive.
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
        // The foreign Host has no effect here: the router dispatches by path and leaves the check
        // of Host and Origin to the handler.
        FakeExchange ex(makeRequest(c.target, {{"Host", "evil.test"}}));
        runTask([&]() { return router.dispatch(ex); });
        EXPECT_EQ(ex.response().result_int(), c.status) << c.target;
        EXPECT_EQ(ex.response()[http::field::location], c.location) << c.target;
        EXPECT_EQ(ex.response().body(), c.body) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(ex.response()[http::field::content_type], "text/plain; charset=utf-8") << c.target;
        }
    }
    // Only the first two rows may reach the handler. A redirect that also ran it would raise the
    // count.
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
    // The stage depends on which failure it is and not on its text. Wrapping keeps the identity,
    // so the second row still gives "adapter-missing"; the third row has the same message but is a
    // new failure, and gives "vps-unconfirmed".
    const ProbeCase cases[] = {
        {"adapter error itself", errWireGuardAdapter, 503, "adapter-missing"},
        {"adapter error wrapped", Failure::wrap("dial: pinning", errWireGuardAdapter), 503, "adapter-missing"},
        {"same text, other failure", Failure::make(errWireGuardAdapter.message()), 503, "vps-unconfirmed"},
        {"other failure", other, 503, "vps-unconfirmed"},
    };
    for (const auto& c : cases) {
        FakeExchange ex(makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", kExt}}));
        CancelSignal* passed = nullptr;
        const DialFn dial = [&](CancelSignal* cancel) -> awaitable<Result<TunnelConn>> {
            passed = cancel;
            co_return *c.dialFailure;
        };
        runTask([&]() { return checkConnectionWith(ex, dial); });
        const auto& res = ex.response();
        EXPECT_EQ(res.result_int(), c.status) << c.name;
        EXPECT_EQ(res[kStageHeader], c.stage) << c.name;
        EXPECT_EQ(res[http::field::cache_control], "no-store") << c.name;
        EXPECT_EQ(res[http::field::access_control_allow_origin], kExt) << c.name;
        // The dial must get the exchange's own signal and not a copy or null, or a client that
        // leaves could not stop a dial in progress.
        EXPECT_EQ(passed, &ex.cancelled()) << c.name;
        // The slot must be free again after a failed dial. As there is just one, a slot left taken
        // would turn the next row into a 429.
        EXPECT_EQ(healthSlot.taken(), 0u) << c.name;
    }
}

TEST(HealthProbe, SlotTakenGives429WithoutDialling) {
    ASSERT_TRUE(healthSlot.tryTake());
    // Gives the slot back when the test ends, also after a failed expectation; the other probe
    // tests need it free.
    SlotHold hold(healthSlot);
    FakeExchange ex(makeRequest("/health", {{"Host", "127.0.0.1:18735"}, {"Origin", kExt}}));
    bool dialled = false;
    const DialFn dial = [&](CancelSignal*) -> awaitable<Result<TunnelConn>> {
        dialled = true;
        co_return Failure::make("unexpected");
    };
    runTask([&]() { return checkConnectionWith(ex, dial); });
    EXPECT_FALSE(dialled);
    EXPECT_EQ(ex.response().result_int(), 429u);
    // Both fields are set before the slot is tried, so the 429 has them as well. Without the
    // allowed origin, a browser would hide the answer from the extension that asked.
    EXPECT_EQ(ex.response()[http::field::cache_control], "no-store");
    EXPECT_EQ(ex.response()[http::field::access_control_allow_origin], kExt);
    // No probe has run, so there is no stage to report. A client can tell a busy server from a
    // failed probe by this.
    EXPECT_EQ(ex.response().find(kStageHeader), ex.response().end());
}

TEST(HealthProbe, WrongMethodOrRefusedGateNeverDials) {
    struct Case {
        http::verb method;
        std::string host, origin;
        unsigned status;
    };
    // The gate comes before the method check: a POST from an admitted origin gives 404, but a POST
    // with the origin "null" gives 403. The Host must be the literal loopback address; "localhost"
    // is refused although it usually names the same machine.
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
        const DialFn dial = [&](CancelSignal*) -> awaitable<Result<TunnelConn>> {
            dialled = true;
            co_return Failure::make("unexpected");
        };
        runTask([&]() { return checkConnectionWith(ex, dial); });
        const auto& res = ex.response();
        EXPECT_FALSE(dialled);
        EXPECT_EQ(res.result_int(), c.status) << c.host << " " << c.origin;
        EXPECT_TRUE(res.body().empty());
        // Refusals leave the handler before the origin is echoed or caching is set, so none of
        // these fields may appear, not even on the 404 for an admitted origin.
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
    // Port 0 lets the system pick a free port. The acceptor is listening as soon as it is
    // constructed, so the prober can connect even if its coroutine runs before the accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    // Stays without a value when the prober can't connect, which the caller then sees as false.
    std::optional<bool> result;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto [ec, peer] = co_await acceptor.async_accept(asTuple);
        if (ec) co_return;
        std::string request;
        char buf[1024];
        // The head may arrive in several pieces, so reading goes on until its closing blank line.
        // Answering and closing with input still unread could reset the connection and lose the
        // answer.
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
        // Ends the peer's last pending read, which lets io.run() run out of work and return.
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
    // Only a complete head with status 200 counts as ready; 201 does not, and the blank after the
    // code is required even without a reason phrase. The limit is inclusive: 8192 bytes pass and
    // 8193 fail. The rows with a missing or unfinished head close the peer, since a prober waiting
    // for the rest would otherwise sit there until its deadline.
    const Case cases[] = {
        {"200 with a reason", "HTTP/1.1 200 Connection established\r\n\r\n", false, true},
        {"200 on HTTP/1.0 with fields", "HTTP/1.0 200 OK\r\nVia: test\r\n\r\n", false, true},
        {"200 and tunnel bytes behind the head", "HTTP/1.1 200 OK\r\n\r\nTLS bytes", false, true},
        {"200 without a reason phrase", "HTTP/1.1 200 \r\n\r\n", false, true},
        {"status line without the blank after the code", "HTTP/1.1 200\r\n\r\n", false, false},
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
    // Spelled out apart from probeTarget(), so a changed port or format there makes this test
    // fail.
    const std::string target = std::string(ZEL_PROBE_HOST) + ":443";
    // Compares the whole request, so an added field fails too. The request line and Host must name
    // the same host and port.
    EXPECT_EQ(seen, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
}


// ------------------------------------------- the server on a loopback port

// A step of a raw client: bytes to send, then (when set) text to wait for.
struct Step {
    std::string send;
    // Searched in everything received so far, not only in what came after this step's bytes. An
    // empty string is found at once, so such a step sends and goes straight on.
    std::string waitFor;
};

// Serves `router` on an ephemeral loopback port, runs the client steps, shuts
// the client's sending side when `halfClose` is set, and returns everything
// the server sent until it closed the connection.
std::string talk(std::shared_ptr<const Router> router, std::vector<Step> steps, bool halfClose = false,
                 std::function<void(asio::io_context&)> during = {}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Must be read before the server coroutine runs, because that moves the acceptor away.
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io, [&acceptor, router]() -> awaitable<void> {
        co_await serveHttp(std::move(acceptor), router);
    }, asio::detached);
    std::string received;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        tcp::socket s(io);
        auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asTuple);
        if (cec) co_return;
        char buf[4096];
        for (const auto& step : steps) {
            co_await asio::async_write(s, asio::buffer(step.send), asTuple);
            while (received.find(step.waitFor) == std::string::npos) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asTuple);
                if (ec) co_return;
                received.append(buf, n);
            }
        }
        // Comes after the last step, so the server gets all the bytes first and then the end of
        // stream, while its answers can still be read here.
        if (halfClose) s.shutdown(tcp::socket::shutdown_send);
        // Reads until the server closes. A test therefore has to bring the close about, by
        // Connection: close, by halfClose or by a request after which the server closes; otherwise
        // it waits for a server time-out or the limit below.
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asTuple);
            if (ec) break;
            received.append(buf, n);
        }
        // Without this, server work still pending on the context could hold run_for for its full
        // 20 seconds.
        io.stop();
    }, asio::detached);
    if (during) during(io);
    // The limit turns a hang into an ordinary failure: talk returns what has arrived, and the
    // caller finds text missing or too much time gone.
    io.run_for(std::chrono::seconds(20));
    return received;
}

// /echo takes bodies of up to 16 bytes and puts either the body or the failure's message into its
// answer, so a test can read from the output why a body was refused. /ignore answers without
// touching the body, which leaves unread input on the connection.
std::shared_ptr<Router> echoRouter() {
    auto router = std::make_shared<Router>();
    router->add("/echo", [](web::Exchange& ex) -> awaitable<void> {
        auto body = co_await ex.readBody(16);
        if (body) {
            ex.response().result(http::status::ok);
            ex.response().body() = "got:" + body.value();
        } else {
            ex.response().result(http::status::bad_request);
            ex.response().body() = body.failure().message();
        }
    });
    router->add("/ignore", [](web::Exchange& ex) -> awaitable<void> {
        ex.response().result(http::status::no_content);
        co_return;
    });
    return router;
}

TEST(Server, RequestBodies) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool halfClose;
        std::vector<std::string> want;  // in this order in the output
    };
    // Sizes are chosen around the limit of 16 in /echo: Content-Length 17 and chunk size 11, which
    // is hexadecimal for 17, are both one over. Framing has its own allowance, so two chunk
    // extensions of 20000 bytes pass with a 5-byte body, while one unfinished line of
    // kBodyFramingAllowance + 8192 bytes fails. Where the server would keep the connection open,
    // the last request asks for Connection: close so that talk can return.
    const Case cases[] = {
        {"sized body, then a pipelined request",
         {{post + "Content-Length: 5\r\n\r\nhello" + "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ""}},
         false,
         {"HTTP/1.1 200 OK\r\n", "got:hello", "HTTP/1.1 404 Not Found\r\n", "Connection: close\r\n"}},
        {"chunked body",
         {{post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhel", ""},
          {"lo\r\n0\r\n\r\n", ""}},
         false,
         {"HTTP/1.1 200 OK\r\n", "got:hello"}},
        {"declared size over the limit",
         {{post + "Content-Length: 17\r\n\r\n", ""}},
         false,
         {"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n", "request body too large"}},
        {"chunked body over the limit",
         {{post + "Transfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n", ""}},
         false,
         {"HTTP/1.1 400 Bad Request\r\n", "request body too large"}},
        {"body cut short by the client",
         {{post + "Content-Length: 10\r\n\r\nabc", ""}},
         true,
         {"HTTP/1.1 400 Bad Request\r\n", "request body cut short"}},
        {"100-continue before the body",
         {{post + "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
           "HTTP/1.1 100 Continue\r\n\r\n"},
          {"ok", ""}},
         false,
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n", "got:ok"}},
        // The parser keeps an unfinished chunk line or trailer until its end;
        // what is read for a body is bounded in total, framing included.
        {"endless chunk extension",
         {{post + "Transfer-Encoding: chunked\r\n\r\n5;ext=" + std::string(kBodyFramingAllowance + 8192, 'x'), ""}},
         false,
         {"HTTP/1.1 400 Bad Request\r\n", "request body too large"}},
        {"endless trailer",
         {{post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " +
               std::string(kBodyFramingAllowance + 8192, 'x'),
           ""}},
         false,
         {"HTTP/1.1 400 Bad Request\r\n", "request body too large"}},
        {"chunk extensions within the allowance",
         {{post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + "2;e=" + std::string(20000, 'x') +
               "\r\nhe\r\n3;e=" + std::string(20000, 'y') + "\r\nllo\r\n0\r\n\r\n",
           ""}},
         false,
         {"HTTP/1.1 200 OK\r\n", "got:hello"}},
        {"unread body closes the connection",
         {{"POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", ""}},
         false,
         {"HTTP/1.1 204 No Content\r\n", "Connection: close\r\n"}},
    };
    for (const auto& c : cases) {
        const std::string out = talk(echoRouter(), c.steps, c.halfClose);
        // Each search starts behind the previous match, so the pieces must appear in the listed
        // order and one stretch of output can't satisfy two of them. Other text may stand in
        // between.
        std::size_t at = 0;
        for (const auto& piece : c.want) {
            const auto found = out.find(piece, at);
            ASSERT_NE(found, std::string::npos) << c.name << ": no " << piece << " in\n" << out;
            at = found + piece.size();
        }
    }
}

TEST(Server, NoContentLengthOn204AndNoBodyForHead) {
    auto router = std::make_shared<Router>();
    router->add("/x", [](web::Exchange& ex) -> awaitable<void> {
        // Both answers get the same body "abc", so the difference in the output comes from
        // serialization alone: the 204 loses body and length, the HEAD answer keeps the length 3.
        ex.response().result(ex.request().method() == http::verb::head ? http::status::ok
                                                                         : http::status::no_content);
        ex.response().body() = "abc";
        co_return;
    });
    const std::string out = talk(router, {{"GET /x HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                           ""}});
    // An exact comparison, as both answers share one connection: a stray body byte would show up
    // between the two heads or after the last.
    EXPECT_EQ(out,
              "HTTP/1.1 204 No Content\r\n\r\n"
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n");
}

TEST(Server, ErrorAnswersToHeadHaveNoBody) {
    // Answers that the server gives itself, before any handler, follow the
    // HEAD rule too: a body would be read as the start of the next answer.
    const std::vector<std::string> requests = {
        "HEAD /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
        "HEAD /echo HTTP/1.1\r\n\r\n",
    };
    // A repeated Host and a missing Host are both refused before routing, so /echo never runs.
    for (const auto& request : requests) {
        const std::string out = talk(echoRouter(), {{request, ""}});
        EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
        EXPECT_NE(out.find("Content-Length: "), std::string::npos) << out;
        // The blank line that ends the head must be the last thing sent, although Content-Length
        // announces a body.
        EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
    }
}

TEST(Server, HalfClosedClientIsLetGoRightAfterItsAnswers) {
    // The client sends its requests (the last one's head cut short) and ends
    // its sending side; the server answers the whole requests and closes at
    // once instead of waiting out its idle or header time-out.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n";
    // The first input ends cleanly between two requests, where the idle time-out would apply. The
    // second ends inside a head, at "Ho", where the header time-out would.
    const std::vector<std::string> inputs = {post + "ok", post + "ok" + post + "ab" + "GET /echo HTTP/1.1\r\nHo"};
    for (const auto& input : inputs) {
        const auto start = std::chrono::steady_clock::now();
        const std::string out = talk(echoRouter(), {{input, ""}}, true);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(out.find("got:ok"), std::string::npos) << out;
        // A server that waited for the rest of the cut head would need at least kHeaderTimeout.
        EXPECT_LT(took, kHeaderTimeout) << out;
    }
}

TEST(Server, SignalFiresWhenTheClientLeaves) {
    // The handler waits for its signal; the client sends the request and a
    // pipelined second one, then closes. The second request's bytes must not
    // be taken for a closed connection, the close must.
    auto router = std::make_shared<Router>();
    std::vector<std::string> seen;
    router->add("/wait", [&](web::Exchange& ex) -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The ten seconds are only a fallback: if the signal never fires, the handler ends with
        // "timed out" instead of hanging.
        asio::steady_timer timer(executor, std::chrono::seconds(10));
        // Sampled before the wait, to tell a signal that had already fired when the handler began
        // from one that fired while it waited.
        const bool firedBefore = ex.cancelled().fired();
        // Cancelling completes the wait early with an error code, which asTuple returns as a value
        // instead of throwing.
        ex.cancelled().onFire([&] { timer.cancel(); });
        co_await timer.async_wait(asTuple);
        // The callback refers to the local timer, so it must be removed before the timer is
        // destroyed.
        ex.cancelled().clearHandler();
        seen.push_back(firedBefore ? "fired early" : ex.cancelled().fired() ? "fired" : "timed out");
    });
    const auto start = std::chrono::steady_clock::now();
    // The second request has no closing blank line, so it can never be served; it only puts bytes
    // in front of the end of stream.
    talk(router, {{"GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /wait HTTP/1.1\r\n", ""}}, true);
    const auto took = std::chrono::steady_clock::now() - start;
    // Fatal because seen[0] is read next. A second entry would mean that the unfinished request
    // had reached the handler.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "fired");
    EXPECT_LT(took, std::chrono::seconds(3));
}

int readAheadFaults = 0;

// Installed as readAheadTestFault. The count lets the test show that the fault was really reached.
void failReadAhead() {
    ++readAheadFaults;
    throw std::runtime_error("read-ahead test fault");
}

TEST(Server, ReadAheadEndedByAnExceptionStillFreesTheConnection) {
    // The read-ahead throws before its first read while the handler waits.
    // The session must not wait for it for ever: the answer goes out, and as
    // the connection's state is unknown it closes instead of serving the
    // pipelined second request.
    readAheadFaults = 0;
    readAheadTestFault = &failReadAhead;
    // Clears the hook on every way out of the test, or the read-aheads of later tests would throw
    // as well.
    struct Reset {
        ~Reset() { readAheadTestFault = nullptr; }
    } reset;
    auto router = std::make_shared<Router>();
    router->add("/slow", [](web::Exchange& ex) -> awaitable<void> {
        // Keeps the handler running for 200 ms, so the read-ahead starts and fails while the
        // answer is still outstanding.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await timer.async_wait(asTuple);
        ex.response().result(http::status::no_content);
    });
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string out = talk(router, {{request + request, ""}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(readAheadFaults, 1);
    // Two requests were sent but exactly one answer may come back, and it must announce the close.
    EXPECT_EQ(out, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace zel::control
