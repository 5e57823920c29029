// The tunnel adapter as a dial sees it, read without blocking an I/O thread.
//
//   dial 1 ─┐                       ┌─▶ dial 1 resumes with reading B
//   dial 2 ─┼─ wait for the next ───┼─▶ dial 2 resumes with reading B
//   dial 3 ─┘  round               ─┘
//            round A (running) │ round B starts when A ends │
//   lookup thread: ───────[ read A ]──────[ read B ]─────────────
//
// When the platform vouches that nothing changed since its last reading
// (platform::knownAdapter), a dial takes that reading at once. Otherwise:
// reading an adapter can take milliseconds (on Windows it asks the system's
// network stack; under Wine even more). The reading runs on a thread of its
// own, in rounds: every dial that arrives while a round runs waits for the
// next round, which starts when the running one ends and serves all of them
// at once. A dial therefore always gets a reading that started after it
// arrived (the adapter as it is at the moment of the dial), and the number
// of readings never grows with the number of dials. A dial waits for its
// round only until its own deadline or cancel signal: a slow or stuck
// reading holds no dial past its bound (the round goes on without it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "net/asio.hpp"
#include "platform/platform.hpp"

namespace zel {

struct AdapterReading {
    // Absent when there is no such adapter or the lookup failed.
    std::optional<platform::Adapter> adapter;
    // Set when the system said that there is no such adapter (a failed
    // lookup says nothing about the adapter and leaves this clear).
    bool missing = false;
    // The adapter's addresses ("address/prefix"), read when it is up; the
    // failure of reading them otherwise.
    Result<std::vector<std::string>> addresses = std::vector<std::string>{};
};

// Reads the adapter named `name` now, on the calling thread.
AdapterReading readAdapterNow(const std::string& name);

// Readings made by `read` on a thread of their own, in rounds (see above).
// A reading that throws gives the round's dials an empty reading (no
// adapter, not `missing`), and the next round starts as usual.
class AdapterRounds {
public:
    using Clock = std::chrono::steady_clock;

    explicit AdapterRounds(std::function<AdapterReading()> read);
    // Waits for the running round, if any.
    ~AdapterRounds();
    AdapterRounds(const AdapterRounds&) = delete;
    AdapterRounds& operator=(const AdapterRounds&) = delete;

    // The reading of the next round; nothing when `deadline` passes or
    // `cancel` (nullptr: never) fires first.
    awaitable<std::optional<AdapterReading>> next(Clock::time_point deadline, CancelSignal* cancel);

    // How many dials wait for the next round (for tests).
    std::size_t waiting();

private:
    struct Waiter;
    void join(std::shared_ptr<Waiter> waiter);
    void leave(const std::shared_ptr<Waiter>& waiter);
    void startRound();

    const std::function<AdapterReading()> read_;
    std::mutex mutex_;
    bool running_ = false;
    std::vector<std::shared_ptr<Waiter>> next_;
    asio::thread_pool thread_{1};
};

// The adapter named `name`: the platform's known reading at once, else the
// next round of that name's rounds, within `deadline` and `cancel` as
// AdapterRounds::next. The name is taken by value: the task may start after
// the caller's expression has ended (a text made from a literal for the
// call would be gone by then).
awaitable<std::optional<AdapterReading>> readAdapter(std::string name,
                                                     AdapterRounds::Clock::time_point deadline,
                                                     CancelSignal* cancel);

}  // namespace zel
