#include "tunnel/adapter_lookup.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zel {
namespace {

AdapterReading readingOf(Result<platform::Adapter> adapter) {
    AdapterReading reading;
    if (!adapter) return reading;
    if (adapter.value().up) reading.addresses = platform::adapterAddresses(adapter.value());
    reading.adapter = std::move(adapter.value());
    return reading;
}

// One dial waiting for its round: the reading is handed over on the dial's
// own executor, where the dial waits on `wake`.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : executor(ex), wake(ex, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor executor;
    asio::steady_timer wake;
    std::optional<AdapterReading> reading;
};

class Rounds {
public:
    explicit Rounds(std::string name) : name_(std::move(name)) {}

    void join(std::shared_ptr<Waiter> waiter) {
        std::lock_guard lock(mutex_);
        next_.push_back(std::move(waiter));
        if (!running_) startRound();
    }

private:
    // Called with the mutex held.
    void startRound() {
        running_ = true;
        asio::post(thread_, [this, batch = std::exchange(next_, {})]() mutable {
            const AdapterReading reading = readAdapterNow(name_);
            for (auto& waiter : batch) {
                // The waiter moves into the hand-over, so that it is released
                // on its own executor, never on this thread.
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

    const std::string name_;
    std::mutex mutex_;
    bool running_ = false;
    std::vector<std::shared_ptr<Waiter>> next_;
    asio::thread_pool thread_{1};
};

Rounds& roundsFor(const std::string& name) {
    // One set of rounds per adapter name, for the life of the process.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Rounds>>* all = new std::map<std::string, std::unique_ptr<Rounds>>;
    std::lock_guard lock(mutex);
    auto& rounds = (*all)[name];
    if (!rounds) rounds = std::make_unique<Rounds>(name);
    return *rounds;
}

}  // namespace

AdapterReading readAdapterNow(const std::string& name) { return readingOf(platform::findAdapter(name)); }

awaitable<AdapterReading> readAdapter(const std::string& name) {
    // The system vouches that nothing changed since the last reading: that
    // reading is the adapter as it is now, and no round is needed.
    if (auto known = platform::knownAdapter(name)) co_return readingOf(std::move(*known));
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    roundsFor(name).join(waiter);
    while (!waiter->reading) co_await waiter->wake.async_wait(asTuple);
    co_return std::move(*waiter->reading);
}

}  // namespace zel
