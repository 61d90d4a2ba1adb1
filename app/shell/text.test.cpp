/*
 * Tests white-space trimming, the wording of system errors and, above all, the writer that
 * replaces a file's content. The writer tests work on real temporary folders and mostly compare
 * the sorted list of names as well as the content, so a temporary file left behind fails them just
 * as wrong text does. They go through symbolic links, leftovers of dead and live writers, and a
 * folder that takes no new file. Since root ignores permission bits, the refusal tests look at the
 * effective user id first.
 */
#include "support/text.h"
#include "support/file_io.h"
#include "support/os_error.h"

#include "tests/support/temp_folder.h"

#include <fcntl.h>      // open
#include <linux/fs.h>   // FS_IOC_GETFLAGS, FS_IMMUTABLE_FL
#include <sys/file.h>   // flock
#include <sys/ioctl.h>  // ioctl
#include <sys/stat.h>   // chmod
#include <unistd.h>     // getpid, geteuid

#include <algorithm>  // std::ranges::sort
#include <string>     // std::string
#include <vector>     // std::vector

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct row {
        std::string_view in, want;
    };
    // Malformed bytes count as text: in "\xFF cat " the last space goes, but the one after \xFF is
    // inside the text and stays. The overlong rows are split into two literals because a hex
    // escape runs on through hex digits, and the "ca" of "cat" would be swallowed by \xA0.
    const row rows[] = {
        {"  cat  ", "cat"},
        {"\t\n\v\f\r cat dog \r\n", "cat dog"},
        {"\u00a0\u3000\u2028cat\u205f\u0085\u200a", "cat"},
        {"\u200bcat", "\u200bcat"},  // zero-width space has no White_Space property
        {" \u00a0 ", ""},
        {"", ""},
        {"\xFF cat ", "\xFF cat"},
        {"\xC0\xA0"
         "cat\xE0\x80\xA0",
         "\xC0\xA0"
         "cat\xE0\x80\xA0"},  // overlong forms of the space are not white space
    };
    for (const auto & r : rows) {
        EXPECT_EQ(support::trim_white_space(r.in), r.want) << r.in;
    }
}

TEST(OsErrorText, MessageThenCode) {
    // On Linux 2 is ENOENT and 13 is EACCES; the number in the text is the code passed in.
    EXPECT_EQ(support::os_error_message(2), "No such file or directory (os error 2)");
    EXPECT_EQ(support::os_error_message(13), "Permission denied (os error 13)");
}

TEST(WriteFileReplacing, KeepsLinkAndModeAndRefusesReadOnlyTargets) {
    test_support::temp_folder folder;
    const auto                real = folder.path() / "real.json";
    const auto                link = folder.path() / "link.json";
    test_support::write_text(real, "old");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_symlink(real, link);

    ASSERT_TRUE(support::write_file_replacing(link, "new"));
    // A rename onto the link's own path would put a plain file in place of the link. This check
    // and the next show that the write reached the file behind it.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test_support::read_text(real), "new");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // st_mode also carries the file type, which the mask removes. The 0640 was set by chmod, which
    // the umask does not change, so the comparison is exact.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    if (::geteuid() != 0) {  // root writes read-only files anyway
        ::chmod(real.c_str(), 0440);
        // The folder is still writable, so a rename over the read-only file would succeed. The
        // refusal therefore has to come from the target's own permissions.
        EXPECT_EQ(support::write_file_replacing(real, "x").error(), "Permission denied (os error 13)");
        EXPECT_EQ(test_support::read_text(real), "new");
    }
}

// Directory order is unspecified, so the names are sorted to be comparable with a sorted list.
// Names starting with a dot are included, which is what makes leftover temporary files visible.
std::vector<std::string> names_in(const std::filesystem::path & folder) {
    std::vector<std::string> names;
    for (const auto & entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST(WriteFileReplacing, DanglingLinkIsWrittenThroughToTheFileItNames) {
    test_support::temp_folder folder;
    std::filesystem::create_directories(folder.path() / "real");
    const auto link = folder.path() / "config.json";
    // A relative link is resolved from the folder it lies in: config.json leads to hop.json, that
    // to real/config.json, which does not exist until the write creates it.
    std::filesystem::create_symlink("hop.json", link);  // relative links, two of them, the last one dangling
    std::filesystem::create_symlink("real/config.json", folder.path() / "hop.json");

    ASSERT_TRUE(support::write_file_replacing(link, "{}"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test_support::read_text(folder.path() / "real" / "config.json"), "{}");
    // Just the final name may remain beside the real file, so a temporary file made there must be
    // gone.
    EXPECT_EQ(names_in(folder.path() / "real"), std::vector<std::string>{"config.json"});
}

TEST(WriteFileReplacing, StaleTemporaryFilesNeverMakeAWriteFail) {
    test_support::temp_folder folder;
    const auto                target = folder.path() / "settings.json";
    test_support::write_text(target, "old");
    // Leftovers of killed writers, under names of the form temporary files have had.
    std::vector<std::string> stale;
    // The names carry this process's own id and a running number, so a writer that numbered its
    // files that way would meet a thousand taken names.
    for (int i = 0; i < 1000; ++i) {
        stale.push_back(".settings.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));
        test_support::write_text(folder.path() / stale.back(), "stale");
    }
    // The second round writes into the folder as the first one left it, now with a target the
    // writer itself has made.
    for (const char * text : {"one", "two"}) {
        const auto done = support::write_file_replacing(target, text);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(test_support::read_text(target), text);
    }
    stale.push_back("settings.json");
    std::ranges::sort(stale);
    // These leftovers are unlocked but do not end in sixteen hex digits, so the removal of dead
    // writers' files must pass them by.
    EXPECT_EQ(names_in(folder.path()), stale) << "nothing added, nothing taken";
}

// A writer killed between naming its temporary file and the rename leaves the name; the next write of the same
// target removes it, but never the file of a writer still alive (it holds the file's lock) nor anything else.
TEST(WriteFileReplacing, NextWriteRemovesTheTemporaryFilesOfDeadWriters) {
    test_support::temp_folder folder;
    const auto                target = folder.path() / "settings.json";
    test_support::write_text(target, "old");
    // Sixteen lower-case hex digits after the prefix, and no lock on it: this is the one file the
    // write has to remove.
    test_support::write_text(folder.path() / ".settings.json.tmp-0123456789abcdef", "dead writer");
    test_support::write_text(folder.path() / ".settings.json.tmp-fedcba9876543210", "live writer");
    const int live = ::open((folder.path() / ".settings.json.tmp-fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    // A flock belongs to the open file description, so it also stands against another open of the
    // same file within this process. The descriptor must stay open until the write is over, or the
    // file would look like a dead writer's.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    // Near misses of the pattern: another target's prefix, upper-case digits, fifteen digits
    // instead of sixteen, and an unrelated file.
    const std::vector<std::string> others = {
        ".other.json.tmp-0123456789abcdef",     // another target's
        ".settings.json.tmp-0123456789ABCDEF",  // not a name this writer makes
        ".settings.json.tmp-0123456789abcde",
        "notes.txt",
    };
    for (const auto & name : others) {
        test_support::write_text(folder.path() / name, "keep");
    }

    ASSERT_TRUE(support::write_file_replacing(target, "new"));
    ::close(live);

    // Of all the files made above, the unlocked one with the sixteen digits is the only one
    // absent.
    std::vector<std::string> want = others;
    want.push_back(".settings.json.tmp-fedcba9876543210");
    want.push_back("settings.json");
    std::ranges::sort(want);
    EXPECT_EQ(names_in(folder.path()), want);
    EXPECT_EQ(test_support::read_text(target), "new");
}

// Makes the folder refuse new files while the files in it stay writable: read-only for a user, immutable for root
// (who ignores permission bits).
class closed_folder {
public:
    explicit closed_folder(std::filesystem::path path) : path_(std::move(path)) {
        // Mode 0555 keeps reading and searching allowed, so the files inside can still be listed
        // and opened while creating, renaming and deleting names are refused.
        if (::geteuid() != 0) {
            ::chmod(path_.c_str(), 0555);
            closed_ = true;
            return;
        }
        // Not all file systems take the flag, so for root the outcome is kept and closed() lets
        // the test skip.
        closed_ = set_immutable(true);
    }
    // Reopens the folder so that it can be deleted with its content. Locals are destroyed in
    // reverse order, so a closed_folder must be declared after the temp_folder around it.
    ~closed_folder() {
        if (::geteuid() != 0) {
            ::chmod(path_.c_str(), 0755);
        } else if (closed_) {
            set_immutable(false);
        }
    }
    closed_folder(const closed_folder &)             = delete;
    closed_folder & operator=(const closed_folder &) = delete;
    bool            closed() const { return closed_; }

private:
    // Reads the present flags and changes one bit, so other attributes survive. If opening or
    // reading fails, the && chain skips the write and the result is false.
    bool set_immutable(bool on) {
        const int fd    = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int       flags = 0;
        bool      done  = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags           = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done            = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return done;
    }
    std::filesystem::path path_;
    bool                  closed_ = false;
};

TEST(WriteFileReplacing, FolderThatTakesNoNewFileGetsTheTargetWrittenInPlace) {
    test_support::temp_folder root;
    const auto                folder = root.path() / "locked";
    const auto                target = folder / "settings.json";
    test_support::write_text(target, "old settings");
    // Comes after the target was written, since the closed folder would refuse to have it created.
    const closed_folder closed(folder);
    if (!closed.closed()) {
        GTEST_SKIP() << "this file system cannot close a folder to root";
    }
    const auto done = support::write_file_replacing(target, "new");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test_support::read_text(target), "new");
    // The refused attempt at a temporary file must leave no name behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
    // A missing target has nothing to write in place: the folder's refusal is the answer.
    EXPECT_FALSE(support::write_file_replacing(folder / "other.json", "x"));
}

}  // namespace
}  // namespace app
