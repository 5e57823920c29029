#include <gtest/gtest.h>

#include "launcher/command_line.hpp"
#include "launcher/launcher.hpp"

namespace zel {
namespace {

using Course = Invocation::Course;

TEST(Launcher, InvocationTable) {
    const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";
    struct Case { std::vector<std::string> argv; Course course; bool fromBrowser; std::string token; };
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
        const std::string what = c.argv.size() > 1 ? c.argv[1] : "<" + std::to_string(c.argv.size()) + ">";
        EXPECT_EQ(inv.course, c.course) << what;
        EXPECT_EQ(inv.fromBrowser, c.fromBrowser) << what;
        EXPECT_EQ(inv.token, c.token) << what;
    }
}

TEST(Launcher, ScriptArguments) {
    const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy",
                                            "Bypass",     "-File",           "C:\\a b\\Tunnel.ps1"};
    EXPECT_EQ(scriptArguments("C:\\a b\\Tunnel.ps1", false, ""), fixed);
    auto browser = fixed;
    browser.push_back("-BrowserLaunch");
    EXPECT_EQ(scriptArguments("C:\\a b\\Tunnel.ps1", true, ""), browser);
    auto both = browser;
    both.push_back("-InviteToken");
    both.push_back("tok");
    EXPECT_EQ(scriptArguments("C:\\a b\\Tunnel.ps1", true, "tok"), both);
}

TEST(Launcher, WindowsQuoting) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"plain", "plain"},
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"quote\"only", "\"quote\\\"only\""},
        {"C:\\a b\\", "\"C:\\a b\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"C:\\a b\\\\", "\"C:\\a b\\\\\\\\\""},
        {"trailing\\", "trailing\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.in), c.out) << c.in;
    EXPECT_EQ(windowsCommandLine("C:\\p s.exe", {"-File", "x y"}), "\"C:\\p s.exe\" -File \"x y\"");
}

TEST(Launcher, FailureMessage) {
    EXPECT_EQ(exitStatusText(2), "exit status 2");
    EXPECT_EQ(exitStatusText(65535), "exit status 65535");
    EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
    EXPECT_EQ(exitStatusText(0xC0000005u), "exit status 0xc0000005");

    const Failure cause = Failure::make("exit status 2");
    const Failure f = launchFailure(cause, " \r\n oops \n\t");
    EXPECT_EQ(f.message(), "Не удалось открыть клиент: exit status 2\noops");
    EXPECT_TRUE(f.is(cause));
    EXPECT_EQ(launchFailure(Failure::make("no such file"), "").message(),
              "Не удалось открыть клиент: no such file\n");
}

}  // namespace
}  // namespace zel
