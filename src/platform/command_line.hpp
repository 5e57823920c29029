// Windows command lines, quoted so that CommandLineToArgvW gives back the
// original arguments. Plain text work, built into both builds so that both
// test it; the Windows build starts its child processes with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel::platform {

// The argument as it must appear on a Windows command line.
std::string quoteWindowsArgument(std::string_view arg);
// The program and its arguments, each quoted, separated by single blanks.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace zel::platform
