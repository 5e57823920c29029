/*
 * Holds the one process-wide hook table, which starts out with the portable functions below and is
 * overwritten as a whole by an install.
 */
#include "core/system_hooks.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zel {

namespace {

std::string categoryText(std::error_code code) { return code.message(); }

std::tm libraryLocalTime(std::time_t t) {
    // std::localtime shares one result between all callers.
    static std::mutex shared;
    const std::lock_guard lock(shared);
    const std::tm* local = std::localtime(&t);
    // The result is copied out before the lock is released; a time that cannot be converted gives
    // a zeroed tm.
    return local ? *local : std::tm{};
}

void libraryStderr(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void libraryExit(int status) { std::_Exit(status); }

SystemHooks hooks{&categoryText, &libraryLocalTime, &libraryStderr, &libraryExit};

}  // namespace

void installSystemHooks(const SystemHooks& installed) { hooks = installed; }

const SystemHooks& systemHooks() { return hooks; }

}  // namespace zel
