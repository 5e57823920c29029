// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error,
// one unbuffered write per line.
#pragma once

#include <ctime>
#include <string>

namespace zel {

std::string formatLogLine(std::time_t when, const std::string& message);
void logLine(const std::string& message);
[[noreturn]] void logFatal(const std::string& message);

}  // namespace zel
