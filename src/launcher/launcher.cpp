/*
 * Sorts the command line into a course and carries it out; for a launch, that means running a
 * PowerShell script from the executable's own folder and waiting for it. runMain drives it:
 * parseInvocation picks the course, launchUI builds the paths and arguments, and launchResult
 * turns the child's end into nothing or one failure text for the error box. Nothing is kept
 * between calls.
 */
#include "launcher/launcher.hpp"

#include <cstdio>

#include "core/patterns.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "relay/relay.hpp"

namespace zel {

Invocation parseInvocation(const std::vector<std::string>& argv) {
    Invocation inv;
    if (argv.size() == 2) {
        const std::string& arg = argv[1];
        if (arg == "--relay") {
            inv.course = Invocation::Course::relay;
            return inv;
        }
        // The comparison is exact, so a missing slash, other letter case or a trailing newline
        // does not count as a browser start.
        inv.fromBrowser = arg == "zel-tunnel://start/";
        inv.token = matchInviteURL(arg);
    }
    // An unrecognised single argument leaves both fields unset, so the course stays none instead
    // of opening the client.
    if (argv.size() == 1 || inv.fromBrowser || !inv.token.empty()) inv.course = Invocation::Course::launch;
    return inv;
}

std::vector<std::string> scriptArguments(const std::string& scriptPath, bool fromBrowser,
                                         const std::string& token) {
    // PowerShell hands everything after the -File path to the script, so the script's own
    // parameters must follow these.
    std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy",
                                      "Bypass",     "-File",           scriptPath};
    if (fromBrowser) args.push_back("-BrowserLaunch");
    // Parameter and value in one argument: PowerShell would take a token that
    // begins with "-" for a parameter name of its own.
    if (!token.empty()) args.push_back("-InviteToken:" + token);
    return args;
}

std::string exitStatusText(std::uint32_t code) {
    char buf[40];
    // 65535 prints in decimal, 65536 as 0x10000; the longest text, "exit status 0xffffffff", fits
    // the buffer easily.
    if (code >= 0x10000)
        std::snprintf(buf, sizeof buf, "exit status 0x%x", static_cast<unsigned>(code));
    else
        std::snprintf(buf, sizeof buf, "exit status %u", static_cast<unsigned>(code));
    return buf;
}

Failure launchFailure(const Failure& cause, const std::string& output) {
    return Failure::wrap("Не удалось открыть клиент: " + cause.message() + "\n" + trimSpace(output), cause);
}

MaybeFailure launchUI(bool fromBrowser, const std::string& token) {
    auto exe = platform::executablePath();
    if (!exe) return exe.failure();
    const char sep = platform::pathSeparator();
    const std::string& exePath = exe.value();
    // On Windows either slash may end the folder; elsewhere a backslash can be part of a file
    // name.
    const auto cut = exePath.find_last_of(sep == '\\' ? "\\/" : "/");
    const std::string folder = cut == std::string::npos ? std::string() : exePath.substr(0, cut);
    const std::string script = joinPath(folder, "Tunnel.ps1", sep);

    std::string powershell = platform::environment("SystemRoot").value_or("");
    for (const char* part : {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"})
        powershell = powershell.empty() ? std::string(part) : joinPath(powershell, part, sep);

    return launchResult(platform::runHidden(powershell, scriptArguments(script, fromBrowser, token)));
}

MaybeFailure launchResult(const Result<platform::ChildOutcome>& run) {
    if (!run) return launchFailure(run.failure(), "");
    const auto& outcome = run.value();
    const std::string output = platform::consoleText(outcome.output);
    // Checked before the code, which says nothing when the status could not be read, even if it is
    // 0.
    if (outcome.statusFailure) return launchFailure(*outcome.statusFailure, output);
    if (outcome.exited && outcome.code == 0) return std::nullopt;
    // Without a normal exit the code is reported as a signal number, such as "signal 9".
    const std::string status =
        outcome.exited ? exitStatusText(outcome.code) : "signal " + std::to_string(outcome.code);
    return launchFailure(Failure::make(status), output);
}

int runMain(const std::vector<std::string>& argv) {
    const Invocation inv = parseInvocation(argv);
    switch (inv.course) {
    case Invocation::Course::relay:
        runRelay();
        return 0;
    case Invocation::Course::none:
        return 0;
    case Invocation::Course::launch:
        break;
    }
    if (auto failure = launchUI(inv.fromBrowser, inv.token)) {
        platform::showErrorBox(failure->message());
        return 1;
    }
    return 0;
}

}  // namespace zel
