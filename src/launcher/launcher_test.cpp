/*
 * Pins down the launcher's pure steps without starting a process: the command line it accepts, the
 * arguments it hands to PowerShell, and the failure texts. Child outcomes are built by hand and
 * passed straight to launchResult, so launchUI and runMain are not exercised here. Expected
 * strings are compared whole, so a change in wording, order or line breaks shows up as a failure.
 */
#include <gtest/gtest.h>

#include "launcher/launcher.hpp"
#include "platform/command_line.hpp"

namespace zel {
namespace {

using Course = Invocation::Course;

TEST(Launcher, InvocationTable) {
    // 43 characters, with both "_" and "-" among them, so the accepted rows also cover the
    // punctuation a token may hold.
    const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";
    struct Case { std::vector<std::string> argv; Course course; bool fromBrowser; std::string token; };
    // Most rows are near misses: an extra argument, other letter case, a missing slash or a
    // trailing newline must each give none with both other fields unset.
    const Case cases[] = {
        {{"zel"}, Course::launch, false, ""},
        {{}, Course::none, false, ""},
        {{"zel", "--relay"}, Course::relay, false, ""},
        {{"zel", "--relay", "x"}, Course::none, false, ""},
        {{"zel", "--RELAY"}, Course::none, false, ""},
        {{"zel", "zel-tunnel://start/"}, Course::launch, true, ""},
        {{"zel", "zel-tunnel://start"}, Course::none, false, ""},
        {{"zel", "zel-tunnel://start/x"}, Course::none, false, ""},
        {{"zel", "ZEL-TUNNEL://START/"}, Course::none, false, ""},
        {{"zel", "zel-tunnel://start/\n"}, Course::none, false, ""},
        {{"zel", "zel-tunnel://join/" + token}, Course::launch, false, token},
        {{"zel", "zel-tunnel://join/" + token + "/"}, Course::launch, false, token},
        {{"zel", "zel-tunnel://join/" + token + "\n"}, Course::none, false, ""},
        {{"zel", "zel-tunnel://join/" + token, "x"}, Course::none, false, ""},
        {{"zel", ""}, Course::none, false, ""},
    };
    for (const auto& c : cases) {
        const auto inv = parseInvocation(c.argv);
        // Rows without a second argument are labelled by their length, so the empty vector shows
        // as <0> and the bare program path as <1>.
        const std::string what = c.argv.size() > 1 ? c.argv[1] : "<" + std::to_string(c.argv.size()) + ">";
        EXPECT_EQ(inv.course, c.course) << what;
        EXPECT_EQ(inv.fromBrowser, c.fromBrowser) << what;
        EXPECT_EQ(inv.token, c.token) << what;
    }
}

TEST(Launcher, ScriptArguments) {
    // The blank in the folder name must come through unquoted, since quoting is left to
    // windowsCommandLine.
    const std::string script = "C:\\a b\\Tunnel.ps1";
    const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy",
                                            "Bypass",     "-File",           script};
    EXPECT_EQ(scriptArguments(script, false, ""), fixed);
    auto browser = fixed;
    browser.push_back("-BrowserLaunch");
    EXPECT_EQ(scriptArguments(script, true, ""), browser);
    // The token rides in one argument with its parameter name, whatever its
    // first character.
    for (const std::string token : {"tok", "-tok", "--", "_x-"}) {
        auto invited = fixed;
        invited.push_back("-InviteToken:" + token);
        EXPECT_EQ(scriptArguments(script, false, token), invited) << token;
        // Both extras together fix their order: the browser switch first, then the token.
        auto both = browser;
        both.push_back("-InviteToken:" + token);
        EXPECT_EQ(scriptArguments(script, true, token), both) << token;
    }
}

TEST(Launcher, PowerShellCommandLine) {
    const std::string powershell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    // Only the script path contains blanks, so it alone is expected in quotes.
    const std::string fixed = powershell +
                              " -NoProfile -NonInteractive -STA -ExecutionPolicy Bypass -File "
                              "\"C:\\Program Files\\ZEL Tunnel\\Tunnel.ps1\"";
    const std::string script = "C:\\Program Files\\ZEL Tunnel\\Tunnel.ps1";
    // Begins with "-", the case for which the parameter name and token share one argument.
    const std::string dash = "-bcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";
    const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";
    struct Case { bool fromBrowser; std::string token; std::string line; };
    const Case cases[] = {
        {false, "", fixed},
        {true, "", fixed + " -BrowserLaunch"},
        {false, dash, fixed + " -InviteToken:" + dash},
        {false, plain, fixed + " -InviteToken:" + plain},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::windowsCommandLine(powershell, scriptArguments(script, c.fromBrowser, c.token)),
                  c.line);
}

TEST(Launcher, FailureMessage) {
    EXPECT_EQ(exitStatusText(2), "exit status 2");
    // 65535 and 65536 sit on either side of the switch from decimal to hexadecimal.
    EXPECT_EQ(exitStatusText(65535), "exit status 65535");
    EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
    EXPECT_EQ(exitStatusText(0xC0000005u), "exit status 0xc0000005");

    const Failure cause = Failure::make("exit status 2");
    // Blanks and line ends of both kinds surround the word, and only "oops" may remain after the
    // newline that launchFailure adds.
    const Failure f = launchFailure(cause, " \r\n oops \n\t");
    EXPECT_EQ(f.message(), "Не удалось открыть клиент: exit status 2\noops");
    // The wrapped failure must still be recognisable as its cause, not just repeat its text.
    EXPECT_TRUE(f.is(cause));
    // With no output the separating newline stays, so the message ends in one.
    EXPECT_EQ(launchFailure(Failure::make("no such file"), "").message(),
              "Не удалось открыть клиент: no such file\n");
}

TEST(Launcher, LaunchResultKeepsTheOutput) {
    // The exited field keeps its default, which has to be true for the code 0 case below to count
    // as success.
    const auto outcome = [](std::uint32_t code, std::string output, MaybeFailure statusFailure = {}) {
        platform::ChildOutcome o;
        o.code = code;
        o.output = std::move(output);
        o.statusFailure = std::move(statusFailure);
        return Result<platform::ChildOutcome>(std::move(o));
    };
    // Output alone is no sign of failure: with status 0 it is dropped.
    EXPECT_FALSE(launchResult(outcome(0, "lines\n")));

    auto failed = launchResult(outcome(3, "\n Ошибка сценария \n"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "Не удалось открыть клиент: exit status 3\nОшибка сценария");

    // The child ran, but how it ended is unknown: its output still shows.
    const Failure unread = Failure::make("GetExitCodeProcess: Access is denied");
    // Code 0 is chosen on purpose: if the code were looked at first, this run would pass for a
    // success.
    failed = launchResult(outcome(0, "said this\n", unread));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "Не удалось открыть клиент: GetExitCodeProcess: Access is denied\nsaid this");
    EXPECT_TRUE(failed->is(unread));

    // A child that never started has no outcome to read, so the message holds the cause and an
    // empty output.
    const Failure notStarted = Failure::make("exec: no such file");
    failed = launchResult(Result<platform::ChildOutcome>(notStarted));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "Не удалось открыть клиент: exec: no such file\n");
    EXPECT_TRUE(failed->is(notStarted));
}

}  // namespace
}  // namespace zel
