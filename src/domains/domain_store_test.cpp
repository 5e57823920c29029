/*
 * Tests opening the store against real temporary folders. Each case prepares files, calls
 * openDomainStore, then checks both the result and what is left on disk. Two tables drive the
 * token and domain list variants, while the single tests cover first start, restart and file
 * system errors.
 */
#include "domains/domain_store.hpp"

#include <gtest/gtest.h>

#include "domains/test_support.hpp"

namespace zel::domains {
namespace {

using namespace testing;

// True for an empty string too, so the caller checks the length separately.
bool isLowerHex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Neither the folder nor its parent exists beforehand, so the whole path has to be created.
TEST(OpenDomainStore, FirstStartCreatesFolderAndTokenButNoDomainList) {
    TempFolder root;
    auto dir = root.path() / "AppData" / "ZEL Tunnel";

    auto store = openDomainStore(dir.string());

    ASSERT_TRUE(store) << store.failure().message();
    auto token = readFile(dir / "browser-token.txt");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 48u);
    EXPECT_TRUE(isLowerHex(*token)) << *token;
    EXPECT_EQ(store.value()->token, *token);
    EXPECT_TRUE(store.value()->rules->empty());
    EXPECT_FALSE(fs::exists(dir / "domains.json"));
    // Counts temporary files that saving the token might have left behind.
    EXPECT_EQ(leftoverTempFiles(dir), 0);
    // Permission bits are compared only where the helper reports POSIX modes. The parent is
    // checked as well, because the same call created it: both folders must be open to the owner
    // alone.
    if (posixFileModes()) {
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(root.path() / "AppData").permissions() & fs::perms::all,
                  fs::perms::owner_all);
        EXPECT_EQ(fs::status(dir / "browser-token.txt").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(OpenDomainStore, SecondStartLoadsTheSameTokenWithoutRewritingIt) {
    TempFolder dir;
    auto first = openDomainStore(dir.str());
    ASSERT_TRUE(first);
    auto tokenFile = dir.path() / "browser-token.txt";
    // Whole seconds, which every file system stores exactly.
    auto old = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                        std::chrono::hours(48));
    // Backdating by 48 hours makes a rewrite visible, as it would move the time to about now.
    // Without this, two quick starts could carry the same time stamp on a coarse clock.
    fs::last_write_time(tokenFile, old);

    auto second = openDomainStore(dir.str());

    ASSERT_TRUE(second) << second.failure().message();
    EXPECT_EQ(second.value()->token, first.value()->token);
    EXPECT_EQ(fs::last_write_time(tokenFile), old);
}

// Guards against a constant or badly seeded token; two equal values from 24 random bytes are
// practically impossible.
TEST(OpenDomainStore, TwoFirstStartsMakeDifferentTokens) {
    TempFolder a, b;
    auto one = openDomainStore(a.str());
    auto two = openDomainStore(b.str());
    ASSERT_TRUE(one && two);
    EXPECT_NE(one.value()->token, two.value()->token);
}

struct TokenCase {
    const char* name;
    std::string content;
    const char* failure;  // nullptr: accepted
};

class TokenFileCases : public ::testing::TestWithParam<TokenCase> {};

// The list file is valid in each case, so a failure message can be compared exactly. The file is
// read back at the end to show that neither accepting nor refusing a token rewrites it.
TEST_P(TokenFileCases, AreCheckedBeforeTheDomainListAndLeftUnchanged) {
    const TokenCase& c = GetParam();
    TempFolder dir;
    writeFile(dir.path() / "browser-token.txt", c.content);
    // Valid JSON, so that only the token decides the outcome.
    writeFile(dir.path() / "domains.json", "{\"a.test\":true}");

    auto store = openDomainStore(dir.str());

    if (c.failure) {
        ASSERT_FALSE(store);
        EXPECT_EQ(store.failure().message(), c.failure);
    } else {
        ASSERT_TRUE(store) << store.failure().message();
        EXPECT_EQ(store.value()->token, c.content);
    }
    EXPECT_EQ(readFile(dir.path() / "browser-token.txt"), c.content);
    EXPECT_EQ(leftoverTempFiles(dir.path()), 0);
}

// Sixteen digits repeated three times give the required 48 characters.
const std::string kHex48 = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The length is checked before the characters, so cases meant to reach the decoder must be exactly
// 48 bytes long. BadLetter joins 6 and 42 characters with the g at index 5, and NonAscii replaces
// two digits with a two-byte character, whose first byte is reported. A trailing line feed makes
// 49 and fails on length alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenFileCases,
    ::testing::Values(
        TokenCase{"LowerCase", kHex48, nullptr},
        TokenCase{"UpperCaseKeptAsIs", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", nullptr},
        TokenCase{"TrailingLineFeed", kHex48 + "\n", "invalid browser pairing token"},
        TokenCase{"TrailingCrLf", kHex48 + "\r\n", "invalid browser pairing token"},
        TokenCase{"TooShort", kHex48.substr(1), "invalid browser pairing token"},
        TokenCase{"Empty", "", "invalid browser pairing token"},
        TokenCase{"BadLetter", "01234g" + kHex48.substr(6), "invalid hexadecimal character 'g' at offset 5"},
        TokenCase{"BlankInside", kHex48.substr(0, 47) + " ", "invalid hexadecimal character ' ' at offset 47"},
        TokenCase{"NonAscii", "\xc3\xa9" + kHex48.substr(2), "invalid hexadecimal byte 0xC3 at offset 0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListCase {
    const char* name;
    std::string content;
    bool opens;
    std::string listing;  // the enabled names in byte order, when it opens
};

class DomainListFileCases : public ::testing::TestWithParam<ListCase> {};

// No token file is prepared, so each case also goes through token creation before the list is
// read.
TEST_P(DomainListFileCases, OpenOrFailWithoutTouchingTheFile) {
    const ListCase& c = GetParam();
    TempFolder dir;
    writeFile(dir.path() / "domains.json", c.content);

    auto store = openDomainStore(dir.str());

    if (c.opens) {
        ASSERT_TRUE(store) << store.failure().message();
        // The listing shows enabled names only, so a disabled name can be seen here just by its
        // absence.
        EXPECT_EQ(formatListing(*store.value()->rules), c.listing);
    } else {
        ASSERT_FALSE(store);
        // Only the presence of a message is checked, since part of the wording comes from the JSON
        // library.
        EXPECT_FALSE(store.failure().message().empty());
    }
    EXPECT_EQ(readFile(dir.path() / "domains.json"), c.content);
    // The token is settled first, so it exists even when the list is refused.
    EXPECT_EQ(readFile(dir.path() / "browser-token.txt").value_or("").size(), 48u);
}

// The accepted cases show that names are not validated on loading: upper case, a trailing dot and
// a numeric address all pass. With a repeated name the later false wins, which leaves the listing
// empty. The refused ones cover wrong top-level types, values that are not booleans, text after
// the object and input that ends early.
INSTANTIATE_TEST_SUITE_P(
    Table, DomainListFileCases,
    ::testing::Values(
        ListCase{"EmptyObject", "{}", true, "[]\n"},
        ListCase{"WhiteSpaceAround", " \t\r\n{ \"b.test\" : true ,\n\"a.test\":false } \n", true, "[\"b.test\"]\n"},
        ListCase{"NamesThePatternRefuses", "{\"Upper.Test\":true,\"dot.test.\":true,\"1.2.3.4\":false}",
                 true, "[\"Upper.Test\",\"dot.test.\"]\n"},
        ListCase{"RepeatedNameKeepsLastValue", "{\"a.test\":true,\"a.test\":false}", true, "[]\n"},
        ListCase{"Null", "null", false, ""},
        ListCase{"EmptyFile", "", false, ""},
        ListCase{"OnlyWhiteSpace", "  \n", false, ""},
        ListCase{"Array", "[\"a.test\"]", false, ""},
        ListCase{"String", "\"a.test\"", false, ""},
        ListCase{"StringValue", "{\"a.test\":\"true\"}", false, ""},
        ListCase{"NumberValue", "{\"a.test\":1}", false, ""},
        ListCase{"NullValue", "{\"a.test\":null}", false, ""},
        ListCase{"ObjectValue", "{\"a.test\":{}}", false, ""},
        ListCase{"TrailingText", "{\"a.test\":true} x", false, ""},
        ListCase{"SecondObject", "{}{}", false, ""},
        ListCase{"Truncated", "{\"a.test\":tr", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The blanks around null show that the message depends on the parsed value, not on the raw text.
TEST(OpenDomainStore, NullListIsRefusedWithItsOwnMessage) {
    TempFolder dir;
    writeFile(dir.path() / "domains.json", " null ");
    auto store = openDomainStore(dir.str());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.failure().message(), "invalid domain list");
}

TEST(OpenDomainStore, UnreadableDomainListIsAnError) {
    TempFolder dir;
    // A folder under the file's name exists but cannot be read as a file. It must not pass for a
    // missing list, which would open as an empty store.
    fs::create_directory(dir.path() / "domains.json");
    EXPECT_FALSE(openDomainStore(dir.str()));
}

TEST(OpenDomainStore, FolderThatCannotBeCreatedIsAnErrorAndNothingIsWritten) {
    TempFolder root;
    writeFile(root.path() / "blocker", "a file, not a folder");

    // The path runs through a regular file, so creating the folder has to fail before any token is
    // written.
    auto store = openDomainStore((root.path() / "blocker" / "ZEL Tunnel").string());

    ASSERT_FALSE(store);
    EXPECT_EQ(readFile(root.path() / "blocker"), "a file, not a folder");
}

}  // namespace
}  // namespace zel::domains
