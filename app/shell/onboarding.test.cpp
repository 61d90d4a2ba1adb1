/*
 * Checks that onboarding state is the presence of an entry named "onboarded" in a folder:
 * set_onboarded creates or removes it, is_onboarded looks for it. The tests go from a folder that
 * does not exist yet, through odd entries in the marker's place, to no folder at all.
 */
#include "app/shell/onboarding.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using test_support::read_text;
using test_support::temp_folder;
using test_support::write_text;

TEST(Onboarding, MarkerLifecycle) {
    temp_folder folder;
    const auto  dir = folder.path() / "not-yet" / "com.ulvarnest.zorvik";
    EXPECT_FALSE(is_onboarded(dir));
    ASSERT_TRUE(set_onboarded(dir, true));  // creates the folder
    EXPECT_TRUE(is_onboarded(dir));
    EXPECT_EQ(read_text(dir / "onboarded"), "1");
    ASSERT_TRUE(set_onboarded(dir, true));
    EXPECT_EQ(read_text(dir / "onboarded"), "1");
    ASSERT_TRUE(set_onboarded(dir, false));
    EXPECT_FALSE(is_onboarded(dir));
    EXPECT_TRUE(set_onboarded(dir, false));  // nothing to delete
}

TEST(Onboarding, OnlyExistenceCounts) {
    temp_folder folder;
    write_text(folder.path() / "onboarded", "");
    EXPECT_TRUE(is_onboarded(folder.path()));

    temp_folder dangling;
    // The link exists but its target does not, so a marker counts only if it resolves.
    std::filesystem::create_symlink(dangling.path() / "nowhere", dangling.path() / "onboarded");
    EXPECT_FALSE(is_onboarded(dangling.path()));
}

TEST(Onboarding, FolderInPlaceOfMarker) {
    temp_folder folder;
    std::filesystem::create_directories(folder.path() / "onboarded");
    EXPECT_TRUE(is_onboarded(folder.path()));
    EXPECT_EQ(set_onboarded(folder.path(), true).error(), "Is a directory (os error 21)");
    // Success does not mean the marker is gone: the folder stays and still reads as onboarded.
    EXPECT_TRUE(set_onboarded(folder.path(), false));
    EXPECT_TRUE(is_onboarded(folder.path()));
}

TEST(Onboarding, UnknownFolder) {
    // Without a folder the state reads as onboarded, while both writes fail.
    EXPECT_TRUE(is_onboarded(std::nullopt));
    EXPECT_EQ(set_onboarded(std::nullopt, true).error(), "no config directory");
    EXPECT_EQ(set_onboarded(std::nullopt, false).error(), "no config directory");
}

}  // namespace
}  // namespace app::shell
