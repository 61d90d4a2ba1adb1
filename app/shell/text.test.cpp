#include "app/shell/file_io.h"
#include "app/shell/os_error.h"

#include "app/shell/temp_folder.test.h"

#include <sys/stat.h>  // chmod

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct row {
        std::string_view in, want;
    };
    const row rows[] = {
        {"  cat  ", "cat"},
        {"\t\n\v\f\r cat dog \r\n", "cat dog"},
        {"\u00a0\u3000\u2028cat\u205f\u0085\u200a", "cat"},
        {"\u200bcat", "\u200bcat"},  // zero-width space has no White_Space property
        {" \u00a0 ", ""},
        {"", ""},
        {"\xFF cat ", "\xFF cat"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(trim_white_space(r.in), r.want) << r.in;
    }
}

TEST(OsErrorText, MessageThenCode) {
    EXPECT_EQ(os_error_message(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_message(13), "Permission denied (os error 13)");
}

TEST(WriteFileReplacing, KeepsLinkAndModeAndRefusesReadOnlyTargets) {
    testing::temp_folder folder;
    const auto real = folder.path() / "real.json";
    const auto link = folder.path() / "link.json";
    testing::write_text(real, "old");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_symlink(real, link);

    ASSERT_TRUE(write_file_replacing(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testing::read_text(real), "new");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    if (::geteuid() != 0) {  // root writes read-only files anyway
        ::chmod(real.c_str(), 0440);
        EXPECT_EQ(write_file_replacing(real, "x").error(), "Permission denied (os error 13)");
        EXPECT_EQ(testing::read_text(real), "new");
    }
}

}  // namespace
}  // namespace app
