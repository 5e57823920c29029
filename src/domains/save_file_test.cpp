/*
 * Runs saveFile against real scratch folders and checks the target's bytes, its mode and the
 * absence of leftover temporary files, for two successful saves and two failures at opposite ends
 * of the sequence.
 */
#include "domains/save_file.hpp"

#include <gtest/gtest.h>

#include "domains/test_support.hpp"

namespace zel::domains {
namespace {

using namespace testing;

TEST(SaveFile, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
    TempFolder dir;
    auto target = dir.path() / "domains.json";
    writeFile(target, std::string(4096, 'x'));

    // A set result is a failure, so ASSERT_FALSE expects success.
    ASSERT_FALSE(saveFile(target.string(), "{\"a.test\":true}"));

    EXPECT_EQ(readFile(target), "{\"a.test\":true}");
    EXPECT_EQ(leftoverTempFiles(dir.path()), 0);
}

TEST(SaveFile, CreatesANewFileReadableByItsOwnerOnly) {
    TempFolder dir;
    auto target = dir.path() / "browser-token.txt";
    // The explicit length 6 keeps the bytes after the NUL; CR, LF and 0xFF would reveal any text
    // conversion.
    std::string binary("a\0b\r\n\xff", 6);

    ASSERT_FALSE(saveFile(target.string(), binary));

    EXPECT_EQ(readFile(target), binary);
    EXPECT_EQ(leftoverTempFiles(dir.path()), 0);
    if (posixFileModes()) {
        auto perms = fs::status(target).permissions();
        EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(SaveFile, IntoAMissingFolderFailsAndCreatesNothing) {
    TempFolder dir;
    auto missing = dir.path() / "missing";

    // The temporary file belongs in the target's folder, so its creation already fails here.
    auto failure = saveFile((missing / "domains.json").string(), "{}");

    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->message().empty());
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SaveFile, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    TempFolder dir;
    // A folder that holds a file cannot be replaced by a file.
    auto target = dir.path() / "domains.json";
    // This obstacle stops only the last step, the rename, when the temporary file is already
    // written and closed.
    fs::create_directory(target);
    writeFile(target / "inside", "kept");

    auto failure = saveFile(target.string(), "{}");

    ASSERT_TRUE(failure);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readFile(target / "inside"), "kept");
    EXPECT_EQ(leftoverTempFiles(dir.path()), 0);
}

}  // namespace
}  // namespace zel::domains
