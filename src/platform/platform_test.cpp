#include <gtest/gtest.h>

#include "platform/command_line.hpp"
#include "platform/platform.hpp"

namespace zel {
namespace {

// A path of the test machine as the program under test names it (the
// Windows build runs under Wine, which maps the Unix root to Z:).
std::string hostPath(std::string unixPath) {
    if (platform::pathSeparator() != '\\') return unixPath;
    for (auto& c : unixPath)
        if (c == '/') c = '\\';
    return "Z:" + unixPath;
}

// ctest starts the unit tests with ZEL_FAKE_PS naming the fake PowerShell and
// FAKE_PS_ARGS=-, FAKE_PS_STDERR=err2, FAKE_PS_EXIT=7 for it.
TEST(Platform, ChildReceivesEveryArgumentIntact) {
    const auto fake = platform::environment("ZEL_FAKE_PS");
    if (!fake || fake->empty()) GTEST_SKIP() << "ZEL_FAKE_PS is not set (run through ctest)";
    const std::vector<std::string> args = {
        "plain", "with blank", "tab\there", "say \"hi\"", "C:\\dir with blank\\",
        "back\\\\\"slash", "", "trailing\\"};
    auto run = platform::runHidden(hostPath(*fake), args);
    ASSERT_TRUE(run.ok()) << run.failure().message();
    EXPECT_TRUE(run.value().exited);
    EXPECT_EQ(run.value().code, 7u);
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    std::string output = run.value().output;
    std::erase(output, '\r');  // the fake writes its lines in text mode
    EXPECT_EQ(output, expected + "err2");
}

TEST(Platform, StartFailureIsReported) {
    auto run = platform::runHidden(hostPath("/nonexistent/zel/powershell.exe"), {"-File", "x"});
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.failure().message().find("powershell.exe"), std::string::npos) << run.failure().message();
}

TEST(Platform, WindowsQuoting) {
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
        {"-InviteToken:-abc", "-InviteToken:-abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::quoteWindowsArgument(c.in), c.out) << c.in;
    EXPECT_EQ(platform::windowsCommandLine("C:\\p s.exe", {"-File", "x y"}), "\"C:\\p s.exe\" -File \"x y\"");
}

TEST(Platform, UnicastIfValueIsBigEndian) {
    EXPECT_EQ(platform::unicastIfValue(23), (std::array<std::uint8_t, 4>{0, 0, 0, 0x17}));
    EXPECT_EQ(platform::unicastIfValue(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(Platform, ConsoleTextKeepsValidUtf8) {
    const std::vector<std::string> texts = {"", "plain\r\nlines\n", "Ошибка сценария: файл не найден\n",
                                            std::string("a\0b", 3)};
    for (const auto& text : texts) EXPECT_EQ(platform::consoleText(text), text) << text;
}

}  // namespace
}  // namespace zel
