/*
 * Drives the domain list handler in-process through fake exchanges and checks its answers, the
 * file it leaves behind and the state of its lock. The fixture opens a store in a temporary folder
 * and offers helpers that run one request at a time, each on its own io_context. The lock tests
 * instead start several requests on one shared io_context to control how they overlap. Tables
 * cover the statuses, the moves of a single name and the accepted bodies. Reopening builds a new
 * store from the same folder, so what it lists afterwards has come from disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "domains/domain_store.hpp"
#include "domains/save_file.hpp"
#include "domains/test_support.hpp"

namespace zel::domains {
namespace {

using namespace testing;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// An unset optional sends no header at all, while an empty string sends an empty header; the
// handler's treatment of both is tested. As it stands, the default request carries no token.
struct Request {
    std::string method = "GET";
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::string body;
    std::string host = kHost;

    // Returns the request itself so that it chains onto authed(); the headers stay, while a body
    // left out becomes empty.
    Request& with(std::string m, std::string b = "") {
        method = std::move(m);
        body = std::move(b);
        return *this;
    }
};

// Must run before the handler is started on the exchange. The method is set as text, not as a
// verb, so spellings such as "get" reach the handler unchanged.
void prepare(FakeExchange& ex, const Request& r) {
    ex.req.method_string(r.method);
    ex.req.target("/domains");
    ex.req.set(http::field::host, r.host);
    if (r.origin) ex.req.set(http::field::origin, *r.origin);
    if (r.authorization) ex.req.set(http::field::authorization, *r.authorization);
    ex.body = r.body;
}

// The marker keeps a missing header apart from one that is present but empty.
std::string header(const Response& res, http::field f) {
    auto it = res.find(f);
    return it == res.end() ? "<none>" : std::string(it->value());
}

class DomainsEndpoint : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    // The old store is replaced only after the new one has opened. The ASSERT leaves just this
    // function, not the test that called it.
    void reopen() {
        auto opened = openDomainStore(dir.str());
        ASSERT_TRUE(opened) << opened.failure().message();
        store = opened.value();
    }

    // Read from the store at each call, so requests built after a reopen carry the token of the
    // new store.
    std::string bearer() const { return "Bearer " + store->token; }

    // Runs one request to its end on an io_context of its own. The response is copied out, since
    // the exchange dies with this call. An exception from the handler is dropped by asio::detached
    // and would show only in the response.
    Response serve(Request r) {
        asio::io_context io;
        FakeExchange ex(io);
        prepare(ex, r);
        asio::co_spawn(io, store->ServeHTTP(ex), asio::detached);
        io.run();
        EXPECT_FALSE(store->mu.locked()) << "the lock outlived the request";
        return ex.res;
    }

    Request authed() const {
        Request r;
        r.authorization = bearer();
        return r;
    }
    Response get() { return serve(authed()); }
    Response post(std::string body) { return serve(authed().with("POST", std::move(body))); }
    Response edit(const std::string& action, const std::vector<std::string>& names) {
        // The names go in unescaped, so they must not hold quotes or backslashes. Two names a.test
        // and b.test give {"action":"add","domains":["a.test","b.test"]}.
        std::string body = "{\"action\":\"" + action + "\",\"domains\":[";
        for (std::size_t i = 0; i < names.size(); ++i) body += (i ? ",\"" : "\"") + names[i] + "\"";
        return post(body + "]}");
    }

    // No value means that the file does not exist, which tests use to show that nothing was ever
    // stored.
    std::optional<std::string> domainFile() const { return readFile(dir.path() / "domains.json"); }

    // Declared before the store, so that the folder is destroyed after it.
    TempFolder dir;
    std::shared_ptr<domainStore> store;
};

// ---- statuses decided before the lock, and the method dispatch -------------

enum class Auth { None, Valid, LowerScheme, TwoBlanks, OtherLetterCase, ExtraByte, SchemeOnly };

// One request and the status it must get; the expected headers and body are derived from these
// fields in the test.
struct StatusCase {
    const char* name;
    const char* method;
    const char* origin;  // nullptr: no Origin header
    Auth auth;
    const char* host;
    int status;
};

class StatusTable : public DomainsEndpoint, public ::testing::WithParamInterface<StatusCase> {};

// Works as a wrong token only if the token holds a lower-case letter; otherwise it would come back
// unchanged and be accepted. The cast is needed because std::toupper is undefined for negative
// char values.
std::string otherLetterCase(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

TEST_P(StatusTable, AnswersWithTheRightStatusAndHeaders) {
    const StatusCase& c = GetParam();
    Request r;
    r.method = c.method;
    r.host = c.host;
    // A null pointer leaves the header out, whereas "" still sends an empty Origin.
    if (c.origin) r.origin = c.origin;
    switch (c.auth) {
        case Auth::None: break;
        case Auth::Valid: r.authorization = bearer(); break;
        case Auth::LowerScheme: r.authorization = "bearer " + store->token; break;
        case Auth::TwoBlanks: r.authorization = "Bearer  " + store->token; break;
        case Auth::OtherLetterCase: r.authorization = "Bearer " + otherLetterCase(store->token); break;
        case Auth::ExtraByte: r.authorization = bearer() + "0"; break;
        case Auth::SchemeOnly: r.authorization = "Bearer "; break;
    }

    Response res = serve(r);

    EXPECT_EQ(res.result_int(), c.status);
    // The origin is echoed as soon as the request is admitted, so 401 and 405 answers carry it as
    // well, and only a 403 leaves it out.
    bool echoed = c.origin && *c.origin && c.status != 403;
    EXPECT_EQ(header(res, http::field::access_control_allow_origin), echoed ? c.origin : "<none>");
    EXPECT_EQ(header(res, http::field::vary), echoed ? "Origin" : "<none>");
    // In this table only a preflight is answered with 204, so the status alone tells which headers
    // to expect.
    bool preflight = c.status == 204;
    EXPECT_EQ(header(res, http::field::access_control_allow_methods), preflight ? "GET, POST" : "<none>");
    EXPECT_EQ(header(res, http::field::access_control_allow_headers),
              preflight ? "Authorization, Content-Type" : "<none>");
    // The handler sets no-store after the token check, so a 405 has it too, while refusals and
    // preflights before that point do not.
    bool authorised = c.status != 403 && c.status != 401 && c.status != 204;
    EXPECT_EQ(header(res, http::field::cache_control), authorised ? "no-store" : "<none>");
    EXPECT_EQ(header(res, http::field::content_type), c.status == 200 ? "application/json" : "<none>");
    // The store is new in each case, so a successful listing is the empty array with its line
    // feed.
    EXPECT_EQ(res.body(), c.status == 200 ? "[]\n" : "");
}

const char* ext = kExtensionOrigin;

// The rows pin the order of the checks: host and origin come first, then the preflight, then the
// token, then the method. A preflight therefore passes with a wrong token, and OPTIONS without an
// origin needs a valid one before it gets 405. An empty Origin counts as none, and "get" is not
// GET.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusTable,
    ::testing::Values(
        StatusCase{"WrongHost", "GET", nullptr, Auth::Valid, "localhost:18735", 403},
        StatusCase{"WebPageOrigin", "GET", "https://example.com", Auth::Valid, kHost, 403},
        StatusCase{"NullOrigin", "OPTIONS", "null", Auth::None, kHost, 403},
        StatusCase{"Preflight", "OPTIONS", ext, Auth::None, kHost, 204},
        StatusCase{"PreflightWithWrongToken", "OPTIONS", ext, Auth::LowerScheme, kHost, 204},
        StatusCase{"OptionsWithoutOriginNoToken", "OPTIONS", nullptr, Auth::None, kHost, 401},
        StatusCase{"OptionsWithoutOrigin", "OPTIONS", nullptr, Auth::Valid, kHost, 405},
        StatusCase{"OptionsWithEmptyOrigin", "OPTIONS", "", Auth::Valid, kHost, 405},
        StatusCase{"NoAuthorization", "GET", nullptr, Auth::None, kHost, 401},
        StatusCase{"NoAuthorizationFromExtension", "GET", ext, Auth::None, kHost, 401},
        StatusCase{"LowerCaseScheme", "GET", nullptr, Auth::LowerScheme, kHost, 401},
        StatusCase{"TwoBlanks", "GET", nullptr, Auth::TwoBlanks, kHost, 401},
        StatusCase{"TokenInOtherLetterCase", "GET", nullptr, Auth::OtherLetterCase, kHost, 401},
        StatusCase{"TokenWithExtraByte", "GET", nullptr, Auth::ExtraByte, kHost, 401},
        StatusCase{"SchemeOnly", "GET", nullptr, Auth::SchemeOnly, kHost, 401},
        StatusCase{"PostWithoutToken", "POST", ext, Auth::None, kHost, 401},
        StatusCase{"Get", "GET", nullptr, Auth::Valid, kHost, 200},
        StatusCase{"GetFromExtension", "GET", ext, Auth::Valid, kHost, 200},
        StatusCase{"GetWithEmptyOrigin", "GET", "", Auth::Valid, kHost, 200},
        StatusCase{"Head", "HEAD", nullptr, Auth::Valid, kHost, 405},
        StatusCase{"LowerCaseGet", "get", ext, Auth::Valid, kHost, 405},
        StatusCase{"Put", "PUT", nullptr, Auth::Valid, kHost, 405},
        StatusCase{"Delete", "DELETE", ext, Auth::Valid, kHost, 405}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- edits -----------------------------------------------------------------

enum class State { Absent, Enabled, Disabled };

// Absent occurs only as a starting state, because each action leaves an entry behind, even a
// removal.
struct TransitionCase {
    State before;
    const char* action;
    State after;
};

class Transitions : public DomainsEndpoint, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(Transitions, MoveOneNameBetweenItsStates) {
    const TransitionCase& c = GetParam();
    if (c.before != State::Absent) {
        // The starting state is made through the endpoint itself: removing an unknown name stores
        // it as disabled, so one edit is enough for either state.
        ASSERT_EQ(edit(c.before == State::Enabled ? "add" : "remove", {"n.test"}).result_int(), 200);
    }

    Response res = edit(c.action, {"n.test"});

    ASSERT_EQ(res.result_int(), 200);
    // The file keeps a disabled name as false, while the listing leaves it out, so both are
    // checked.
    const char* expectFile = c.after == State::Enabled ? "{\"n.test\":true}" : "{\"n.test\":false}";
    EXPECT_EQ(domainFile(), expectFile);
    EXPECT_EQ(res.body(), c.after == State::Enabled ? "[\"n.test\"]\n" : "[]\n");
    // A separate request shows that the answered list was also published for later readers.
    EXPECT_EQ(get().body(), res.body());
}

// Each action is tried from each state. The result of add and remove does not depend on the start,
// but merge does: it enables an absent name and leaves a disabled one disabled.
INSTANTIATE_TEST_SUITE_P(
    Table, Transitions,
    ::testing::Values(TransitionCase{State::Absent, "merge", State::Enabled},
                      TransitionCase{State::Absent, "add", State::Enabled},
                      TransitionCase{State::Absent, "remove", State::Disabled},
                      TransitionCase{State::Enabled, "merge", State::Enabled},
                      TransitionCase{State::Enabled, "add", State::Enabled},
                      TransitionCase{State::Enabled, "remove", State::Disabled},
                      TransitionCase{State::Disabled, "merge", State::Disabled},
                      TransitionCase{State::Disabled, "add", State::Enabled},
                      TransitionCase{State::Disabled, "remove", State::Disabled}));

TEST_F(DomainsEndpoint, MergeWritesTheExactFileFormAndListsInByteOrder) {
    // Disabled beforehand, so the merge below has an entry that it must not enable again.
    ASSERT_EQ(edit("remove", {"z-off.test"}).result_int(), 200);
    // The names come unsorted and b.test comes twice; the stored map sorts them and keeps one
    // entry.
    Response res = edit("merge", {"b.test", "a.test", "b.test", "a0.test", "z-off.test"});

    ASSERT_EQ(res.result_int(), 200);
    // The full stop (0x2E) sorts before the digit 0 (0x30), hence a.test before a0.test.
    EXPECT_EQ(res.body(), "[\"a.test\",\"a0.test\",\"b.test\"]\n");
    EXPECT_EQ(domainFile(), "{\"a.test\":true,\"a0.test\":true,\"b.test\":true,\"z-off.test\":false}");
    EXPECT_EQ(leftoverTempFiles(dir.path()), 0);

    // A new process loads what was stored.
    reopen();
    EXPECT_EQ(get().body(), res.body());
}

std::string name(std::size_t bytes) {
    // Labels of 63 letters, then a last label that makes up the length.
    std::string out;
    while (bytes - out.size() > 64) out += std::string(63, 'a') + ".";
    // For 253 bytes the loop adds three labels of 64 bytes with their dots, 192 in all, and 61
    // letters remain. For 254 bytes 62 remain, so each label is still short enough and only the
    // total length decides.
    return out + std::string(bytes - out.size(), 'b');
}

// A raw body sent to a store that already lists one name, so that a refusal has something to leave
// untouched.
struct BodyCase {
    const char* name;
    std::string body;
    int status;
    std::string listing;  // after the request, starting from ["keep.test"]
};

class EditBodies : public DomainsEndpoint, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(EditBodies, AreAcceptedOrRefusedWhole) {
    const BodyCase& c = GetParam();
    ASSERT_EQ(edit("add", {"keep.test"}).result_int(), 200);
    // Kept to prove that a refusal does not rewrite the file, which the listing alone would not
    // show.
    auto fileBefore = domainFile();

    Response res = post(c.body);

    EXPECT_EQ(res.result_int(), c.status);
    // Asked for in a new request, because a refused edit has an empty body and says nothing about
    // the list.
    EXPECT_EQ(get().body(), c.listing);
    if (c.status == 200) {
        EXPECT_EQ(res.body(), c.listing);
    } else {
        EXPECT_EQ(res.body(), "");
        EXPECT_EQ(domainFile(), fileBefore);
    }
}

// What each refused body must leave behind: the name added before the request and nothing else.
const std::string keep = "[\"keep.test\"]\n";

// Member names ignore letter case but the action's value does not, so "Merge" is refused. Where a
// bad name comes last, the good ones before it must not be kept. The bare address fails because
// the last label has to begin with a letter, and the \n in the raw string is a JSON escape that
// decodes to a real line feed.
INSTANTIATE_TEST_SUITE_P(
    Table, EditBodies,
    ::testing::Values(
        BodyCase{"Capitalised", R"({"Action":"add","DOMAINS":["a.test"]})", 200, "[\"a.test\",\"keep.test\"]\n"},
        BodyCase{"ExtraMember", R"({"action":"add","note":{"x":[1,2]},"domains":["a.test"]})", 200,
                 "[\"a.test\",\"keep.test\"]\n"},
        BodyCase{"LaterSpellingWins", R"({"action":"remove","ACTION":"add","domains":["a.test"]})", 200,
                 "[\"a.test\",\"keep.test\"]\n"},
        BodyCase{"WhiteSpaceAfter", "{\"action\":\"add\",\"domains\":[\"a.test\"]} \r\n\t", 200,
                 "[\"a.test\",\"keep.test\"]\n"},
        BodyCase{"NameOf253Bytes", "{\"action\":\"add\",\"domains\":[\"" + name(253) + "\"]}", 200,
                 "[\"" + name(253) + "\",\"keep.test\"]\n"},
        BodyCase{"NameOf254Bytes", "{\"action\":\"add\",\"domains\":[\"" + name(254) + "\"]}", 400, keep},
        BodyCase{"TwoObjects", R"({"action":"add","domains":["a.test"]}{})", 400, keep},
        BodyCase{"TextAfter", R"({"action":"add","domains":["a.test"]} x)", 400, keep},
        BodyCase{"EmptyBody", "", 400, keep},
        BodyCase{"Malformed", R"({"action":"add","domains":["a.test"])", 400, keep},
        BodyCase{"NullBody", "null", 400, keep},
        BodyCase{"ArrayBody", R"(["a.test"])", 400, keep},
        BodyCase{"ActionNotText", R"({"action":1,"domains":["a.test"]})", 400, keep},
        BodyCase{"DomainsNotList", R"({"action":"add","domains":"a.test"})", 400, keep},
        BodyCase{"DomainNotText", R"({"action":"merge","domains":["a.test",7]})", 400, keep},
        BodyCase{"NoDomains", R"({"action":"merge","domains":[]})", 400, keep},
        BodyCase{"NullDomains", R"({"action":"merge","domains":null})", 400, keep},
        BodyCase{"MissingAction", R"({"domains":["a.test"]})", 400, keep},
        BodyCase{"ActionInCapitals", R"({"action":"Merge","domains":["a.test"]})", 400, keep},
        BodyCase{"AddTwo", R"({"action":"add","domains":["a.test","b.test"]})", 400, keep},
        BodyCase{"RemoveTwo", R"({"action":"remove","domains":["keep.test","b.test"]})", 400, keep},
        BodyCase{"LastNameUpperCase", R"({"action":"merge","domains":["a.test","b.test","C.test"]})", 400, keep},
        BodyCase{"LastNameTrailingDot", R"({"action":"merge","domains":["a.test","b.test."]})", 400, keep},
        BodyCase{"BareAddress", R"({"action":"add","domains":["10.0.0.1"]})", 400, keep},
        BodyCase{"NameWithLineFeed", R"({"action":"add","domains":["a.test\n"]})", 400, keep}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives n0, n1 and so on with the suffix, all different, so that the number of names equals the
// number of entries they create.
std::vector<std::string> numberedNames(std::size_t n, const std::string& suffix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = "n";
        name += std::to_string(i);
        name += suffix;
        out.push_back(std::move(name));
    }
    return out;
}

TEST_F(DomainsEndpoint, NamesPerEditAreBoundedAt512) {
    EXPECT_EQ(edit("merge", numberedNames(513, ".test")).result_int(), 400);
    // The store was empty, so even a partly applied edit would have created the file.
    EXPECT_FALSE(domainFile());
    EXPECT_EQ(edit("merge", numberedNames(512, ".test")).result_int(), 200);
}

TEST_F(DomainsEndpoint, MoreThan512EnabledIsAConflictAndChangesNothing) {
    ASSERT_EQ(edit("merge", numberedNames(512, ".test")).result_int(), 200);
    auto full = domainFile();
    auto listing = get().body();

    // This is a valid edit of one name, but it would make 513 enabled, so it passes the decoding
    // and name checks and fails only at the count.
    Response res = edit("add", {"one-more.test"});

    EXPECT_EQ(res.result_int(), 409);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(header(res, http::field::cache_control), "no-store");
    EXPECT_EQ(domainFile(), full);
    EXPECT_EQ(get().body(), listing);
    // Disabling one makes room again; the count covers the whole result.
    EXPECT_EQ(edit("remove", {"n0.test"}).result_int(), 200);
    EXPECT_EQ(edit("add", {"one-more.test"}).result_int(), 200);
    // The list now has 513 entries, 512 of them enabled, so disabled ones do not count towards the
    // limit. Enabling n0.test again would make 513 enabled.
    EXPECT_EQ(edit("add", {"n0.test"}).result_int(), 409);
}

TEST_F(DomainsEndpoint, BodyBoundIsExactly160000Bytes) {
    std::string edit = R"({"action":"add","domains":["a.test"]})";
    // Blanks after the value are accepted by the decoder, so the padding changes the size and
    // nothing else.
    std::string atBound = edit + std::string(kEditBodyLimit - edit.size(), ' ');
    ASSERT_EQ(atBound.size(), 160000u);

    // One byte more fails while the body is read, before anything is decoded, and is answered with
    // 400 like a malformed edit.
    EXPECT_EQ(post(atBound + " ").result_int(), 400);
    EXPECT_EQ(get().body(), "[]\n");
    EXPECT_EQ(post(atBound).result_int(), 200);
    EXPECT_EQ(get().body(), "[\"a.test\"]\n");
}

TEST_F(DomainsEndpoint, NamesLoadedFromTheFileAreListedAndWrittenBack) {
    // The endpoint would refuse both names, one for its capitals and one for its final dot, but
    // loading takes them as they are.
    writeFile(dir.path() / "domains.json", R"({"Upper.Test":true,"dot.test.":false})");
    reopen();
    EXPECT_EQ(get().body(), "[\"Upper.Test\"]\n");

    ASSERT_EQ(edit("add", {"a.test"}).result_int(), 200);

    // An edit checks only the names it brings, so the loaded ones survive it. Capital U sorts
    // before the small letters in byte order.
    EXPECT_EQ(domainFile(), R"({"Upper.Test":true,"a.test":true,"dot.test.":false})");
}

TEST_F(DomainsEndpoint, AFailedStoreIs500AndKeepsTheOldList) {
    ASSERT_EQ(edit("add", {"old.test"}).result_int(), 200);
    // Take the folder away: the temporary file cannot be created.
    auto moved = dir.path().string() + "-moved";
    fs::rename(dir.path(), moved);

    Response res = edit("add", {"new.test"});

    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(header(res, http::field::cache_control), "no-store");
    // The handler replaces its rules only after a successful save, so the list in memory still
    // matches the last stored file.
    EXPECT_EQ(get().body(), "[\"old.test\"]\n");
    // The failed save must not have created the folder anew.
    EXPECT_FALSE(fs::exists(dir.path()));
    EXPECT_EQ(readFile(fs::path(moved) / "domains.json"), "{\"old.test\":true}");
    // The checks above are EXPECTs, so this line is reached even when they fail and the folder
    // returns to the name the fixture holds.
    fs::rename(moved, dir.path());
}

// ---- the lock ----------------------------------------------------------------

TEST_F(DomainsEndpoint, AnEditHoldsTheLockWhileRefusalsAndPreflightsPass) {
    asio::io_context io;
    // Only queues the handler; nothing runs before the io_context does. The completion handler
    // marks the exchange, so a test can tell a waiting request from a finished one.
    auto start = [&](FakeExchange& ex, Request r) {
        prepare(ex, r);
        asio::co_spawn(io, store->ServeHTTP(ex), [&ex](std::exception_ptr) { ex.finished = true; });
    };
    FakeExchange slowEdit(io), listing(io), preflight(io), stranger(io);
    // The body is withheld until release(), which stops this edit at the point where it already
    // holds the lock.
    slowEdit.holdBody = true;
    start(slowEdit, authed().with("POST", R"({"action":"add","domains":["slow.test"]})"));
    // Started after the edit, so the edit takes the lock first and this request has to queue.
    start(listing, authed());
    Request options;
    options.method = "OPTIONS";
    options.origin = kExtensionOrigin;
    start(preflight, options);
    Request wrongToken;
    wrongToken.authorization = "Bearer nope";
    start(stranger, wrongToken);

    // poll() runs whatever is ready and returns without waiting, leaving the edit at its body and
    // the listing in the queue.
    io.poll();
    EXPECT_FALSE(slowEdit.finished);
    EXPECT_FALSE(slowEdit.bodyRead);
    EXPECT_TRUE(store->mu.locked());
    // Only the listing waits; the preflight and the wrong token were answered before the handler
    // asks for the lock.
    EXPECT_EQ(store->mu.waiting(), 1u);
    EXPECT_FALSE(listing.finished);
    EXPECT_TRUE(preflight.finished);
    EXPECT_EQ(preflight.res.result_int(), 204);
    EXPECT_TRUE(stranger.finished);
    EXPECT_EQ(stranger.res.result_int(), 401);

    slowEdit.release();
    io.run();
    EXPECT_TRUE(slowEdit.finished);
    EXPECT_EQ(slowEdit.res.result_int(), 200);
    EXPECT_TRUE(listing.finished);
    // The lock passes to the listing after the edit has published its rules, so the new name must
    // be in it.
    EXPECT_EQ(listing.res.body(), "[\"slow.test\"]\n");
    EXPECT_FALSE(store->mu.locked());
}

TEST_F(DomainsEndpoint, ManyQueuedEditsAreServedInTurnAndAllKept) {
    asio::io_context io;
    std::vector<std::unique_ptr<FakeExchange>> exchanges;
    for (int i = 0; i < 40; ++i) {
        auto ex = std::make_unique<FakeExchange>(io);
        // Every second body is withheld, so the lock goes in turn to requests that can finish at
        // once and to ones that have to wait for their body. The first is withheld, which makes
        // the other 39 queue behind it.
        ex->holdBody = i % 2 == 0;
        prepare(*ex, authed().with("POST", R"({"action":"add","domains":["c)" + std::to_string(i) +
                                                R"(.test"]})"));
        asio::co_spawn(io, store->ServeHTTP(*ex), asio::detached);
        exchanges.push_back(std::move(ex));
    }
    io.poll();
    for (auto& ex : exchanges) ex->release();
    io.run();

    for (auto& ex : exchanges) EXPECT_EQ(ex->res.result_int(), 200);
    // Each edit copies the rules it finds and adds one name. Had two worked from the same copy,
    // one name would be lost and the count would fall below 40.
    EXPECT_EQ(store->rules->size(), 40u);
    reopen();
    // The last file written must also contain the names of all edits before it.
    EXPECT_EQ(store->rules->size(), 40u);
}

// An edit that got the lock, or its body, only after its answer's write
// deadline is not applied: it would be stored and never answered.
TEST_F(DomainsEndpoint, AnEditPastItsAnswerDeadlineIsNotApplied) {
    using Clock = std::chrono::steady_clock;
    asio::io_context io;
    auto start = [&](FakeExchange& ex, Request r) {
        prepare(ex, r);
        asio::co_spawn(io, store->ServeHTTP(ex), [&ex](std::exception_ptr) { ex.finished = true; });
    };
    FakeExchange holder(io), waiter(io), slowBody(io);
    holder.holdBody = true;
    start(holder, authed().with("POST", R"({"action":"add","domains":["first.test"]})"));
    // Shorter than the 300 ms run below, so the deadline passes while the holder still has the
    // lock.
    waiter.answerBy = Clock::now() + std::chrono::milliseconds(100);
    start(waiter, authed().with("POST", R"({"action":"add","domains":["late.test"]})"));

    io.run_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(waiter.finished) << "gave up waiting for the lock at its deadline";
    EXPECT_EQ(waiter.res.result_int(), 503);
    // The body is read only under the lock, so a request that never got it must not have touched
    // its body.
    EXPECT_FALSE(waiter.bodyRead);
    EXPECT_FALSE(holder.finished);

    // The lock comes in time, the body does not.
    slowBody.holdBody = true;
    // Counted from now, since the first run has already used up 300 ms.
    slowBody.answerBy = Clock::now() + std::chrono::milliseconds(100);
    start(slowBody, authed().with("POST", R"({"action":"add","domains":["slow.test"]})"));
    // Lets the first edit finish and hand the lock to the slow one, which then waits for its body
    // beyond its own deadline.
    holder.release();
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(holder.res.result_int(), 200);
    slowBody.release();
    io.run();
    // Shows that this refusal came from the time check after the body, not from the wait for the
    // lock as with the earlier request.
    EXPECT_TRUE(slowBody.bodyRead);
    EXPECT_EQ(slowBody.res.result_int(), 503);

    EXPECT_FALSE(store->mu.locked());
    // Neither late edit may appear, in the list or in the file.
    EXPECT_EQ(get().body(), "[\"first.test\"]\n");
    EXPECT_EQ(domainFile(), "{\"first.test\":true}");
}

// A slow store (a slow disk, a virus scanner) blocks neither the I/O thread
// nor the order of things: the file is stored before the answer, under the
// lock, on another thread.
TEST_F(DomainsEndpoint, TheFileIsStoredOffTheIOThreadUnderTheLock) {
    using Clock = std::chrono::steady_clock;
    // Long compared with the 5 ms tick, so a blocked I/O thread stands out clearly from ordinary
    // delays.
    constexpr auto kSlowSave = std::chrono::milliseconds(400);
    // Written by the saving thread while the tick reads it, hence atomic. The thread id is read
    // only after run() has returned, with the save long finished.
    std::atomic<bool> saving{false};
    std::thread::id saveThread;
    store->save = [&](const std::string& path, std::string_view data) {
        saveThread = std::this_thread::get_id();
        saving = true;
        std::this_thread::sleep_for(kSlowSave);
        saving = false;
        // The real save still runs after the delay, so the file can be checked at the end.
        return saveFile(path, data);
    };

    asio::io_context io;
    FakeExchange edit(io), listing(io);
    prepare(edit, authed().with("POST", R"({"action":"add","domains":["a.test"]})"));
    prepare(listing, authed());
    asio::co_spawn(io, store->ServeHTTP(edit), [&](std::exception_ptr) { edit.finished = true; });

    // A tick on the I/O thread measures how long it was kept from running;
    // the listing is sent once the save has begun and must wait for it.
    Clock::duration longestGap{};
    bool listingSent = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        asio::steady_timer tick(io);
        auto last = Clock::now();
        // Ends once the edit is finished and, if the listing was sent, that one too. A loop
        // without an end would keep run() from returning.
        while (!edit.finished || (listingSent && !listing.finished)) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asTuple);
            const auto now = Clock::now();
            // Normally a little over 5 ms; a save on this thread would stretch one gap to at least
            // 400 ms.
            longestGap = std::max(longestGap, now - last);
            last = now;
            // Sent only while the save is in progress, when the edit is sure to hold the lock, and
            // only once.
            if (saving && !listingSent) {
                listingSent = true;
                asio::co_spawn(io, store->ServeHTTP(listing), [&](std::exception_ptr) { listing.finished = true; });
            }
        }
    }, asio::detached);
    io.run();

    EXPECT_NE(saveThread, std::this_thread::get_id());
    // The limit of 200 ms leaves room for a busy machine and still lies far below the 400 ms of a
    // blocking save.
    EXPECT_LT(longestGap, kSlowSave / 2);
    // Without this, the test could pass although no request ever met the lock during a save.
    EXPECT_TRUE(listingSent);
    EXPECT_EQ(edit.res.result_int(), 200);
    EXPECT_EQ(listing.res.body(), "[\"a.test\"]\n") << "the listing waited for the stored edit";
    EXPECT_EQ(domainFile(), "{\"a.test\":true}");
    EXPECT_FALSE(store->mu.locked());
}

}  // namespace
}  // namespace zel::domains
