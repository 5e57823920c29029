// The control server given raw request bytes: the real server (accepting,
// reading heads and bodies, keep-alive, the router) with the real gate and
// handlers, "/health" with a tunnel dial that fails at once (no probe leaves
// the process) and "/domains" with a store in a temporary folder, reset for
// every input. A client on loopback sends the bytes, ends its sending side and
// reads every answer. Invariants:
// - the answers are complete HTTP responses with nothing else in between;
// - one answer per request: as many as the requests in the bytes, unless an
//   answer closed the connection, and only a final answer closes it;
// - each status is one the control API's handlers and its server give;
// - the pairing token never appears in an answer unless the request bytes
//   carried it somewhere else than their Authorization header.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "control/health.hpp"
#include "control/server.hpp"
#include "domains/domain_store.hpp"
#include "fuzz_stream.hpp"
#include "net/listen.hpp"
#include "tunnel/tunnel.hpp"

namespace http = boost::beast::http;
using namespace zel;
using fuzz::check;

namespace {

// The token of the store; the seeds carry it in their Authorization headers.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef";

const std::set<unsigned> kStatuses = {
    200, 204, 307,       // answers, the router's redirect
    400, 401, 403, 404,  // refusals of the server, the gate and the handlers
    405, 409, 431,       // "/domains" and the server's header bound
    503, 505,            // "/health" without a tunnel, HTTP versions
};

struct World {
    asio::io_context io;
    unsigned short port = 0;
    std::string dir;
    std::shared_ptr<domains::domainStore> store;
};

World& world();

// The tunnel dial of "/health": fails at once, with the adapter missing or
// without it (chosen by the request, so that an input always runs the same
// way), so both stages show up.
awaitable<void> healthRoute(web::Exchange& exchange) {
    const bool adapter = exchange.request().target().size() % 2 == 0;
    const control::DialFn dial = [adapter](CancelSignal*) -> awaitable<Result<TunnelConn>> {
        if (adapter) co_return Failure::wrap("dial tcp4 10.173.45.1:3128", errWireGuardAdapter);
        co_return Failure::make("dial tcp4 10.173.45.1:3128: connection refused");
    };
    co_await control::checkConnectionWith(exchange, dial);
}

awaitable<void> domainsRoute(web::Exchange& exchange) {
    auto store = world().store;  // the store of this input, kept while it serves
    co_await store->ServeHTTP(exchange);
}

World& world() {
    static World* w = [] {
        auto* made = new World;
        made->dir = fuzz::tempFolder();
        std::ofstream(made->dir + "/browser-token.txt", std::ios::binary) << kToken;

        auto listener = listenLoopback(made->io.get_executor(), 0);
        if (!listener) std::abort();
        made->port = listener.value().local_endpoint().port();
        auto router = std::make_shared<control::Router>();
        router->add("/health", healthRoute);
        router->add("/domains", domainsRoute);
        asio::co_spawn(
            made->io,
            [listener = std::move(listener.value()), router]() mutable -> awaitable<void> {
                const Failure stopped = co_await control::serveHttp(std::move(listener), router);
                fuzz::violated("serving never ends while the fuzzer runs", stopped.message());
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        return made;
    }();
    return *w;
}

struct Exchanged {
    std::string answers;
    bool done = false;
};

// Sends all of `input`, ends the sending side and reads to the end.
awaitable<void> client(std::string input, Exchanged& out) {
    tcp::socket s(world().io);
    auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), world().port), asTuple);
    check(!cec, "client connects");
    auto send = [&]() -> awaitable<void> {
        co_await asio::async_write(s, asio::buffer(input), asTuple);
        error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto receive = [&]() -> awaitable<void> {
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asTuple);
            out.answers.append(buf, n);
            if (ec) break;
        }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (send() && receive());
    // An abortive close: no TIME_WAIT left behind for each of many inputs.
    error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    out.done = true;
}

// The requests in the bytes as the server would take them in turn: a head
// (or a malformed start, which ends the connection) and its body.
struct Request {
    http::verb method = http::verb::unknown;
    bool expectContinue = false;
};

std::vector<Request> requestsIn(std::string_view bytes) {
    std::vector<Request> out;
    while (!bytes.empty()) {
        http::request_parser<http::string_body> p;
        p.body_limit(boost::none);
        p.eager(true);
        boost::beast::error_code ec;
        std::size_t used = 0;
        bool cut = false;  // the bytes end inside this request
        while (!p.is_done()) {
            const std::size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            used += n;
            if (ec == http::error::need_more || (!ec && n == 0)) {
                ec = {};
                if (used == bytes.size() || n == 0) {
                    cut = true;
                    break;
                }
                continue;
            }
            if (ec) break;
        }
        if (cut) {
            // A request whose head is whole is answered, even when its body
            // is cut short; a cut head gets no answer.
            if (p.is_header_done()) out.push_back({p.get().method(), false});
            break;
        }
        if (ec) {
            // A malformed or oversized head, or a malformed body: answered
            // (the method counts when the head was whole), then the
            // connection ends.
            out.push_back({p.is_header_done() ? p.get().method() : http::verb::unknown, false});
            break;
        }
        Request r{p.get().method(), false};
        r.expectContinue = boost::beast::iequals(p.get()[http::field::expect], "100-continue");
        out.push_back(r);
        bytes.remove_prefix(used);
    }
    return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

std::string withoutBearer(std::string text) {
    const std::string bearer = "Bearer " + std::string(kToken);
    for (std::size_t at; (at = text.find(bearer)) != std::string::npos;) text.erase(at, bearer.size());
    return text;
}

void checkAnswers(std::string_view input, std::string_view answers) {
    const auto requests = requestsIn(input);
    std::size_t finals = 0;
    bool closed = false;
    while (!answers.empty()) {
        check(!closed, "nothing after an answer that closed the connection", answers);
        check(finals < requests.size(), "no more answers than requests", answers);
        const Request& req = requests[finals];
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        p.skip(req.method == http::verb::head);
        p.eager(true);
        boost::beast::error_code ec;
        std::size_t used = 0;
        while (!ec && !p.is_done() && used < answers.size()) {
            used += p.put(asio::buffer(answers.data() + used, answers.size() - used), ec);
        }
        check(!ec && p.is_done(), "a complete HTTP response", answers);
        const unsigned status = p.get().result_int();
        answers.remove_prefix(used);
        if (status == 100) {
            check(req.expectContinue, "100 Continue only when asked for");
            continue;
        }
        check(kStatuses.count(status) == 1, "a status of the control API", std::to_string(status));
        if (status == 401 || status == 403 || status == 405 || status == 409) {
            check(p.get().body().empty(), "refusals have an empty body", std::to_string(status));
        }
        closed = !p.get().keep_alive();
        ++finals;
    }
    // Every request gets its answer, unless an earlier answer closed the
    // connection; a head cut short by the end of the bytes gets none.
    check(closed || finals == requests.size(), "one answer per request",
          std::to_string(finals) + " answers to " + std::to_string(requests.size()) + " requests");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::remove((w.dir + "/domains.json").c_str());
    auto store = domains::openDomainStore(w.dir);
    check(static_cast<bool>(store), "the store opens");
    w.store = store.value();

    const std::string input(reinterpret_cast<const char*>(data), size);
    Exchanged out;
    asio::co_spawn(w.io, client(input, out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    while (!out.done) w.io.run_one();
    // Let the server's side of the connection finish too.
    while (w.io.poll() > 0) {
    }

    checkAnswers(input, out.answers);
    if (!containsIgnoringCase(withoutBearer(input), kToken)) {
        check(!containsIgnoringCase(out.answers, kToken), "the token never appears in an answer", out.answers);
    }
    return 0;
}
