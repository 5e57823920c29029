#include "domains/store_thread.hpp"

namespace zel::domains {
namespace {

// Made on first use and never destroyed: the relay ends through a process
// exit, and a pool joined at exit could wait on a save the exit cut short.
asio::thread_pool& storeThread() {
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

}  // namespace

awaitable<MaybeFailure> onStoreThread(std::function<MaybeFailure()> work) {
    // The caller's executor has no other work while it waits: it must not
    // run out and stop before the result comes back.
    const auto busy = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
    co_return co_await asio::co_spawn(
        storeThread(), [&work]() -> awaitable<MaybeFailure> { co_return work(); }, use_awaitable);
}

}  // namespace zel::domains
