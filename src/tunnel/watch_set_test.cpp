#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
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

// The ways a reading can tell nothing about the adapter.
enum class Untold {
    none,        // the reading tells
    notMade,     // no reading at all (its round gave up)
    lookup,      // the lookup failed (EMFILE, say): no adapter, not missing
    addresses,   // the adapter without its address list
    throws,      // the reading throws
    hangs,       // the reading never returns (well past the watch's bound)
};

// A system whose reports the test sends, whose reliability the test sets,
// and whose readings return `adapter` as it was when the reading started,
// `readTakes` later. The first `untoldReads` readings tell nothing, in the
// way `untold` says.
struct FakeSystem {
    asio::io_context io;
    std::function<void()> report;
    bool reportInside = false;  // the first report comes inside the start
    std::atomic<bool> reported{true};
    bool reportedThrows = false;  // asking whether reports work throws
    AdapterReading adapter = adapterWith(7, {"10.173.45.9/24"});
    std::chrono::milliseconds readTakes{0};
    Untold untold = Untold::none;
    int untoldReads = 0;
    int reads = 0;

    WatchSystem system() {
        return WatchSystem{
            [this](const asio::any_io_executor&, std::function<void()> changed) {
                report = std::move(changed);
                if (reportInside) report();
            },
            [this] {
                if (reportedThrows) throw std::bad_alloc();
                return reported.load();
            },
            [this](Clock::time_point) -> awaitable<std::optional<AdapterReading>> {
                ++reads;
                AdapterReading atStart = adapter;
                const Untold now = reads <= untoldReads ? untold : Untold::none;
                const auto takes = now == Untold::hangs ? std::chrono::milliseconds(1h) : readTakes;
                if (takes.count()) {
                    asio::steady_timer timer(io, takes);
                    co_await timer.async_wait(asTuple);
                }
                switch (now) {
                    case Untold::notMade: co_return std::nullopt;
                    case Untold::lookup: co_return AdapterReading{};
                    case Untold::addresses: atStart.adapter->addresses.reset(); break;
                    case Untold::throws: throw std::runtime_error("reading failed");
                    default: break;
                }
                co_return atStart;
            },
            50ms,
            100ms,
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
    // Shared with the thread, which outlives the test if start() hangs.
    auto fake = std::make_shared<FakeSystem>();
    fake->reportInside = true;
    auto set = std::make_shared<WatchSet>(fake->system());
    auto started = std::make_shared<std::promise<void>>();
    auto done = started->get_future();
    std::thread([set, fake, started] {
        set->start(fake->io.get_executor());
        started->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "start() deadlocked on its own report";
    EXPECT_EQ(set->changes(), 1u);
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

// A check whose reading tells nothing (a lookup that fails for want of a
// descriptor, a reading that throws or hangs) is followed by another reading
// a little later, until one tells, even while every change is reported: the
// connection whose address went during the failed reading still ends,
// without any further report. Once a reading tells, the readings stop.
TEST(WatchSet, AReadingThatTellsNothingIsFollowedByAnotherUntilOneTells) {
    struct Case {
        const char* what;
        Untold untold;
    };
    const Case cases[] = {
        {"no reading made", Untold::notMade},
        {"the lookup failed", Untold::lookup},
        {"the addresses unreadable", Untold::addresses},
        {"the reading threw", Untold::throws},
        {"the reading hung", Untold::hangs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem fake;
        fake.untold = c.untold;
        fake.untoldReads = 2;
        WatchSet set(fake.system());
        set.start(fake.io.get_executor());
        Watched conn(fake.io, "10.173.45.9");
        set.add(conn.entry, set.changes());
        // The address moves, and its one report comes while lookups fail.
        fake.adapter = adapterWith(7, {"10.173.45.66/24"});
        fake.sendReport();
        fake.runUntil([&] { return *conn.ended; });
        EXPECT_TRUE(*conn.ended) << "stayed open after its address went; readings: " << fake.reads;
        EXPECT_GE(fake.reads, 3);
        const int reads = fake.reads;
        fake.runFor(300ms);
        EXPECT_EQ(fake.reads, reads) << "a reading that told goes on reading while reports work";
        set.remove(conn.entry);
    }
}

// A connection found gone is ended once, however many checks follow (its
// end may do nothing yet: a dial's end while its caller takes over). An end
// given after it was found gone runs at once.
TEST(WatchSet, AGoneConnectionIsEndedOnce) {
    FakeSystem fake;
    WatchSet set(fake.system());
    set.start(fake.io.get_executor());
    Watched conn(fake.io, "10.173.45.9");
    int ends = 0;
    conn.entry->end = [&] { ++ends; };
    set.add(conn.entry, set.changes());
    fake.adapter = adapterWith(7, {"10.173.45.66/24"});
    for (int i = 0; i < 20; ++i) {
        fake.sendReport();
        fake.runFor(10ms);
    }
    fake.runUntil([&] { return fake.reads >= 20; }, 1000ms);
    EXPECT_EQ(ends, 1) << "after " << fake.reads << " readings";
    bool closed = false;
    conn.entry->setEnd([&] { closed = true; });
    EXPECT_TRUE(closed) << "the end given after the connection was found gone never ran";
    set.remove(conn.entry);
}

// A registration that throws (here: asking the system whether reports work)
// leaves nothing watched: the caller's watch never came to be, and an end
// that ran later would reach what the caller has already destroyed.
TEST(WatchSet, ARegistrationThatThrowsLeavesNothingWatched) {
    FakeSystem fake;
    WatchSet set(fake.system());
    set.start(fake.io.get_executor());
    Watched conn(fake.io, "10.173.45.9");
    fake.reportedThrows = true;
    EXPECT_THROW(set.add(conn.entry, set.changes()), std::bad_alloc);
    fake.reportedThrows = false;
    fake.adapter = adapterWith(7, {"10.173.45.66/24"});
    fake.sendReport();
    fake.runFor(200ms);
    EXPECT_FALSE(*conn.ended) << "a watch that never came to be was ended";
    EXPECT_EQ(fake.reads, 0) << "nothing is watched: nothing to read for";
}

}  // namespace zel
