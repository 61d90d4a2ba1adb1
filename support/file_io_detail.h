// The parts the two file writers share (file_io.cpp replaces a file, new_file.cpp claims a free name): a descriptor
// closed on every way out, whole writes, hidden temporary names and the clean-up of those that dead writers left.
// Internal to the support library.
#pragma once

#include <sys/types.h>  // mode_t

#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <unistd.h>     // close

namespace support::detail {

// Closes a file descriptor on every way out.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Writes all bytes, going on after interruptions. Fails with the OS error text.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Writes all bytes, sets the permission bits when given (where the file system has modes of its own), and syncs.
// Fails with the OS error text.
[[nodiscard]] std::expected<void, std::string> fill(int fd, std::string_view bytes, std::optional<mode_t> mode);

// 16 random hexadecimal digits: a name made of them does not collide with a stale one or another writer's.
[[nodiscard]] std::string random_suffix();

// "." + the target's name + ".tmp-": the start of every temporary name of that target.
[[nodiscard]] std::string temporary_prefix(const std::filesystem::path & target);

// A fresh temporary name of the target in folder: its prefix and 16 random hexadecimal digits.
[[nodiscard]] std::filesystem::path temporary_name(const std::filesystem::path & folder,
                                                   const std::filesystem::path & target);

// Whether name is one of the temporary names that start with prefix.
[[nodiscard]] bool is_temporary_name_of(std::string_view name, std::string_view prefix);

// Removes the temporary files of prefix in folder whose writer has died (no lock held on them). Allocates nothing.
void remove_abandoned_temporaries(const std::filesystem::path & folder, std::string_view prefix) noexcept;

// The file system offers no unnamed files (or the kernel predates them).
[[nodiscard]] bool lacks_unnamed_files(int errnum);

}  // namespace support::detail
