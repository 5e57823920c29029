// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" on standard error,
// one unbuffered write per line.
#pragma once

#include <ctime>
#include <exception>
#include <string>

namespace zel {

std::string formatLogLine(std::time_t when, const std::string& message);
void logLine(const std::string& message);
[[noreturn]] void logFatal(const std::string& message);

// The text of an exception for a log line.
std::string describeException(std::exception_ptr e);

}  // namespace zel
