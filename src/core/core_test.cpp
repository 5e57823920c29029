/*
 * Fixes the observable rules of the core helpers: failure chains, log lines, the invite, origin
 * and domain patterns, and text conversion. The tests share no state and can run in any order. The
 * pattern and text tests walk tables of inputs and stream the input on a mismatch, which tells the
 * failing row. ASSERT stands where later checks would index or dereference a wrong result.
 */
#include <gtest/gtest.h>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/patterns.hpp"
#include "core/text.hpp"

namespace zel {
namespace {

// Identity, not text, decides whether two failures are the same: two made from equal text differ,
// while a wrapped one is still found two levels down.
TEST(Failure, WrappedAndJoinedCausesStayRecognisable) {
    const Failure sentinel = Failure::make("sentinel");
    const Failure other = Failure::make("sentinel");  // same text, other identity
    EXPECT_TRUE(sentinel.is(sentinel));
    EXPECT_FALSE(other.is(sentinel));
    EXPECT_TRUE(Failure::wrap("outer", Failure::wrap("middle", sentinel)).is(sentinel));

    // Joining two failures puts their messages on separate lines, joining none gives none, and a
    // lone member comes back with its own message.
    const auto joined = Failure::join(Failure::make("write failed"), Failure::make("close failed"));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->message(), "write failed\nclose failed");
    EXPECT_FALSE(Failure::join(std::nullopt, std::nullopt));
    EXPECT_EQ(Failure::join(std::nullopt, sentinel)->message(), "sentinel");

    const auto busy = std::make_error_code(std::errc::address_in_use);
    // The code sits in the inner failure, so finding it shows that the search goes past the
    // wrapper.
    EXPECT_TRUE(Failure::wrap("listen", Failure::fromCode("bind", busy)).hasCode(busy));
    EXPECT_FALSE(sentinel.hasCode(busy));
}

TEST(Log, LineFormat) {
    // The size is 20 for the date, time and space, 30 for the message and 1 for the newline.
    const std::string line = formatLogLine(0, "Health check unavailable: boom");
    // Local time: only the shape is fixed.
    ASSERT_EQ(line.size(), 20u + 30u + 1u);
    // These are the digit positions of a stamp shaped like 0000/00/00 00:00:00; the separators
    // between them are checked one by one below.
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) EXPECT_TRUE(isdigit(line[i])) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[16], ':');
    EXPECT_EQ(line.substr(19), " Health check unavailable: boom\n");
}

// The expected token is empty where the text must not match. A token has exactly 43 characters,
// one slash may follow it, and a final newline is refused even after that slash.
TEST(Patterns, InviteURL) {
    const std::string token(43, 'A');
    // Covers both letter cases, digits, underscore and hyphen: 26 + 10 + 7 = 43 characters.
    const std::string mixed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";
    ASSERT_EQ(mixed.size(), 43u);
    struct Case { std::string text; std::string token; };
    const Case cases[] = {
        {"zel-tunnel://join/" + token, token},
        {"zel-tunnel://join/" + mixed + "/", mixed},
        {"zel-tunnel://join/" + token + "//", ""},
        {"zel-tunnel://join/" + token + "\n", ""},
        {"zel-tunnel://join/" + token + "/\n", ""},
        {"zel-tunnel://join/" + std::string(42, 'A'), ""},
        {"zel-tunnel://join/" + std::string(44, 'A'), ""},
        {"zel-tunnel://join/" + std::string(42, 'A') + "=", ""},
        {"zel-tunnel://join/" + std::string(42, 'A') + "+", ""},
        {"zel-tunnel://join/" + std::string(42, 'A') + ".", ""},
        {"ZEL-TUNNEL://join/" + token, ""},
        {"zel-tunnel://JOIN/" + token, ""},
        {"xzel-tunnel://join/" + token, ""},
        {"zel-tunnel://join/" + token + "?x=1", ""},
        {"zel-tunnel://join/" + token + "#f", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(matchInviteURL(c.text), c.token) << c.text;
}

// The identifier is exactly 32 letters from a to p, so a q or a capital fails. The whole text must
// match: a trailing slash or newline is refused too.
TEST(Patterns, ExtensionOrigin) {
    const std::string ok = "chrome-extension://" + std::string(32, 'a');
    EXPECT_TRUE(matchExtensionOrigin(ok));
    EXPECT_TRUE(matchExtensionOrigin("chrome-extension://abcdefghijklmnopabcdefghijklmnop"));
    for (const std::string bad : {
             "chrome-extension://" + std::string(31, 'a'), "chrome-extension://" + std::string(33, 'a'),
             "chrome-extension://" + std::string(31, 'a') + "q",
             "chrome-extension://" + std::string(31, 'a') + "A", ok + "/", ok + "\n", std::string("null"),
             std::string("http://127.0.0.1:8080"), std::string("")})
        EXPECT_FALSE(matchExtensionOrigin(bad)) << bad;
}

TEST(Patterns, DomainPattern) {
    const std::string label63(63, 'a');
    struct Case { std::string text; bool match; };
    const Case cases[] = {
        {"example.com", true},           {"a.b", true},
        {"x-1.example.com", true},       {"1.example.c0m", true},
        {label63 + ".com", true},        {std::string(64, 'a') + ".com", false},
        {"a." + label63, true},          {"a." + std::string(64, 'a'), false},
        {"localhost", false},            {"example.com.", false},
        {"-a.com", false},               {"a-.com", false},
        {"a.1com", false},               {"Example.com", false},
        {"example.com\n", false},        {"", false},
        {"a..com", false},               {"127.0.0.1", false},
        {"a_b.com", false},              {"a.com-", true},
    };
    for (const auto& c : cases) EXPECT_EQ(matchDomainPattern(c.text), c.match) << c.text;
}

TEST(Text, Utf8ToUtf16) {
    struct Case { std::string in; std::u16string out; };
    // In the malformed rows each bad byte becomes one U+FFFD, so a surrogate encoded in three
    // bytes gives three. The literal after \xFF is split because the b would otherwise be read as
    // part of the hex escape.
    const Case cases[] = {
        {"abc", u"abc"},
        {"\xD0\x97.\xD0\x95", u"\u0417.\u0415"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},                       // truncated sequence
        {"\xE2\x82", u"\uFFFD\uFFFD"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},             // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},   // surrogate
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
    // The way back joins the surrogate pair of U+1F600 into one sequence of four bytes.
    EXPECT_EQ(utf16ToUtf8(u"\u0417\U0001F600"), "\xD0\x97\xF0\x9F\x98\x80");
}

// Trimming works on whole code points at both ends and leaves inner white space alone. An invalid
// byte counts as text and stops it.
TEST(Text, TrimUnicodeSpace) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"  oops \r\n", "oops"},
        {"\t\n oops\n  it  failed \n", "oops\n  it  failed"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},  // NBSP, ideographic space, line separator
        {"\xC2\x85y\xE2\x80\x8A", "y"},               // NEL, hair space
        {"   ", ""},
        {"", ""},
        {"\xFF ", "\xFF"},                             // invalid bytes stay
        {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},            // zero-width space is no white space
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zel
