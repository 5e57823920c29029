// Tests of the Windows platform layer that only the Windows build can run.
// ctest runs them once more as unit_ru, under Wine with LC_ALL=ru_RU.UTF-8
// (OEM code page 866, ANSI code page 1251) and ZEL_LOCALE=ru_RU.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include <boost/asio/error.hpp>

#include "core/text.hpp"
#include "platform/command_line.hpp"
#include "platform/platform.hpp"
#include "platform/windows_detail.hpp"

namespace zel {
namespace {

const std::string kCp866Error = "\x8e\xe8\xa8\xa1\xaa\xa0 \xe1\xe6\xa5\xad\xa0\xe0\xa8\xef";  // CP866
const std::string kUtf8Error = "Ошибка сценария";

bool russianLocale() {
    const auto locale = platform::environment("ZEL_LOCALE");
    return locale && *locale == "ru_RU";
}

bool plainAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

TEST(WindowsPlatform, SplitCommandLine) {
    using Args = std::vector<std::string>;
    // The system's splitter answers an empty line with the program's path.
    EXPECT_EQ(platform::splitCommandLine(std::wstring()), Args{});
    EXPECT_EQ(platform::splitCommandLine(L"zel.exe"), Args{"zel.exe"});
    EXPECT_EQ(platform::splitCommandLine(L"\"C:\\Zel App\\zel.exe\" --relay"),
              (Args{"C:\\Zel App\\zel.exe", "--relay"}));

    // What the launcher writes, PowerShell's side splits back unchanged.
    const Args args = {"-File", "C:\\Zel App\\Tunnel.ps1", "-InviteToken:-bcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9",
                       "say \"hi\"", "Клиент", "trailing\\", ""};
    Args expected = {"C:\\Program Files\\p.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    const auto line = utf8ToUtf16(platform::windowsCommandLine(expected[0], args));
    EXPECT_EQ(platform::splitCommandLine(std::wstring(line.begin(), line.end())), expected);
}

TEST(WindowsPlatform, DecodeCodePage) {
    struct Case { unsigned codePage; std::string bytes; std::string text; };
    const Case cases[] = {
        {866, kCp866Error, kUtf8Error},
        {1251, "\xce\xf8\xe8\xe1\xea\xe0", "Ошибка"},
        {437, "caf\x82", "café"},
        {866, "", ""},
        {866, std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const auto text = platform::decodeCodePage(c.bytes, c.codePage);
        ASSERT_TRUE(text) << c.codePage;
        EXPECT_EQ(*text, c.text) << c.codePage;
    }
}

TEST(WindowsPlatform, ConsoleTextFallsBackToTheOemCodePage) {
    // Valid UTF-8 stays as it is, even where the OEM code page could read it.
    EXPECT_EQ(platform::consoleText(kUtf8Error + "\r\n"), kUtf8Error + "\r\n");
    // Anything else is read in the OEM code page: no replacement characters.
    const std::string mixed = "exit: " + kCp866Error + "\r\n";
    const std::string decoded = platform::consoleText(mixed);
    EXPECT_EQ(decoded, platform::decodeCodePage(mixed, GetOEMCP()).value());
    EXPECT_TRUE(validUtf8(decoded));
    EXPECT_EQ(decoded.find("\xef\xbf\xbd"), std::string::npos) << decoded;
}

// The system's own message for `code` in its default language, as UTF-8.
std::string defaultLanguageMessage(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n)) : "";
    if (buf) LocalFree(buf);
    return text;
}

TEST(WindowsPlatform, SystemErrorTextIsEnglishUtf8OnOneLine) {
    // Windows' texts, then Wine's.
    struct Case { int code; std::vector<std::string> texts; };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, {"The system cannot find the file specified", "File not found"}},
        {ERROR_ACCESS_DENIED, {"Access is denied", "Access denied"}},
        {0x2000FFFF, {"Unknown error (536936447)"}},  // no such message anywhere
    };
    for (const auto& c : cases) {
        const std::string text = platform::systemErrorText(std::error_code(c.code, std::system_category()));
        EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), text), c.texts.end()) << c.code << ": " << text;
    }

    // Asio's codes come through Boost's own system category.
    const std::error_code busy = boost::asio::error::make_error_code(boost::asio::error::address_in_use);
    const std::string text = platform::systemErrorText(busy);
    EXPECT_TRUE(plainAscii(text) && !text.empty() && text.back() != '.') << text;
    EXPECT_EQ(Failure::fromCode("bind", busy).message(), "bind: " + text);

    // Other categories keep their own texts.
    const auto refused = std::make_error_code(std::errc::connection_refused);
    EXPECT_EQ(platform::systemErrorText(refused), refused.message());
}

TEST(WindowsPlatform, RussianSystem) {
    if (!russianLocale()) GTEST_SKIP() << "runs as unit_ru (LC_ALL=ru_RU.UTF-8 under Wine)";
    EXPECT_EQ(GetOEMCP(), 866u);
    EXPECT_EQ(GetACP(), 1251u);
    EXPECT_EQ(platform::consoleText(kCp866Error + "\r\n"), kUtf8Error + "\r\n");
    // The system speaks Russian, yet its error texts reach us in English.
    EXPECT_FALSE(plainAscii(defaultLanguageMessage(ERROR_ACCESS_DENIED)));
    const std::string text = platform::systemErrorText(std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
    EXPECT_TRUE(text == "Access is denied" || text == "Access denied") << text;
}

// The lookup's system calls answered by the test: only the system's word
// that no adapter has the name counts as missing; any other failure is a
// failed lookup, which the watch and the adapter view must not take for an
// answer about the adapter.
TEST(WindowsPlatform, OnlyNotFoundCountsAsNoSuchAdapter) {
    constexpr ULONG64 kLuid = 0x1234;
    struct Case {
        const char* what;
        DWORD alias, entry, table;
        bool ok, missing;
    };
    const Case cases[] = {
        {"no adapter of that alias", ERROR_INVALID_PARAMETER, NO_ERROR, NO_ERROR, false, true},
        {"alias lookup out of memory", ERROR_NOT_ENOUGH_MEMORY, NO_ERROR, NO_ERROR, false, false},
        {"alias lookup out of resources", ERROR_NO_SYSTEM_RESOURCES, NO_ERROR, NO_ERROR, false, false},
        {"gone since its alias was looked up", NO_ERROR, ERROR_NOT_FOUND, NO_ERROR, false, true},
        {"entry lookup out of memory", NO_ERROR, ERROR_NOT_ENOUGH_MEMORY, NO_ERROR, false, false},
        {"address table unreadable", NO_ERROR, NO_ERROR, ERROR_NOT_ENOUGH_MEMORY, true, false},
        {"found, with its addresses", NO_ERROR, NO_ERROR, NO_ERROR, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two rows: one of the adapter, one of another adapter.
        std::vector<char> buffer(sizeof(MIB_UNICASTIPADDRESS_TABLE) + sizeof(MIB_UNICASTIPADDRESS_ROW));
        auto* table = reinterpret_cast<MIB_UNICASTIPADDRESS_TABLE*>(buffer.data());
        table->NumEntries = 2;
        const char* texts[] = {"10.173.45.9", "192.168.1.5"};
        for (int i = 0; i < 2; ++i) {
            auto& row = table->Table[i];
            row.InterfaceLuid.Value = i == 0 ? kLuid : kLuid + 1;
            row.Address.Ipv4.sin_family = AF_INET;
            inet_pton(AF_INET, texts[i], &row.Address.Ipv4.sin_addr);
            row.OnLinkPrefixLength = 24;
        }
        int freed = 0;
        const platform::AdapterCalls calls{
            [&](const wchar_t*, NET_LUID* luid) {
                luid->Value = kLuid;
                return c.alias;
            },
            [&](MIB_IF_ROW2* row) {
                row->OperStatus = IfOperStatusUp;
                row->InterfaceIndex = 23;
                return c.entry;
            },
            [&](ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE* out) {
                *out = table;
                return c.table;
            },
            [&](void*) { ++freed; },
        };
        const auto found = platform::readAdapterWith("zel-family", calls);
        ASSERT_EQ(found.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(found.failure().is(platform::errNoSuchAdapter), c.missing) << found.failure().message();
            continue;
        }
        EXPECT_EQ(found.value().index, 23u);
        EXPECT_TRUE(found.value().up);
        if (c.table != NO_ERROR) {
            EXPECT_FALSE(found.value().addresses) << "a list the system could not give is not an empty list";
            continue;
        }
        EXPECT_EQ(found.value().addresses, (std::vector<std::string>{"10.173.45.9/24"}));
        EXPECT_EQ(freed, 1);
    }
}

// The system's own answer for a name that no adapter has (Wine's included).
TEST(WindowsPlatform, AnAdapterThatDoesNotExistIsMissing) {
    const auto found = platform::findAdapter("zel-no-such-adapter");
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.failure().is(platform::errNoSuchAdapter)) << found.failure().message();
}

}  // namespace
}  // namespace zel
