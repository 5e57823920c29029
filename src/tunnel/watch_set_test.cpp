#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tunnel/watch_set.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AdapterReading adapterWith(std::uint32_t index, std::vector<std::string> addresses) {
    AdapterReading reading;
    reading.adapter = platform::Adapter{"zel-family", true, index, std::move(addresses)};
    return reading;
}

// A system whose reports the test sends, whose reliability the test sets,
// and whose readings return `adapter` as it was when the reading started,
// `readTakes` later.
struct FakeSystem {
    asio::io_context io;
    std::function<void()> report;
    bool reportInside = false;  // the first report comes inside the start
    std::atomic<bool> reported{true};
    AdapterReading adapter = adapterWith(7, {"10.173.45.9/24"});
    std::chrono::milliseconds readTakes{0};
    int reads = 0;

    WatchSystem system() {
        return WatchSystem{
            [this](const asio::any_io_executor&, std::function<void()> changed) {
                report = std::move(changed);
                if (reportInside) report();
            },
            [this] { return reported.load(); },
            [this]() -> awaitable<std::optional<AdapterReading>> {
                ++reads;
                AdapterReading atStart = adapter;
                if (readTakes.count()) {
                    asio::steady_timer timer(io, readTakes);
                    co_await timer.async_wait(asTuple);
                }
                co_return atStart;
            },
            50ms,
        };
    }

    // A report as the platform delivers it: on the watch executor.
    void sendReport() {
        asio::post(io, [this] { report(); });
    }

    void runFor(std::chrono::milliseconds span) {
        io.restart();
        io.run_for(span);
    }

    template <class Done>
    void runUntil(Done done, std::chrono::milliseconds limit = 3000ms) {
        const auto giveUp = Clock::now() + limit;
        while (!done() && Clock::now() < giveUp) runFor(10ms);
    }
};

// A watched connection whose end the test sees.
struct Watched {
    std::shared_ptr<WatchSet::Entry> entry;
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);

    Watched(asio::io_context& io, const char* address) {
        entry = std::make_shared<WatchSet::Entry>(WatchSet::Entry{
            TunnelOrigin{7, asio::ip::make_address_v4(address)}, io.get_executor(), [e = ended] { *e = true; }});
    }
};

}  // namespace

TEST(WatchSet, WhenAnOriginHasGone) {
    const TunnelOrigin origin{7, asio::ip::make_address_v4("10.173.45.9")};
    auto adapter = [](std::uint32_t index, bool up, std::optional<std::vector<std::string>> addresses) {
        AdapterReading reading;
        reading.adapter = platform::Adapter{"zel-family", up, index, std::move(addresses)};
        return reading;
    };
    AdapterReading missing;
    missing.missing = true;
    struct Case {
        const char* what;
        AdapterReading reading;
        bool gone;
    };
    const Case cases[] = {
        {"address kept", adapter(7, true, {{"10.173.45.3/24", "10.173.45.9/24"}}), false},
        {"link down, address kept", adapter(7, false, {{"10.173.45.9/24"}}), false},
        {"address gone", adapter(7, true, {{"10.173.45.10/24"}}), true},
        {"no address left", adapter(7, false, {{}}), true},
        {"adapter made again", adapter(8, true, {{"10.173.45.9/24"}}), true},
        {"adapter missing", missing, true},
        {"lookup failed", AdapterReading{}, false},
        {"addresses unreadable", adapter(7, true, std::nullopt), false},
    };
    for (const auto& c : cases) EXPECT_EQ(originGone(origin, c.reading), c.gone) << c.what;
}

TEST(WatchSet, AReportEndsExactlyTheConnectionsWhoseAddressWent) {
    FakeSystem fake;
    WatchSet set(fake.system());
    set.start(fake.io.get_executor());
    Watched kept(fake.io, "10.173.45.9"), gone(fake.io, "10.173.45.10");
    set.add(kept.entry, set.changes());
    set.add(gone.entry, set.changes());
    fake.runFor(100ms);
    EXPECT_EQ(fake.reads, 0) << "while every change is reported, nothing reads without a report";
    fake.sendReport();
    fake.runUntil([&] { return *gone.ended; });
    EXPECT_TRUE(*gone.ended);
    EXPECT_FALSE(*kept.ended);
    set.remove(kept.entry);
    set.remove(gone.entry);
}

// The reports break while connections are watched (Linux: the netlink
// socket fails and cannot be opened again): the adapter is read once a
// second from then on, and an address that goes without any report still
// ends its connection. Once reports work again, the reading stops.
TEST(WatchSet, WhenReportsBreakTheAdapterIsReadUntilTheyWorkAgain) {
    FakeSystem fake;
    WatchSet set(fake.system());
    set.start(fake.io.get_executor());
    Watched conn(fake.io, "10.173.45.9");
    set.add(conn.entry, set.changes());
    fake.reported = false;
    fake.sendReport();  // the break itself is reported
    fake.runUntil([&] { return fake.reads >= 1; });
    EXPECT_FALSE(*conn.ended);
    fake.adapter = adapterWith(7, {"10.173.45.66/24"});  // no report follows
    fake.runUntil([&] { return *conn.ended; });
    EXPECT_TRUE(*conn.ended) << "an address gone while reports were broken never ended its connection";

    Watched later(fake.io, "10.173.45.66");
    set.add(later.entry, set.changes());
    fake.reported = true;
    fake.sendReport();
    fake.runFor(200ms);
    const int reads = fake.reads;
    fake.runFor(300ms);
    EXPECT_EQ(fake.reads, reads) << "reports work again: nothing reads on its own";
    set.remove(conn.entry);
    set.remove(later.entry);
}

// A report that comes inside the start of the reports (where the platform
// runs its first report at once, on the caller's thread) must not find the
// set locked.
TEST(WatchSet, AReportInsideTheStartDoesNotDeadlock) {
    FakeSystem fake;
    fake.reportInside = true;
    WatchSet set(fake.system());
    std::promise<void> started;
    auto done = started.get_future();
    std::thread([&set, &fake, &started] {
        set.start(fake.io.get_executor());
        started.set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "start() deadlocked on its own report";
    EXPECT_EQ(set.changes(), 1u);
}

// A report handled while a dial was between its reading and its
// registration checked the set without that dial: the dial's registration
// checks once more. A dial registered with no report since its reading
// costs no reading.
TEST(WatchSet, AReportBetweenADialsReadingAndItsRegistrationGetsACheck) {
    FakeSystem fake;
    WatchSet set(fake.system());
    set.start(fake.io.get_executor());

    const auto seen = set.changes();
    // The adapter is made again (a new index) after the dial's reading.
    fake.adapter = adapterWith(8, {"10.173.45.9/24"});
    fake.sendReport();
    fake.runFor(50ms);
    EXPECT_EQ(fake.reads, 0) << "nothing watched: nothing to read for";
    Watched stale(fake.io, "10.173.45.9");
    set.add(stale.entry, seen);
    fake.runUntil([&] { return *stale.ended; });
    EXPECT_TRUE(*stale.ended) << "a dial from the old adapter stayed watched as if it were current";
    set.remove(stale.entry);

    const int reads = fake.reads;
    Watched current(fake.io, "10.173.45.9");
    current.entry->origin.index = 8;
    set.add(current.entry, set.changes());
    fake.runFor(200ms);
    EXPECT_EQ(fake.reads, reads);
    EXPECT_FALSE(*current.ended);
    set.remove(current.entry);
}

// A check judges only the connections watched when its reading started: a
// dial that registers meanwhile, from the address the adapter has now,
// is not ended by the older reading.
TEST(WatchSet, ACheckLeavesConnectionsRegisteredDuringItsReading) {
    FakeSystem fake;
    fake.readTakes = 200ms;
    WatchSet set(fake.system());
    set.start(fake.io.get_executor());
    Watched old(fake.io, "10.173.45.9");
    set.add(old.entry, set.changes());
    fake.sendReport();
    fake.runUntil([&] { return fake.reads == 1; });
    // The address moves while the reading of the old one is under way; the
    // new dial's own reading shows the new address.
    fake.adapter = adapterWith(7, {"10.173.45.66/24"});
    Watched fresh(fake.io, "10.173.45.66");
    set.add(fresh.entry, set.changes());
    fake.runFor(400ms);
    EXPECT_FALSE(*fresh.ended) << "ended by a reading older than its dial";
    EXPECT_FALSE(*old.ended) << "the first reading still showed its address";
    set.remove(old.entry);
    set.remove(fresh.entry);
}

}  // namespace zel
