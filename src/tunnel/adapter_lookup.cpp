#include "tunnel/adapter_lookup.hpp"

#include <map>
#include <utility>

namespace zel {
namespace {

AdapterReading readingOf(Result<platform::Adapter> adapter) {
    AdapterReading reading;
    if (!adapter) {
        reading.missing = adapter.failure().is(platform::errNoSuchAdapter);
        return reading;
    }
    if (adapter.value().up) reading.addresses = platform::adapterAddresses(adapter.value());
    reading.adapter = std::move(adapter.value());
    return reading;
}

AdapterRounds& roundsFor(const std::string& name) {
    // One set of rounds per adapter name, for the life of the process.
    static std::mutex mutex;
    static auto* all = new std::map<std::string, std::unique_ptr<AdapterRounds>>;
    std::lock_guard lock(mutex);
    auto& rounds = (*all)[name];
    if (!rounds) rounds = std::make_unique<AdapterRounds>([name] { return readAdapterNow(name); });
    return *rounds;
}

}  // namespace

// One dial waiting for its round: the reading is handed over on the dial's
// own executor, where the dial waits on `wake` (set to its deadline).
struct AdapterRounds::Waiter {
    Waiter(const asio::any_io_executor& ex, Clock::time_point deadline)
        : executor(ex), wake(ex, deadline) {}
    asio::any_io_executor executor;
    asio::steady_timer wake;
    std::optional<AdapterReading> reading;
    bool cancelled = false;
};

AdapterRounds::AdapterRounds(std::function<AdapterReading()> read) : read_(std::move(read)) {}

AdapterRounds::~AdapterRounds() { thread_.join(); }

void AdapterRounds::join(std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mutex_);
    next_.push_back(std::move(waiter));
    if (!running_) startRound();
}

// Called with the mutex held.
void AdapterRounds::startRound() {
    running_ = true;
    asio::post(thread_, [this, batch = std::exchange(next_, {})]() mutable {
        AdapterReading reading;
        try {
            reading = read_();
        } catch (...) {
            // Nothing is known of the adapter: the dials fail as without one.
            reading = AdapterReading{};
        }
        for (auto& waiter : batch) {
            // The waiter moves into the hand-over, so that it is released on
            // its own executor, never on this thread. A waiter that gave up
            // meanwhile takes the reading and no one looks at it.
            const asio::any_io_executor executor = waiter->executor;
            asio::post(executor, [waiter = std::move(waiter), reading] {
                waiter->reading = reading;
                waiter->wake.cancel();
            });
        }
        std::lock_guard lock(mutex_);
        running_ = false;
        if (!next_.empty()) startRound();
    });
}

awaitable<std::optional<AdapterReading>> AdapterRounds::next(Clock::time_point deadline, CancelSignal* cancel) {
    if (cancel && cancel->fired()) co_return std::nullopt;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
    join(waiter);
    if (cancel) {
        cancel->onFire([waiter] {
            waiter->cancelled = true;
            waiter->wake.cancel();
        });
    }
    while (!waiter->reading && !waiter->cancelled && Clock::now() < deadline)
        co_await waiter->wake.async_wait(asTuple);
    if (cancel) cancel->clearHandler();
    if (!waiter->reading) leave(waiter);
    co_return std::exchange(waiter->reading, std::nullopt);
}

// A waiter that gave up before its round started leaves it, so that dials
// that give up while a reading hangs do not pile up.
void AdapterRounds::leave(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(next_, waiter);
}

std::size_t AdapterRounds::waiting() {
    std::lock_guard lock(mutex_);
    return next_.size();
}

AdapterReading readAdapterNow(const std::string& name) { return readingOf(platform::findAdapter(name)); }

awaitable<std::optional<AdapterReading>> readAdapter(std::string name,
                                                     AdapterRounds::Clock::time_point deadline,
                                                     CancelSignal* cancel) {
    // The system vouches that nothing changed since the last reading: that
    // reading is the adapter as it is now, and no round is needed.
    if (auto known = platform::knownAdapter(name)) co_return readingOf(std::move(*known));
    co_return co_await roundsFor(name).next(deadline, cancel);
}

}  // namespace zel
