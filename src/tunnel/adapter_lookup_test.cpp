#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "core/cancel.hpp"
#include "tunnel/adapter_lookup.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = AdapterRounds::Clock;

// A reading function for the rounds: each reading gets the next index;
// readings listed in `throwOn` throw, and the first waits until `release`.
struct Reader {
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool firstWaits = false;
    int throwOn = 0;

    AdapterReading operator()() {
        const int call = ++calls;
        if (call == 1 && firstWaits) released.wait();
        if (call == throwOn) throw std::runtime_error("reading failed");
        AdapterReading reading;
        reading.adapter = platform::Adapter{"zel-family", true, static_cast<std::uint32_t>(call), {}};
        return reading;
    }
};

// What one waiter got: nothing yet, gave up, or the index of its reading
// (0 for a reading without an adapter).
struct Outcome {
    bool done = false;
    std::optional<std::uint32_t> index;
};

void wait(asio::io_context& io, AdapterRounds& rounds, Outcome& out, Clock::time_point deadline,
          CancelSignal* cancel = nullptr) {
    asio::co_spawn(io, [&rounds, &out, deadline, cancel]() -> awaitable<void> {
        auto reading = co_await rounds.next(deadline, cancel);
        if (reading) out.index = reading->adapter ? reading->adapter->index : 0;
        out.done = true;
    }, asio::detached);
}

// Runs `io` until `done` or 5 s.
template <class Done>
void runUntil(asio::io_context& io, Done done) {
    const auto give_up = Clock::now() + 5s;
    while (!done() && Clock::now() < give_up) {
        io.restart();
        io.run_for(10ms);
    }
}

const auto kLater = Clock::now() + 1h;

TEST(AdapterRounds, WaitersDuringASlowReadingShareTheNextRound) {
    asio::io_context io;
    Reader reader;
    reader.firstWaits = true;
    AdapterRounds rounds(std::ref(reader));
    Outcome first, others[3];
    wait(io, rounds, first, Clock::time_point::max());
    runUntil(io, [&] { return reader.calls == 1; });
    for (auto& o : others) wait(io, rounds, o, Clock::time_point::max());
    io.run_for(50ms);
    EXPECT_FALSE(first.done) << "the first round is still reading";
    reader.release.set_value();
    runUntil(io, [&] { return others[2].done; });
    EXPECT_EQ(first.index, 1u);
    for (auto& o : others) EXPECT_EQ(o.index, 2u) << "one later round serves every waiter";
    EXPECT_EQ(reader.calls, 2);
}

TEST(AdapterRounds, AThrowingReadingLeavesTheNextRoundsWorking) {
    asio::io_context io;
    Reader reader;
    reader.throwOn = 1;
    AdapterRounds rounds(std::ref(reader));
    Outcome failed, next;
    wait(io, rounds, failed, kLater);
    runUntil(io, [&] { return failed.done; });
    EXPECT_EQ(failed.index, 0u) << "a reading without an adapter";
    wait(io, rounds, next, kLater);
    runUntil(io, [&] { return next.done; });
    EXPECT_EQ(next.index, 2u);
}

TEST(AdapterRounds, AWaiterGivesUpAtItsDeadlineOrSignalWhileTheReadingHangs) {
    asio::io_context io;
    Reader reader;
    reader.firstWaits = true;
    AdapterRounds rounds(std::ref(reader));
    // `bounded` starts the hanging first round; the others wait for the next.
    Outcome bounded, cancelled, patient;
    CancelSignal cancel;
    const auto start = Clock::now();
    wait(io, rounds, bounded, start + 300ms);
    wait(io, rounds, cancelled, kLater, &cancel);
    wait(io, rounds, patient, kLater);
    runUntil(io, [&] { return reader.calls == 1; });
    io.run_for(20ms);
    cancel.fire();
    runUntil(io, [&] { return cancelled.done; });
    EXPECT_TRUE(cancelled.done);
    EXPECT_FALSE(cancelled.index) << "cancelled: no reading";
    EXPECT_FALSE(bounded.done) << "the signal ends its waiter's wait at once, and only that one";
    // Dials that give up while the reading hangs leave no waiter behind.
    Outcome givingUp[20];
    for (auto& out : givingUp) wait(io, rounds, out, start + 300ms);
    runUntil(io, [&] {
        return bounded.done && std::all_of(std::begin(givingUp), std::end(givingUp),
                                           [](const Outcome& out) { return out.done; });
    });
    EXPECT_FALSE(bounded.index);
    EXPECT_GE(Clock::now() - start, 300ms);
    for (const auto& out : givingUp) EXPECT_TRUE(out.done && !out.index);
    EXPECT_EQ(rounds.waiting(), 1u) << "only the patient waiter waits for the next round";
    EXPECT_FALSE(patient.done);
    reader.release.set_value();
    runUntil(io, [&] { return patient.done; });
    EXPECT_EQ(patient.index, 2u);
    // A signal that fired before the wait: nothing is waited for.
    Outcome late;
    wait(io, rounds, late, kLater, &cancel);
    runUntil(io, [&] { return late.done; });
    EXPECT_TRUE(late.done);
    EXPECT_FALSE(late.index);
}

}  // namespace
}  // namespace zel
