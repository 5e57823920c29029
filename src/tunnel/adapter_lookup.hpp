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
// of readings never grows with the number of dials.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "net/asio.hpp"
#include "platform/platform.hpp"

namespace zel {

struct AdapterReading {
    // Absent when there is no such adapter or the lookup failed.
    std::optional<platform::Adapter> adapter;
    // The adapter's addresses ("address/prefix"), read when it is up; the
    // failure of reading them otherwise.
    Result<std::vector<std::string>> addresses = std::vector<std::string>{};
};

// Reads the adapter named `name` now, on the calling thread.
AdapterReading readAdapterNow(const std::string& name);

// Reads the adapter named `name` in the next round (see above).
awaitable<AdapterReading> readAdapter(const std::string& name);

}  // namespace zel
