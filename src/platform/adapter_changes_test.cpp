// The adapter view and the change reports from system callbacks, driven by
// fake registrations that give a handle or not, call back or not, and call
// back once inside the registering call as Wine does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/adapter_view.hpp"
#include "platform/change_callbacks.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

platform::Adapter adapter(std::uint32_t index) {
    return platform::Adapter{"zel-family", true, index, std::vector<std::string>{"10.173.45.2/24"}};
}

// A lookup that counts its calls and gives the adapter with the next index.
struct Lookups {
    int calls = 0;
    Result<platform::Adapter> operator()(const std::string&) { return adapter(static_cast<std::uint32_t>(++calls)); }
};

// A registration as the system does it: a handle or none, and perhaps the
// initial notification inside the call. While it runs it also asks the view,
// so that a lock held across the call would deadlock here.
struct FakeRegistration {
    platform::AdapterView* view;
    bool handle;
    bool initialInside;
    platform::CallbackReports* registered = nullptr;

    bool operator()(platform::CallbackReports& reports) {
        registered = &reports;
        view->watched();
        if (initialInside) reports.report();
        return handle;
    }
};

}  // namespace

TEST(AdapterChanges, TheViewIsTrustedExactlyWhenBothRegistrationsGiveAHandle) {
    struct Case {
        const char* what;
        bool addressHandle, interfaceHandle, initialInside;
        bool trusted;
    };
    const Case cases[] = {
        {"Windows: both handles", true, true, false, true},
        {"both handles, initial notification inside", true, true, true, true},
        {"Wine: no handles, initial notification inside", false, false, true, false},
        {"no address handle", false, true, false, false},
        {"no interface handle", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        platform::AdapterView view(true);
        std::atomic<int> changed{0};
        platform::CallbackReports reports(view, io.get_executor(), [&] { ++changed; });
        FakeRegistration addresses{&view, c.addressHandle, c.initialInside};
        FakeRegistration interfaces{&view, c.interfaceHandle, false};
        reports.start(std::ref(addresses), std::ref(interfaces));
        io.run();
        EXPECT_EQ(reports.trusted(), c.trusted);
        EXPECT_EQ(view.watched(), c.trusted);
        EXPECT_EQ(changed, (c.initialInside ? 1 : 0) + (c.trusted ? 1 : 0))
            << "each inside report, and the start of trusted reports, is a change";

        Lookups lookups;
        auto first = view.find("zel-family", std::ref(lookups));
        ASSERT_TRUE(first.ok());
        auto known = view.known("zel-family");
        EXPECT_EQ(known.has_value(), c.trusted) << "a dial reads the adapter itself unless reports are trusted";
        if (!c.trusted) continue;
        EXPECT_EQ(known->value().index, 1u);
        EXPECT_FALSE(view.known("other")) << "only the name looked up is kept";

        // A change, reported from a thread of the system's: the reading is
        // stale at once, before the executor has run the report.
        std::thread([&] { addresses.registered->report(); }).join();
        EXPECT_FALSE(view.known("zel-family"));
        EXPECT_TRUE(view.watched());
        io.restart();
        io.run();
        EXPECT_EQ(changed, (c.initialInside ? 1 : 0) + 2);
        auto fresh = view.find("zel-family", std::ref(lookups));
        EXPECT_EQ(view.known("zel-family")->value().index, 2u);
        std::thread([&] { interfaces.registered->report(); }).join();
        EXPECT_FALSE(view.known("zel-family")) << "an interface change makes it stale too";
    }
}

TEST(AdapterChanges, TheViewKeepsOnlyReadingsOfTheAdapterAsItIs) {
    platform::AdapterView view(true);
    view.stale(true);
    // A failed lookup (no descriptor free, say) tells nothing: not kept.
    EXPECT_FALSE(view.find("zel-family", [](const std::string&) -> Result<platform::Adapter> {
                         return Failure::make("socket: too many open files");
                     }).ok());
    EXPECT_FALSE(view.known("zel-family"));
    // The system's word that there is no such adapter is a reading.
    EXPECT_FALSE(view.find("zel-family", [](const std::string&) -> Result<platform::Adapter> {
                         return Failure::wrap("no adapter named zel-family", platform::errNoSuchAdapter);
                     }).ok());
    ASSERT_TRUE(view.known("zel-family"));
    EXPECT_FALSE(view.known("zel-family")->ok());
    // A report while a lookup runs: that lookup may be older than the change.
    view.find("zel-family", [&](const std::string&) -> Result<platform::Adapter> {
        view.stale(true);
        return adapter(3);
    });
    EXPECT_FALSE(view.known("zel-family"));
    // Reports no longer relied on: nothing is kept.
    view.stale(false);
    view.find("zel-family", [](const std::string&) -> Result<platform::Adapter> { return adapter(4); });
    EXPECT_FALSE(view.known("zel-family"));
    // A view that is off keeps nothing, yet says whether changes are reported.
    platform::AdapterView off(false);
    off.stale(true);
    off.find("zel-family", [](const std::string&) -> Result<platform::Adapter> { return adapter(5); });
    EXPECT_FALSE(off.known("zel-family"));
    EXPECT_TRUE(off.watched());
}

// A report from a system thread that reads "not trusted" just before the
// start trusts the view, and marks the view just after the start did: the
// view must end trusted, or every dial would read the adapter itself (and
// nothing would read it once a second) until some later callback.
TEST(AdapterChanges, AReportRacingTheStartLeavesTheViewTrusted) {
    asio::io_context io;
    platform::AdapterView view(true);
    platform::CallbackReports reports(view, io.get_executor(), [] {});
    std::promise<void> read, go;
    auto hasRead = read.get_future();
    auto goOn = go.get_future().share();
    std::atomic<bool> once{false};
    reports.afterReading = [&] {
        if (once.exchange(true)) return;
        read.set_value();
        goOn.wait();
    };
    std::thread racer;
    auto addresses = [&](platform::CallbackReports& r) {
        racer = std::thread([&r] { r.report(); });
        hasRead.wait();  // the report has read "not trusted"
        return true;
    };
    auto interfaces = [](platform::CallbackReports&) { return true; };
    reports.start(addresses, interfaces);
    go.set_value();  // the report marks the view now, after the start did
    racer.join();
    EXPECT_TRUE(reports.trusted());
    EXPECT_TRUE(view.watched()) << "a report racing the start left the view untrusted";
}

}  // namespace zel
