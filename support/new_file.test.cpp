// New files under free names, and files replaced where no unnamed file can be made. This program replaces the C
// library's open (for unnamed files), fchmod, linkat, link and renameat2 with versions that can refuse as a file system
// without them does, so that every way of giving a file its name runs here: an unnamed file linked, a hidden
// temporary file linked, renamed without replacing, or the name created exclusively.
#include "support/new_file.h"

#include "support/file_io.h"

#include "tests/support/temp_folder.h"

#include <fcntl.h>        // AT_FDCWD
#include <sys/stat.h>     // chmod
#include <sys/syscall.h>  // SYS_linkat, SYS_renameat2
#include <sys/wait.h>     // waitpid
#include <unistd.h>       // syscall, fork

#include <algorithm>    // std::ranges::sort
#include <atomic>       // std::atomic
#include <barrier>      // std::barrier
#include <cerrno>       // errno
#include <cstdarg>      // va_list
#include <chrono>       // std::chrono
#include <csignal>      // SIGKILL
#include <cstdio>       // renameat2
#include <map>          // std::map
#include <mutex>        // std::mutex
#include <random>       // std::mt19937
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <thread>       // std::thread
#include <vector>       // std::vector

#include <gtest/gtest.h>

namespace {

// What the replaced calls refuse, and with which error, as a file system lacking them answers.
struct refusals {
    int unnamed_link = 0;  // linkat of an unnamed file through /proc/self/fd
    int link         = 0;  // link(2) of a named file
    int rename       = 0;  // renameat2 with RENAME_NOREPLACE
};

std::atomic<int> refuse_unnamed_file{0};  // open with O_TMPFILE
std::atomic<int> refuse_modes{0};         // fchmod
std::atomic<int> refuse_unnamed_link{0};
std::atomic<int> refuse_link{0};
std::atomic<int> refuse_rename{0};
// How many names each way has given, to show that the way meant was the way taken.
std::atomic<int> given_by_unnamed_link{0};
std::atomic<int> given_by_link{0};
std::atomic<int> given_by_rename{0};

int refused_with(const std::atomic<int> & refusal) {
    errno = refusal.load();
    return -1;
}

}  // namespace

extern "C" int open(const char * path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && refuse_unnamed_file != 0) {
        return refused_with(refuse_unnamed_file);
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (refuse_modes != 0) {
        return refused_with(refuse_modes);
    }
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

extern "C" int linkat(int old_dir, const char * old_path, int new_dir, const char * new_path, int flags) noexcept {
    const bool unnamed = std::string_view(old_path).starts_with("/proc/self/fd/");
    if (unnamed && refuse_unnamed_link != 0) {
        return refused_with(refuse_unnamed_link);
    }
    const auto done = static_cast<int>(::syscall(SYS_linkat, old_dir, old_path, new_dir, new_path, flags));
    if (done == 0) {
        ++(unnamed ? given_by_unnamed_link : given_by_link);
    }
    return done;
}

extern "C" int link(const char * old_path, const char * new_path) noexcept {
    if (refuse_link != 0) {
        return refused_with(refuse_link);
    }
    return linkat(AT_FDCWD, old_path, AT_FDCWD, new_path, 0);
}

extern "C" int renameat2(int old_dir, const char * old_path, int new_dir, const char * new_path,
                         unsigned int flags) noexcept {
    if (refuse_rename != 0) {
        return refused_with(refuse_rename);
    }
    const auto done = static_cast<int>(::syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
    if (done == 0) {
        ++given_by_rename;
    }
    return done;
}

namespace support {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::temp_folder;
using test_support::write_text;

struct way {
    const char * label;
    refusals     refused;
    // The counter of the way that gives the name; none: the name is created exclusively.
    std::atomic<int> * given_by;
};

const way ways[] = {
    {"an unnamed file linked", {}, &given_by_unnamed_link},
    {"a named temporary linked (no unnamed links)", {.unnamed_link = EOPNOTSUPP}, &given_by_link},
    {"renamed without replacing (FAT: no links)", {.unnamed_link = EPERM, .link = EPERM}, &given_by_rename},
    {"created exclusively (no links, no such rename)",
     {.unnamed_link = EPERM, .link = EPERM, .rename = EINVAL},
     nullptr},
    {"created exclusively (renameat2 unknown)", {.unnamed_link = EINVAL, .link = ENOSYS, .rename = ENOSYS}, nullptr},
};

// Refuses what the way's file system lacks while it lives.
class as_file_system {
public:
    explicit as_file_system(const way & w) {
        refuse_unnamed_link = w.refused.unnamed_link;
        refuse_link         = w.refused.link;
        refuse_rename       = w.refused.rename;
    }
    ~as_file_system() {
        refuse_unnamed_link = 0;
        refuse_link         = 0;
        refuse_rename       = 0;
    }
    as_file_system(const as_file_system &)             = delete;
    as_file_system & operator=(const as_file_system &) = delete;
};

// out/a.png, then out/a_2.png, out/a_3.png ... up to `last`.
name_source numbered(const fs::path & folder, int last = 1000) {
    return [folder, last, n = 0]() mutable -> std::optional<fs::path> {
        if (++n > last) {
            return std::nullopt;
        }
        return folder / (n == 1 ? std::string("a.png") : "a_" + std::to_string(n) + ".png");
    };
}

// Everything in a folder, each entry as what it is: "file:" and its bytes, "link:" and where it leads, "folder".
std::map<std::string, std::string> snapshot(const fs::path & folder) {
    std::map<std::string, std::string> entries;
    for (const auto & entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (entry.is_symlink()) {
            entries[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "folder";
        } else {
            entries[name] = "file:" + read_text(entry.path());
        }
    }
    return entries;
}

// A name that anything holds is taken: the file goes to the next free name, and what was there - a photo behind a
// link above all - stays as it was. Every way of giving the name holds to that.
TEST(NewFile, ANameTakenInAnyFormIsLeftAndTheNextOneIsUsed) {
    struct row {
        const char * label;
        void (*make)(const fs::path & dir);
        const char * written;
    };
    const row rows[] = {
        {"nothing there", [](const fs::path &) {}, "a.png"},
        {"a file", [](const fs::path & dir) { write_text(dir / "a.png", "earlier"); }, "a_2.png"},
        {"a write-protected file",
         [](const fs::path & dir) {
             write_text(dir / "a.png", "earlier");
             ::chmod((dir / "a.png").c_str(), 0444);
         },
         "a_2.png"},
        {"a folder", [](const fs::path & dir) { fs::create_directory(dir / "a.png"); }, "a_2.png"},
        {"a link to the photo", [](const fs::path & dir) { fs::create_symlink("photo.png", dir / "a.png"); },
         "a_2.png"},
        {"a link to a folder",
         [](const fs::path & dir) {
             fs::create_directory(dir / "album");
             fs::create_symlink("album", dir / "a.png");
         },
         "a_2.png"},
        {"a link that leads nowhere", [](const fs::path & dir) { fs::create_symlink("gone.png", dir / "a.png"); },
         "a_2.png"},
        {"a link into a missing folder", [](const fs::path & dir) { fs::create_symlink("gone/x.png", dir / "a.png"); },
         "a_2.png"},
        {"a link to itself", [](const fs::path & dir) { fs::create_symlink("a.png", dir / "a.png"); }, "a_2.png"},
        {"the first two taken",
         [](const fs::path & dir) {
             fs::create_symlink("photo.png", dir / "a.png");
             write_text(dir / "a_2.png", "earlier");
         },
         "a_3.png"},
    };
    for (const way & w : ways) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(w.label) + ", " + r.label);
            const temp_folder temp;
            const fs::path &  dir = temp.path();
            write_text(dir / "photo.png", "the photo");
            r.make(dir);
            auto       expected = snapshot(dir);
            const int  before   = w.given_by ? w.given_by->load() : 0;
            const auto answer   = [&] {
                const as_file_system fs_lacking(w);
                return write_new_file(numbered(dir), "new bytes");
            }();
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, dir / r.written);
            expected[r.written] = "file:new bytes";
            EXPECT_EQ(snapshot(dir), expected);  // nothing else changed, no temporary file left
            if (w.given_by) {
                EXPECT_EQ(w.given_by->load(), before + 1) << "the name was not given the way meant";
            }
            EXPECT_EQ(fs::status(*answer).permissions() & fs::perms::owner_write, fs::perms::owner_write);
        }
    }
}

TEST(NewFile, EveryNameTakenFailsAndLeavesNothingBehind) {
    for (const way & w : ways) {
        SCOPED_TRACE(w.label);
        const temp_folder temp;
        const fs::path &  dir = temp.path();
        write_text(dir / "a.png", "first");
        fs::create_symlink("a.png", dir / "a_2.png");
        const auto before = snapshot(dir);
        const auto answer = [&] {
            const as_file_system fs_lacking(w);
            return write_new_file(numbered(dir, 2), "new bytes");
        }();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "File exists (os error 17)");
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Writers in one folder at once, each with the same list of names: every file lands under a name of its own, none
// replaces another, and each writer is answered the name that holds its own bytes.
TEST(NewFile, WritersRacingForTheSameNamesEachGetTheirOwn) {
    constexpr int writers = 8;
    constexpr int rounds  = 40;
    for (const way & w : ways) {
        SCOPED_TRACE(w.label);
        const as_file_system fs_lacking(w);
        for (int round = 0; round < rounds; ++round) {
            const temp_folder        temp;
            std::vector<std::string> answers(writers);
            std::barrier             start(writers);
            std::vector<std::thread> threads;
            for (int k = 0; k < writers; ++k) {
                threads.emplace_back([&, k] {
                    // Long enough that the writes overlap, and different for each writer.
                    const std::string bytes = std::string(64 * 1024, static_cast<char>('a' + k)) + std::to_string(k);
                    start.arrive_and_wait();
                    auto written = write_new_file(numbered(temp.path()), bytes);
                    answers[k]   = written ? written->filename().string() : "error: " + written.error();
                });
            }
            for (auto & thread : threads) {
                thread.join();
            }
            const auto files = snapshot(temp.path());
            ASSERT_EQ(files.size(), std::size_t{writers}) << "round " << round;
            for (int k = 0; k < writers; ++k) {
                ASSERT_TRUE(files.contains(answers[k])) << answers[k];
                EXPECT_TRUE(
                    files.at(answers[k]).ends_with(std::string(1, static_cast<char>('a' + k)) + std::to_string(k)))
                    << "writer " << k << " was answered " << answers[k] << ", which holds another writer's bytes";
            }
        }
    }
}

// A writer killed at any moment leaves no file under the name, or the whole file: never a part of it.
TEST(NewFile, AKilledWriterLeavesTheWholeFileOrNoneUnderTheName) {
    std::string  bytes(std::size_t{16} << 20, '\0');
    std::mt19937 random(static_cast<std::uint32_t>(::getpid()));
    for (char & byte : bytes) {
        byte = static_cast<char>(random());
    }
    for (const way & w : std::span(ways).first(3)) {  // the exclusive create shows its file while it is written
        SCOPED_TRACE(w.label);
        int whole = 0;
        for (int round = 0; round < 12; ++round) {
            const temp_folder temp;
            const pid_t       child = ::fork();
            if (child == 0) {
                const as_file_system fs_lacking(w);
                const auto           written = write_new_file(numbered(temp.path(), 1), bytes);
                ::_exit(written ? 0 : 1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            const fs::path name = temp.path() / "a.png";
            if (fs::exists(name)) {
                ASSERT_TRUE(read_text(name) == bytes) << "a part of the file under its name, round " << round;
                ++whole;
            }
        }
        RecordProperty(std::string(w.label) + ": whole files", whole);
    }
}

// Where no unnamed file can be made, a file is replaced through a named temporary. Writers replacing one file at
// once each succeed, however their steps interleave: none takes another's live temporary for a dead writer's and
// removes it, and none is left behind. A file system without modes of its own (FAT) refuses to keep the old file's
// mode, which fails no write.
TEST(ReplacingAFile, WritersOfOneFileAllSucceedAndLeaveNoTemporary) {
    struct file_system {
        const char * label;
        int          unnamed_file;
        int          modes;
    };
    const file_system file_systems[] = {
        {"no unnamed files", EOPNOTSUPP, 0},
        {"FAT through FUSE: no unnamed files, no modes", EOPNOTSUPP, ENOSYS},
        {"FAT: modes refused", 0, EPERM},
    };
    constexpr int writers = 8;
    constexpr int rounds  = 60;
    for (const file_system & lacking : file_systems) {
        SCOPED_TRACE(lacking.label);
        refuse_unnamed_file = lacking.unnamed_file;
        refuse_modes        = lacking.modes;
        const temp_folder        temp;
        const fs::path           target = temp.path() / "settings.json";
        std::barrier             start(writers);
        std::atomic<int>         failed{0};
        std::string              first_failure;
        std::mutex               failure_mutex;
        std::vector<std::thread> threads;
        for (int k = 0; k < writers; ++k) {
            threads.emplace_back([&, k] {
                const std::string bytes = std::string(16 * 1024, static_cast<char>('a' + k));
                start.arrive_and_wait();
                for (int round = 0; round < rounds; ++round) {
                    if (auto written = write_file_replacing(target, bytes); !written && failed++ == 0) {
                        const std::lock_guard lock(failure_mutex);
                        first_failure = written.error();
                    }
                }
            });
        }
        for (auto & thread : threads) {
            thread.join();
        }
        refuse_unnamed_file = 0;
        refuse_modes        = 0;
        EXPECT_EQ(failed.load(), 0) << "of " << writers * rounds << " writes; the first: " << first_failure;
        const auto files = snapshot(temp.path());
        ASSERT_EQ(files.size(), std::size_t{1}) << "a temporary was left beside the file";
        const std::string & held = files.begin()->second;
        EXPECT_TRUE(held.size() == 5 + 16 * 1024 && held.find_first_not_of(held.back(), 5) == std::string::npos)
            << "the file holds a mix of writes";
    }
}

}  // namespace
}  // namespace support
