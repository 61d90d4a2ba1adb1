// Whole-file reads, folder creation, and the two ways of writing a file: in place, or through an unnamed file that
// takes the target's name (with the hidden temporary name as the fallback and its clean-up).
#include "support/file_io.h"

#include "support/file_io_detail.h"
#include "support/os_error.h"

#include <atomic>         // std::atomic
#include <cerrno>         // errno
#include <chrono>         // std::chrono::steady_clock
#include <cstdint>        // std::uint64_t
#include <cstdio>         // std::rename
#include <dirent.h>       // opendir, readdir, dirfd
#include <fcntl.h>        // open, O_TMPFILE, linkat, fallocate
#include <optional>       // std::optional
#include <string>         // std::to_string
#include <sys/file.h>     // flock
#include <sys/random.h>   // getrandom
#include <sys/stat.h>     // stat, lstat, fchmod
#include <sys/statvfs.h>  // fstatvfs
#include <unistd.h>       // read, write, close, access, fsync, ftruncate, unlink
#include <utility>        // std::exchange

namespace support {

using detail::fd_guard;

std::optional<std::string> read_whole_file(const std::filesystem::path & path) {
    fd_guard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char        buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;  // reading a folder lands here with EISDIR
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::expected<void, std::string> create_folders(const std::filesystem::path & folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(os_error_message(ec));
    }
    return {};
}

namespace detail {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(os_error_message(errno));
        }
        if (n == 0) {
            return std::unexpected(os_error_message(EIO));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace detail

using detail::write_all;

std::expected<void, std::string> write_file_in_place(const std::filesystem::path & path, std::string_view bytes) {
    fd_guard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        return std::unexpected(os_error_message(errno));
    }
    return write_all(file.fd, bytes);
}

namespace detail {

std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        static std::atomic<std::uint64_t> counter{0};
        const auto                        now = std::chrono::steady_clock::now().time_since_epoch().count();
        value                                 = (static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull) ^
                (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string           text(16, '0');
    for (char & c : text) {
        c = digits[value & 15];
        value >>= 4;
    }
    return text;
}

std::string temporary_prefix(const std::filesystem::path & target) {
    return "." + target.filename().string() + ".tmp-";
}

std::filesystem::path temporary_name(const std::filesystem::path & folder, const std::filesystem::path & target) {
    return folder / (temporary_prefix(target) + random_suffix());
}

bool is_temporary_name_of(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

namespace {

using detail::is_temporary_name_of;
using detail::temporary_name;
using detail::temporary_prefix;

// The fallback for a folder that takes no new file: the target itself is overwritten. The file system must report
// free room for all of the new content, and the space for it is then reserved, so that a full disk fails the write
// before a byte of the old content has changed; the new bytes are then written over the old ones from the start and
// the file cut to their length. A process killed during that write leaves a mix of both, and so can a copy-on-write
// file system that runs out of room after all (see the header).
std::expected<void, std::string> rewrite_in_place(const std::filesystem::path & target, std::string_view bytes) {
    fd_guard file{::open(target.c_str(), O_WRONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::unexpected(os_error_message(errno));
    }
    struct stat old_stat{};
    if (::fstat(file.fd, &old_stat) != 0) {
        return std::unexpected(os_error_message(errno));
    }
    // A copy-on-write file system (btrfs) reserves nothing for the blocks the file has already, yet writes each
    // overwritten block to new space, so a reservation proves nothing there: the free room must hold all of the new
    // content, as it must where no reservation can be made at all. Measured before reserving, which takes the
    // growth out of the free room on the file systems that do reserve and would count it twice.
    struct statvfs room{};
    const auto     needed = static_cast<std::uint64_t>(bytes.size());
    if (::fstatvfs(file.fd, &room) != 0) {
        return std::unexpected(os_error_message(errno));
    }
    if (static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < needed) {
        return std::unexpected(os_error_message(ENOSPC));
    }
    // FALLOC_FL_KEEP_SIZE: a reservation cut short by a full disk must not lengthen the file either (posix_fallocate
    // would, and where the file system cannot reserve it writes zeros instead).
    int reserved = 0;
    while (!bytes.empty() &&
           (reserved = ::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size()))) != 0 &&
           errno == EINTR) {
    }
    if (reserved != 0 && errno != EOPNOTSUPP) {
        const int failed = errno;
        // Gives back what was reserved past the end; the content and the length stay as they were.
        [[maybe_unused]] const int given_back = ::ftruncate(file.fd, old_stat.st_size);
        return std::unexpected(os_error_message(failed));
    }
    if (auto written = write_all(file.fd, bytes); !written) {
        return written;
    }
    if (::ftruncate(file.fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(file.fd) != 0) {
        return std::unexpected(os_error_message(errno));
    }
    return {};
}

}  // namespace

// A writer killed between naming its file and the rename leaves that name behind, and Linux has no way to link
// a file over an existing one, so the moment cannot be avoided. Every writer holds an exclusive lock on its file
// until it has been renamed, and the kernel drops the lock with the process: a leftover whose lock can be taken
// belongs to nobody alive, and the next write of the same target removes it (an empty one stays: see below).
// `prefix` is the target's temporary_prefix(), made before the target is written: this runs after it and allocates
// nothing, so running out of memory cannot fail a write that has happened.
void detail::remove_abandoned_temporaries(const std::filesystem::path & folder, std::string_view prefix) noexcept {
    DIR * listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    const int folder_fd = ::dirfd(listing);
    while (const dirent * entry = ::readdir(listing)) {
        if (!is_temporary_name_of(entry->d_name, prefix)) {
            continue;
        }
        fd_guard    leftover{::openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat opened{};
        // A writer creates its file empty and locks it before it writes a byte, so an empty one may be a live
        // writer's that is not locked yet: only a file with content whose lock is free is a dead writer's.
        if (leftover.fd < 0 || ::flock(leftover.fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(leftover.fd, &opened) != 0 ||
            !S_ISREG(opened.st_mode) || opened.st_size == 0) {
            continue;
        }
        // Remove the name only while it still names the file whose lock we hold.
        struct stat named{};
        if (::fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            ::unlinkat(folder_fd, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

namespace {

using detail::lacks_unnamed_files;
using detail::remove_abandoned_temporaries;

// The file a plain open of path would write: symbolic links followed, the last one possibly dangling.
std::expected<std::filesystem::path, std::string> follow_links(const std::filesystem::path & path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info{};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                return current;  // a new file, or what a dangling link names
            }
            return std::unexpected(os_error_message(errno));
        }
        if (!S_ISLNK(info.st_mode)) {
            return current;
        }
        std::error_code ec;
        const auto      link = std::filesystem::read_symlink(current, ec);
        if (ec) {
            return std::unexpected(os_error_message(ec));
        }
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return std::unexpected(os_error_message(ELOOP));
}

// The folder may not take a new file (no write permission, or an immutable folder) while the file is writable.
bool refuses_new_files(int errnum) {
    return errnum == EACCES || errnum == EPERM;
}

}  // namespace

bool detail::lacks_unnamed_files(int errnum) {
    return errnum == EOPNOTSUPP || errnum == EISDIR || errnum == EINVAL;
}

std::expected<void, std::string> detail::fill(int fd, std::string_view bytes, std::optional<mode_t> mode) {
    if (auto written = write_all(fd, bytes); !written) {
        return written;
    }
    // A file system whose files all have the mode it was mounted with (FAT: the kernel's refuses other modes,
    // FUSE's may have no way to set one) gives the new file that same mode: nothing to keep, and no reason to fail.
    if (mode && ::fchmod(fd, *mode) != 0 && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        return std::unexpected(os_error_message(errno));
    }
    if (::fsync(fd) != 0) {
        return std::unexpected(os_error_message(errno));
    }
    return {};
}

namespace {

using detail::fill;

// Gives the filled unnamed file the target's name. A missing target is linked in one step; an existing one gets
// a link under a temporary name renamed over it, the only moment a crash can leave a second file behind.
std::expected<void, std::string> publish_unnamed(int fd, const std::filesystem::path & folder,
                                                 const std::filesystem::path & target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return std::unexpected(os_error_message(errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto temp = temporary_name(folder, target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(os_error_message(errno));
        }
        if (std::rename(temp.c_str(), target.c_str()) != 0) {
            const int failed = errno;
            ::unlink(temp.c_str());
            return std::unexpected(os_error_message(failed));
        }
        return {};
    }
    return std::unexpected(os_error_message(EEXIST));
}

// For file systems without unnamed files: a named temporary file, removed again on every failure.
std::expected<void, std::string> write_through_named(const std::filesystem::path & folder,
                                                     const std::filesystem::path & target, std::string_view bytes,
                                                     std::optional<mode_t> mode, bool target_exists) {
    const std::string prefix = temporary_prefix(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto temp = temporary_name(folder, target);
        fd_guard   file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (file.fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            if (target_exists && refuses_new_files(errno)) {
                return rewrite_in_place(target, bytes);
            }
            return std::unexpected(os_error_message(errno));
        }
        ::flock(file.fd, LOCK_EX);  // marks the name as taken by a live writer
        auto done = fill(file.fd, bytes, mode);
        // Renamed while still open and locked: a closed temporary with content looks abandoned to another writer
        // of the same file, which would remove it before the rename. fill() has synced it, so the close that
        // follows has nothing left to report.
        if (done && std::rename(temp.c_str(), target.c_str()) != 0) {
            done = std::unexpected(os_error_message(errno));
        }
        if (!done) {
            ::unlink(temp.c_str());
        }
        ::close(std::exchange(file.fd, -1));
        if (done) {
            remove_abandoned_temporaries(folder, prefix);
        }
        return done;
    }
    return std::unexpected(os_error_message(EEXIST));
}

}  // namespace

std::expected<void, std::string> write_file_replacing(const std::filesystem::path & path, std::string_view bytes) {
    // Replacing must leave what a plain write in place would leave: a link keeps pointing at the file it names
    // (even one that does not exist yet), and an existing file keeps its permissions and its refusal to be written.
    const auto target = follow_links(path);
    if (!target) {
        return std::unexpected(target.error());
    }
    std::optional<mode_t> kept_mode;
    struct stat           old_stat{};
    bool                  exists = ::stat(target->c_str(), &old_stat) == 0;
    if (exists) {
        if (S_ISDIR(old_stat.st_mode)) {
            return std::unexpected(os_error_message(EISDIR));
        }
        // A rename needs only the folder's permission; keep the file's own refusal. A file gone meanwhile is
        // written as a new one: a FAT file system's rename over a file removes it a moment before the new one
        // takes its name, so another writer of the same file can find it missing.
        if (::access(target->c_str(), W_OK) == 0) {
            kept_mode = old_stat.st_mode & 07777;
        } else if (errno == ENOENT) {
            exists = false;
        } else {
            return std::unexpected(os_error_message(errno));
        }
    }
    // The target's own folder, so the rename stays on one file system.
    const auto folder = target->parent_path().empty() ? std::filesystem::path(".") : target->parent_path();

    // An unnamed file vanishes with the process that made it, so a write cut short leaves nothing behind.
    // Mode 0666 less the umask: a new file gets the permissions a plain create would give it.
    fd_guard file{::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        if (lacks_unnamed_files(errno)) {
            return write_through_named(folder, *target, bytes, kept_mode, exists);
        }
        if (exists && refuses_new_files(errno)) {
            return rewrite_in_place(*target, bytes);
        }
        return std::unexpected(os_error_message(errno));
    }
    if (auto filled = fill(file.fd, bytes, kept_mode); !filled) {
        return filled;
    }
    // Locked before it has a name, so no other writer can take its temporary name for a leftover.
    ::flock(file.fd, LOCK_EX);
    const std::string prefix    = temporary_prefix(*target);
    auto              published = publish_unnamed(file.fd, folder, *target);
    if (published) {
        remove_abandoned_temporaries(folder, prefix);
    }
    return published;
}

}  // namespace support
