// The launcher role: starts the user interface script through PowerShell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "platform/platform.hpp"

namespace zel {

// What the command line asks for.
struct Invocation {
    enum class Course { none, relay, launch } course = Course::none;
    bool fromBrowser = false;
    std::string token;
};

// Reads the argument vector (program path first) byte for byte.
Invocation parseInvocation(const std::vector<std::string>& argv);

// PowerShell's arguments for the script, in order. The invite token travels
// as "-InviteToken:<token>".
std::vector<std::string> scriptArguments(const std::string& scriptPath, bool fromBrowser,
                                         const std::string& token);

// "exit status 2", or "exit status 0x10000" for codes of 65536 and more.
std::string exitStatusText(std::uint32_t code);

// "Не удалось открыть клиент: <failure>\n<trimmed output>"
Failure launchFailure(const Failure& cause, const std::string& output);

// Starts the script and waits for it; nothing when it ended with status 0.
MaybeFailure launchUI(bool fromBrowser, const std::string& token);

// launchUI's answer once the child has run (or failed to start): nothing for
// exit status 0, else the launch failure message with the child's output,
// also when its exit status could not be read.
MaybeFailure launchResult(const Result<platform::ChildOutcome>& run);

// The whole entry point: returns the process's exit status.
int runMain(const std::vector<std::string>& argv);

}  // namespace zel
