// The domain store's own thread, for the file work that may block: writing
// the domain list file and flushing it to stable storage take as long as the
// disk (or a virus scanner looking at the new file) wants, and on the I/O
// thread that would freeze every connection of the relay meanwhile.
#pragma once

#include <functional>

#include "core/failure.hpp"
#include "net/asio.hpp"

namespace zel::domains {

// Runs `work` on the store's thread; the caller resumes on its own executor
// with the result. Calls run one at a time, in the order they were made.
awaitable<MaybeFailure> onStoreThread(std::function<MaybeFailure()> work);

}  // namespace zel::domains
