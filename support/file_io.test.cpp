#include "support/file_io.h"

#include "support/os_error.h"

#include "tests/support/temp_folder.h"

#include <fcntl.h>             // open
#include <sys/mount.h>         // mount (before linux/fs.h, which would define its flags again)
#include <linux/fs.h>          // FS_IOC_GETFLAGS, FS_IMMUTABLE_FL
#include <linux/capability.h>  // capset
#include <sched.h>             // unshare
#include <sys/syscall.h>       // SYS_capset
#include <sys/file.h>          // flock
#include <sys/ioctl.h>         // ioctl
#include <sys/stat.h>          // chmod
#include <sys/statvfs.h>       // statvfs
#include <sys/wait.h>          // waitpid
#include <unistd.h>            // fork, getpid, geteuid

#include <algorithm>  // std::ranges::sort
#include <chrono>     // std::chrono
#include <csignal>    // SIGKILL
#include <cstdlib>    // setenv, getenv
#include <fstream>    // std::ifstream
#include <random>     // std::mt19937
#include <string>     // std::string
#include <thread>     // std::this_thread
#include <vector>     // std::vector

#include <gtest/gtest.h>

namespace support {
namespace {

using test_support::read_text;
using test_support::temp_folder;
using test_support::write_text;

std::vector<std::string> names_in(const std::filesystem::path & folder) {
    std::vector<std::string> names;
    for (const auto & entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST(FileWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    const temp_folder temp;
    const auto        target = temp.path() / "t.bin";
    write_text(target, "\x01\x02\x03");
    ASSERT_TRUE(write_file_replacing(target, "\x09").has_value());
    EXPECT_EQ(read_text(target), "\x09");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"t.bin"});
}

TEST(FileWrite, ReplacingKeepsPermissionsAndWritesThroughALink) {
    namespace fs = std::filesystem;
    const temp_folder temp;
    const auto &      dir    = temp.path();
    const auto        target = dir / "private.png";
    write_text(target, "\x01\x02\x03");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_file_replacing(target, "\x09").has_value());
    EXPECT_EQ(read_text(target), "\x09");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    fs::create_directories(dir / "elsewhere");
    const auto linked = dir / "elsewhere" / "real.png";
    write_text(linked, "\x01");
    fs::create_symlink(linked, dir / "link.png");
    ASSERT_TRUE(write_file_replacing(dir / "link.png", "\x07\x07").has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(read_text(linked), "\x07\x07");
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string  bytes(size, '\0');
    std::mt19937 random(seed);
    for (char & byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// Bytes the process has handed to write() so far, or -1 when it cannot be read.
long long bytes_written_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string   key;
    long long     value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return -1;
}

// True for the name of a temporary file of target: "." + its name + ".tmp-" + 16 hexadecimal digits.
bool is_temporary_of(const std::string & name, const std::string & target) {
    const std::string prefix = "." + target + ".tmp-";
    return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// A write killed at any moment leaves the old file or the new one. A kill between giving the new file a temporary
// name and renaming it over the target leaves that one name beside it, which the next write removes.
TEST(FileWrite, KilledSavesLeaveTheOldOrTheNewFileAndNothingElse) {
    using std::chrono::microseconds;
    const temp_folder temp;
    const auto &      dir       = temp.path();
    const auto        target    = dir / "photo.png";
    const auto        old_bytes = noise(std::size_t{8} << 20, 1);  // megabytes that take a while to sync
    const auto        new_bytes = noise(std::size_t{8} << 20, 2);
    ASSERT_TRUE(write_file_replacing(target, old_bytes).has_value());

    std::mt19937 random(static_cast<std::uint32_t>(::getpid()));
    auto         save_us = 0ll;  // the longest save seen so far, to spread the blind kills over
    int          n_new   = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const auto  started = std::chrono::steady_clock::now();
        const pid_t child   = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::_exit(write_file_replacing(target, new_bytes).has_value() ? 0 : 1);
        }
        if (round == 0) {
            int status = 1;  // the first save runs to its end and sets the time scale
            ::waitpid(child, &status, 0);
            ASSERT_EQ(status, 0);
            save_us = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - started).count();
        } else if (round % 2 == 1) {
            // Blind: anywhere in the save.
            std::this_thread::sleep_for(microseconds(std::uniform_int_distribution(0ll, save_us * 5 / 4)(random)));
        } else {
            // Aimed: once the bytes have gone to the file system, while they are being synced to the disk.
            const auto give_up = started + microseconds(save_us * 3);
            while (bytes_written_by(child) == 0 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(microseconds(50));
            }
            std::this_thread::sleep_for(microseconds(std::uniform_int_distribution(0, 1500)(random)));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        const auto now    = read_text(target);
        const bool is_new = now == new_bytes;
        ASSERT_TRUE(is_new || now == old_bytes);
        n_new += is_new ? 1 : 0;
        std::vector<std::string> others;
        for (const auto & name : names_in(dir)) {
            if (name != "photo.png") {
                others.push_back(name);
            }
        }
        ASSERT_TRUE(std::filesystem::exists(target));
        ASSERT_LE(others.size(), 1u);
        if (!others.empty()) {
            EXPECT_TRUE(is_temporary_of(others[0], "photo.png")) << others[0];
        }
        // The next write leaves the target alone in its folder.
        ASSERT_TRUE(write_file_replacing(target, old_bytes).has_value());
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"photo.png"});
    }
    // A run in which nearly every save finished before its kill would prove nothing.
    EXPECT_LT(n_new, 16);
}

TEST(WriteFileReplacing, KeepsLinkAndModeAndRefusesReadOnlyTargets) {
    temp_folder folder;
    const auto  real = folder.path() / "real.json";
    const auto  link = folder.path() / "link.json";
    write_text(real, "old");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_symlink(real, link);

    ASSERT_TRUE(write_file_replacing(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(real), "new");
    struct stat info{};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    if (::geteuid() != 0) {  // root writes read-only files anyway
        ::chmod(real.c_str(), 0440);
        EXPECT_EQ(write_file_replacing(real, "x").error(), "Permission denied (os error 13)");
        EXPECT_EQ(read_text(real), "new");
    }
}

TEST(WriteFileReplacing, DanglingLinkIsWrittenThroughToTheFileItNames) {
    temp_folder folder;
    std::filesystem::create_directories(folder.path() / "real");
    const auto link = folder.path() / "config.json";
    std::filesystem::create_symlink("hop.json", link);  // relative links, two of them, the last one dangling
    std::filesystem::create_symlink("real/config.json", folder.path() / "hop.json");

    ASSERT_TRUE(write_file_replacing(link, "{}"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(folder.path() / "real" / "config.json"), "{}");
    EXPECT_EQ(names_in(folder.path() / "real"), std::vector<std::string>{"config.json"});
}

TEST(WriteFileReplacing, StaleTemporaryFilesNeverMakeAWriteFail) {
    temp_folder folder;
    const auto  target = folder.path() / "settings.json";
    write_text(target, "old");
    // Leftovers of killed writers, under names of the form temporary files have had.
    std::vector<std::string> stale;
    for (int i = 0; i < 1000; ++i) {
        stale.push_back(".settings.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i));
        write_text(folder.path() / stale.back(), "stale");
    }
    for (const char * text : {"one", "two"}) {
        const auto done = write_file_replacing(target, text);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_text(target), text);
    }
    stale.push_back("settings.json");
    std::ranges::sort(stale);
    EXPECT_EQ(names_in(folder.path()), stale) << "nothing added, nothing taken";
}

// A writer killed between naming its temporary file and the rename leaves the name; the next write of the same
// target removes it, but never the file of a writer still alive (it holds the file's lock) nor anything else.
TEST(WriteFileReplacing, NextWriteRemovesTheTemporaryFilesOfDeadWriters) {
    temp_folder folder;
    const auto  target = folder.path() / "settings.json";
    write_text(target, "old");
    write_text(folder.path() / ".settings.json.tmp-0123456789abcdef", "dead writer");
    write_text(folder.path() / ".settings.json.tmp-fedcba9876543210", "live writer");
    const int live = ::open((folder.path() / ".settings.json.tmp-fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    const std::vector<std::string> others = {
        ".other.json.tmp-0123456789abcdef",     // another target's
        ".settings.json.tmp-0123456789ABCDEF",  // not a name this writer makes
        ".settings.json.tmp-0123456789abcde",
        "notes.txt",
    };
    for (const auto & name : others) {
        write_text(folder.path() / name, "keep");
    }

    ASSERT_TRUE(write_file_replacing(target, "new"));
    ::close(live);

    std::vector<std::string> want = others;
    want.push_back(".settings.json.tmp-fedcba9876543210");
    want.push_back("settings.json");
    std::ranges::sort(want);
    EXPECT_EQ(names_in(folder.path()), want);
    EXPECT_EQ(read_text(target), "new");
}

// Makes the folder refuse new files while the files in it stay writable: read-only for a user, immutable for root
// (who ignores permission bits).
class closed_folder {
public:
    explicit closed_folder(std::filesystem::path path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            ::chmod(path_.c_str(), 0555);
            closed_ = true;
            return;
        }
        closed_ = set_immutable(true);
    }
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
    temp_folder root;
    const auto  folder = root.path() / "locked";
    const auto  target = folder / "settings.json";
    write_text(target, "old settings");
    const closed_folder closed(folder);
    if (!closed.closed()) {
        GTEST_SKIP() << "this file system cannot close a folder to root";
    }
    const auto done = write_file_replacing(target, "new");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
    // A missing target has nothing to write in place: the folder's refusal is the answer.
    EXPECT_FALSE(write_file_replacing(folder / "other.json", "x"));
}

// The folder refuses new files and the disk is full, or nearly: the write fails and the old content stays whole, or
// goes through when there is room for it. The disk is mounted in a child process of its own mount namespace (in a
// user namespace of its own when the tests do not run as root), so nothing of it outlives the child: a memory file
// system (64 KiB to be filled, 1 MiB to leave some room), or for root a 128 MiB btrfs image through a loop device.
// Root's folder is closed by the immutable flag, a user's by its permissions.
enum class disk_kind { memory, btrfs };

struct full_disk_case {
    const char * what;
    disk_kind    disk;
    std::string  old_text;
    std::string  new_text;
    std::size_t  room = 0;  // bytes left free; 0 on a memory disk: filled to its last block
};

struct full_disk_outcome {
    std::string setup_error;  // why the scene could not be set up; empty when it was
    std::string full_error;   // write_file_replacing's answer on the filled disk, "ok" when it succeeded
    std::string after_full;   // the target's content after it
    std::string with_room;    // the answer once there is room again
    std::string after_room;
};

full_disk_outcome failed_setup(std::string why) {
    full_disk_outcome out;
    out.setup_error = std::move(why);
    return out;
}

std::string answer_text(const std::expected<void, std::string> & done) {
    return done ? std::string("ok") : done.error();
}

bool write_file(const std::string & path, const std::string & text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.flush().good();
}

// Runs a program with its output discarded; its exit status, or -1 when it could not be run or was killed.
int run_quietly(std::vector<std::string> args) {
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char *> argv;
        for (auto & arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A btrfs file system on an image file in scratch, mounted at mount_point; an empty text when that worked, else why
// not. The loop device is released with the mount (mount's -o loop asks for that), at the latest when the child's
// mount namespace ends.
std::string mount_btrfs(const std::filesystem::path & scratch, const std::filesystem::path & mount_point) {
    const auto image = scratch / "btrfs.img";
    const int  made  = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made < 0 || ::ftruncate(made, 128 << 20) != 0) {
        return "cannot make the image file: " + os_error_message(errno);
    }
    ::close(made);
    ::setenv("PATH", (std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin") + ":/usr/sbin:/sbin").c_str(),
             1);
    if (const int made_fs = run_quietly({"mkfs.btrfs", "-q", "-f", image.string()}); made_fs != 0) {
        return made_fs == 127 ? "mkfs.btrfs is not installed (btrfs-progs)"
                              : "mkfs.btrfs failed with status " + std::to_string(made_fs);
    }
    if (const int mounted = run_quietly({"mount", "-t", "btrfs", "-o", "loop", image.string(), mount_point.string()});
        mounted != 0) {
        return "cannot mount a btrfs image through a loop device (mount's status " + std::to_string(mounted) + ")";
    }
    return "";
}

// Takes all the free room of the file system but `room` bytes; false when it cannot.
bool fill_leaving(const std::filesystem::path & mount_point, std::size_t room) {
    struct statvfs free_space{};
    if (::statvfs(mount_point.c_str(), &free_space) != 0) {
        return false;
    }
    const auto available = static_cast<std::size_t>(free_space.f_bavail) * free_space.f_frsize;
    const int  filler    = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // btrfs reports the room taken once the transaction is committed.
    const bool filled =
        filler >= 0 && available > room && ::fallocate(filler, 0, 0, available - room) == 0 && ::syncfs(filler) == 0;
    ::close(filler);
    return filled && ::statvfs(mount_point.c_str(), &free_space) == 0 &&
           static_cast<std::size_t>(free_space.f_bavail) * free_space.f_frsize == room;
}

// Makes every mount of the child's own mount namespace private, so that nothing the child mounts shows in another
// namespace; an empty text when that worked, else why not. In a chroot whose root is a folder rather than a mount
// (as scripts/check-fresh-debian.sh makes one) the namespace's root mount cannot be named from inside: the child
// leaves the chroot as root can (a chroot into a folder below, then up to the top), makes the mounts private from
// there, and returns into the same folder.
std::string make_mounts_private(const std::filesystem::path & below_root) {
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        return "";
    }
    if (errno != EINVAL) {
        return "cannot make the mounts private: " + os_error_message(errno);
    }
    const int chroot_root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (chroot_root < 0 || ::chdir("/") != 0 || ::chroot(below_root.c_str()) != 0) {
        return "cannot leave the chroot: " + os_error_message(errno);
    }
    for (struct stat here{}, up{};
         ::stat(".", &here) == 0 && ::stat("..", &up) == 0 && (here.st_dev != up.st_dev || here.st_ino != up.st_ino);) {
        if (::chdir("..") != 0) {
            return "cannot leave the chroot: " + os_error_message(errno);
        }
    }
    const bool private_now = ::chroot(".") == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const int  why         = errno;
    if (::fchdir(chroot_root) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) {
        return "cannot return into the chroot: " + os_error_message(errno);
    }
    ::close(chroot_root);
    return private_now ? "" : "cannot make the mounts private outside the chroot: " + os_error_message(why);
}

// Runs in the child; the parent's memory is not touched after the fork.
full_disk_outcome rewrite_on_full_disk(const std::filesystem::path & scratch, const full_disk_case & scene) {
    full_disk_outcome out;
    const auto        mount_point = scratch / "disk";
    std::filesystem::create_directories(mount_point);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (scene.disk == disk_kind::btrfs && uid != 0) {
        out.setup_error = "mounting a btrfs image through a loop device needs root";
        return out;
    }
    // A user keeps its own id in a user namespace of its own, where it may mount; the capabilities that come with
    // the namespace are then dropped, so that the folder's permissions bind it as they bind the program.
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            out.setup_error = "no user namespace: " + os_error_message(errno);
            return out;
        }
    } else if (::unshare(CLONE_NEWNS) != 0) {
        out.setup_error = "no mount namespace: " + os_error_message(errno);
        return out;
    }
    if (out.setup_error = make_mounts_private(scratch); !out.setup_error.empty()) {
        return out;
    }
    if (scene.disk == disk_kind::memory &&
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, scene.room == 0 ? "size=64k" : "size=1m") != 0) {
        out.setup_error = "cannot mount a small file system: " + os_error_message(errno);
        return out;
    }
    if (scene.disk == disk_kind::btrfs) {
        out.setup_error = mount_btrfs(scratch, mount_point);
        if (!out.setup_error.empty()) {
            return out;
        }
    }
    if (uid != 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct   none[2]{};
        if (::syscall(SYS_capset, &header, none) != 0) {
            out.setup_error = "cannot drop capabilities: " + os_error_message(errno);
            return out;
        }
    }
    const auto folder = mount_point / "Claude";
    const auto target = folder / "claude_desktop_config.json";
    write_text(target, scene.old_text);
    {
        const closed_folder closed(folder);
        const int           probe = ::open((folder / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (!closed.closed() || probe >= 0) {
            out.setup_error = "cannot close a folder on this file system";
            return out;
        }
        if (scene.disk == disk_kind::memory && scene.room == 0) {  // every free block taken
            const int         filler = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
            }
            ::close(filler);
        } else if (::sync(), !fill_leaving(mount_point, scene.room)) {
            struct statvfs seen{};
            ::statvfs(mount_point.c_str(), &seen);
            out.setup_error = "cannot leave exactly " + std::to_string(scene.room) + " bytes free (" +
                              std::to_string(static_cast<std::size_t>(seen.f_bavail) * seen.f_frsize) + " free)";
            return out;
        }
        out.full_error = answer_text(write_file_replacing(target, scene.new_text));
        out.after_full = read_text(target);
        std::filesystem::remove(mount_point / "filler");
        ::sync();  // btrfs counts the room given back once it is committed
        out.with_room  = answer_text(write_file_replacing(target, scene.new_text));
        out.after_room = read_text(target);
    }
    ::umount2(mount_point.c_str(), MNT_DETACH);
    return out;
}

// The scene in a child process: its outcome, sent back through a pipe.
full_disk_outcome rewrite_on_full_disk_in_child(const std::filesystem::path & scratch, const full_disk_case & scene) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return failed_setup("no pipe: " + os_error_message(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return failed_setup("no child: " + os_error_message(errno));
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        const auto  out = rewrite_on_full_disk(scratch, scene);
        std::string report;
        for (const auto * field :
             {&out.setup_error, &out.full_error, &out.after_full, &out.with_room, &out.after_room}) {
            report += std::to_string(field->size()) + ":" + *field;
        }
        const bool sent = ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char        buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> fields;
    for (size_t at = 0; at < report.size();) {
        const size_t colon  = report.find(':', at);
        const size_t length = std::stoul(report.substr(at, colon - at));
        fields.push_back(report.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields.size() != 5) {
        ADD_FAILURE() << "the child ended with status " << status;
        return failed_setup("the child failed");
    }
    return {fields[0], fields[1], fields[2], fields[3], fields[4]};
}

// How many bytes at the start of now are new_text's, for a message about a torn file.
std::size_t new_bytes_at_start(const std::string & now, const std::string & new_text) {
    std::size_t n = 0;
    while (n < now.size() && n < new_text.size() && now[n] == new_text[n]) {
        ++n;
    }
    return n;
}

std::string config_of_size(std::size_t size, char fill) {
    const std::string head = "{\"mcpServers\":{\"mine\":{\"command\":\"";
    return head + std::string(size - head.size() - 4, fill) + "\"}}}";
}

// Runs the scene and checks that the full disk refused the write and kept the old content, and that the write went
// through once there was room. Skips the test, with the reason, when the scene cannot be set up here.
void expect_refused_then_written(const full_disk_case & scene) {
    SCOPED_TRACE(scene.what);
    const temp_folder scratch;
    const auto        out = rewrite_on_full_disk_in_child(scratch.path(), scene);
    if (!out.setup_error.empty()) {
        GTEST_SKIP() << out.setup_error;
    }
    EXPECT_EQ(out.full_error, "No space left on device (os error 28)");
    EXPECT_TRUE(out.after_full == scene.old_text)
        << "the old content is gone: " << out.after_full.size() << " bytes, the first "
        << new_bytes_at_start(out.after_full, scene.new_text) << " of them new";
    EXPECT_EQ(out.with_room, "ok");
    EXPECT_TRUE(out.after_room == scene.new_text) << out.after_room.size() << " bytes";
}

// Runs the scene and checks that the write went through on the filled disk. Skips as above.
void expect_written(const full_disk_case & scene) {
    SCOPED_TRACE(scene.what);
    const temp_folder scratch;
    const auto        out = rewrite_on_full_disk_in_child(scratch.path(), scene);
    if (!out.setup_error.empty()) {
        GTEST_SKIP() << out.setup_error;
    }
    EXPECT_EQ(out.full_error, "ok");
    EXPECT_TRUE(out.after_full == scene.new_text) << out.after_full.size() << " bytes";
}

TEST(WriteFileReplacing, FullDiskLeavesTheOldContentWholeWhenWritingInPlace) {
    // Four bytes short of a block: the new content needs one block more than the old, which cannot be reserved.
    expect_refused_then_written(
        {"one block more", disk_kind::memory, config_of_size(4093, 'a'), config_of_size(4238, 'b')});
    // The new content fits in the old one's blocks, so the reservation succeeds, but the full disk reports no room
    // for it: refused, as a copy-on-write file system would need that room (this one would not).
    expect_refused_then_written(
        {"within the old blocks", disk_kind::memory, config_of_size(12288, 'a'), config_of_size(8000, 'b')});
    // Room for the growth (32 KiB) but not for the whole new content (40 KiB): refused, as copy on write would need
    // all of it.
    expect_refused_then_written({"room for the growth only", disk_kind::memory, config_of_size(8192, 'a'),
                                 config_of_size(40960, 'b'), std::size_t{36} << 10});
}

// Room for the whole new content is enough, though the reservation of the growth takes part of it: the room is
// measured before the reservation, so the growth is not counted twice.
TEST(WriteFileReplacing, RoomForTheNewContentIsEnoughWhenWritingInPlace) {
    for (const std::size_t room : {std::size_t{64} << 10, std::size_t{40} << 10}) {
        SCOPED_TRACE(std::to_string(room) + " bytes free");
        expect_written({"8 KiB rewritten as 40 KiB", disk_kind::memory, config_of_size(8192, 'a'),
                        config_of_size(40960, 'b'), room});
    }
}

// Copy on write: the reservation succeeds (it reserves nothing for the blocks the file has), yet the overwritten
// blocks need new room, and there is less of it than the content. Megabytes, so that the write runs out part way
// whatever share of it the kernel takes at once.
TEST(WriteFileReplacing, FullCopyOnWriteDiskLeavesTheOldContentWhole) {
    expect_refused_then_written(
        {"btrfs", disk_kind::btrfs, config_of_size(5 << 20, 'a'), config_of_size(5 << 20, 'b'), std::size_t{3} << 20});
}

}  // namespace
}  // namespace support
