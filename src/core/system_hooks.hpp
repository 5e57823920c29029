// What the ground floor needs from the system it runs on: the text of a
// system error code (Failure::fromCode), the local time, standard error and
// the end of the process (the log). The platform layer hands its own down at
// start-up (platform::installCoreHooks, the first thing every program does),
// so that core includes nothing above it. Until then portable stand-ins
// serve: the error category's own text, the C library's local time and
// standard error, and std::_Exit.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

namespace zel {

struct SystemHooks {
    std::string (*errorText)(std::error_code);
    std::tm (*localTime)(std::time_t);
    // One unbuffered write.
    void (*writeStderr)(std::string_view);
    // Ends the process at once; never returns.
    void (*exitProcess)(int);
};

// Replaces the hooks in use; called at start-up, before a second thread runs.
void installSystemHooks(const SystemHooks& hooks);

// The hooks in use.
const SystemHooks& systemHooks();

}  // namespace zel
