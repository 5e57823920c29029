/*
 * Builds log lines and sends them through the installed system hooks, so the clock conversion, the
 * output and the way the process ends can be exchanged at start-up.
 */
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/system_hooks.hpp"

namespace zel {

std::string formatLogLine(std::time_t when, const std::string& message) {
    std::tm t = systemHooks().localTime(when);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return stamp + message + "\n";
}

void logLine(const std::string& message) {
    systemHooks().writeStderr(formatLogLine(std::time(nullptr), message));
}

void logFatal(const std::string& message) {
    logLine(message);
    systemHooks().exitProcess(1);
    std::_Exit(1);  // the hook never returns; this only tells the compiler so
}

std::string describeException(std::exception_ptr e) {
    try {
        // A null pointer must not reach std::rethrow_exception; it falls through to the text
        // below, as does anything not derived from std::exception.
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown exception";
}

}  // namespace zel
