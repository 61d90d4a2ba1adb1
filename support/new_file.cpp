// A new file under the first free name: written aside, then given a name by a call that fails on any name that
// exists (link, else rename without replacing), with an exclusive create as the last resort.
#include "support/new_file.h"

#include "support/file_io_detail.h"
#include "support/os_error.h"

#include <cerrno>      // errno
#include <cstdio>      // renameat2, RENAME_NOREPLACE
#include <fcntl.h>     // open, O_TMPFILE, linkat, AT_FDCWD
#include <string>      // std::to_string
#include <sys/file.h>  // flock
#include <sys/stat.h>  // fstat, lstat
#include <unistd.h>    // link, unlink
#include <utility>     // std::move

namespace support {

namespace {

using detail::fd_guard;

// The file system cannot give a name this way at all (FAT links nothing; some FUSE file systems know neither
// linking nor a rename that refuses to replace), as opposed to a name that is taken or a write that failed.
bool way_unsupported(int errnum) {
    return errnum == EPERM || errnum == EINVAL || errnum == ENOSYS || errnum == EOPNOTSUPP;
}

std::unexpected<std::string> all_names_taken() {
    return std::unexpected(os_error_message(EEXIST));
}

// Removes a hidden temporary file on every way out but the one that gave it its final name by renaming.
struct temporary_file {
    std::filesystem::path path;
    bool                  renamed = false;
    ~temporary_file() {
        if (!path.empty() && !renamed) {
            ::unlink(path.c_str());
        }
    }
};

// The last resort: each name in turn created exclusively, and the bytes written into it there. A file that cannot
// be written whole is removed again while it is still the one created.
std::expected<std::filesystem::path, std::string> create_exclusively(std::optional<std::filesystem::path> name,
                                                                     const name_source &                  next_name,
                                                                     std::string_view                     bytes) {
    for (; name; name = next_name()) {
        fd_guard file{::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (file.fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(os_error_message(errno));
        }
        if (auto filled = detail::fill(file.fd, bytes, std::nullopt); !filled) {
            struct stat made{};
            struct stat named{};
            if (::fstat(file.fd, &made) == 0 && ::lstat(name->c_str(), &named) == 0 && made.st_dev == named.st_dev &&
                made.st_ino == named.st_ino) {
                ::unlink(name->c_str());
            }
            return std::unexpected(filled.error());
        }
        return std::move(*name);
    }
    return all_names_taken();
}

// For a file system without unnamed files, or one that links none: a hidden temporary file, locked while it lives
// (so that no other writer takes it for a dead one's leftover), linked under the first free name, or renamed to it
// without replacing where nothing can be linked.
std::expected<std::filesystem::path, std::string> write_through_named(std::filesystem::path         first,
                                                                      const std::filesystem::path & folder,
                                                                      const name_source &           next_name,
                                                                      std::string_view              bytes) {
    const std::string prefix = detail::temporary_prefix(first);
    temporary_file    temp;
    fd_guard          file;
    for (int attempt = 0; file.fd < 0; ++attempt) {
        temp.path = detail::temporary_name(folder, first);
        file.fd   = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && (errno != EEXIST || attempt == 99)) {
            const int failed = errno;
            temp.path.clear();
            return std::unexpected(os_error_message(failed));
        }
    }
    ::flock(file.fd, LOCK_EX);
    if (auto filled = detail::fill(file.fd, bytes, std::nullopt); !filled) {
        return std::unexpected(filled.error());
    }
    bool                                 can_link = true;
    std::optional<std::filesystem::path> name     = std::move(first);
    while (name) {
        if (can_link) {
            if (::link(temp.path.c_str(), name->c_str()) == 0) {
                break;  // the temporary name goes with `temp`
            }
            if (way_unsupported(errno)) {
                can_link = false;
                continue;
            }
        } else {
            if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, name->c_str(), RENAME_NOREPLACE) == 0) {
                temp.renamed = true;
                break;
            }
            if (way_unsupported(errno)) {
                ::unlink(temp.path.c_str());
                temp.path.clear();
                return create_exclusively(std::move(name), next_name, bytes);
            }
        }
        if (errno != EEXIST) {
            return std::unexpected(os_error_message(errno));
        }
        name = next_name();
    }
    if (!name) {
        return all_names_taken();
    }
    if (!temp.renamed) {
        ::unlink(temp.path.c_str());
        temp.renamed = true;  // gone already
    }
    ::close(std::exchange(file.fd, -1));  // the lock goes with it
    detail::remove_abandoned_temporaries(folder, prefix);
    return std::move(*name);
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_new_file(const name_source & next_name,
                                                                 std::string_view    bytes) {
    std::optional<std::filesystem::path> name = next_name();
    if (!name) {
        return all_names_taken();
    }
    const std::filesystem::path folder = name->parent_path().empty() ? std::filesystem::path(".") : name->parent_path();
    // An unnamed file vanishes with the process that made it, so a write cut short leaves nothing behind.
    fd_guard file{::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        if (detail::lacks_unnamed_files(errno)) {
            return write_through_named(std::move(*name), folder, next_name, bytes);
        }
        return std::unexpected(os_error_message(errno));
    }
    if (auto filled = detail::fill(file.fd, bytes, std::nullopt); !filled) {
        return std::unexpected(filled.error());
    }
    // linkat() never replaces: a name that exists in any form, a dangling symbolic link included, fails with EEXIST.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    for (; name; name = next_name()) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return std::move(*name);
        }
        if (errno == EEXIST) {
            continue;
        }
        if (way_unsupported(errno)) {
            return write_through_named(std::move(*name), folder, next_name, bytes);
        }
        return std::unexpected(os_error_message(errno));
    }
    return all_names_taken();
}

}  // namespace support
