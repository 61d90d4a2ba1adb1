// Which version of a photo file the server's open image was read from: a hash of the file's bytes, and what stat
// tells of it (where it is, its size and times) to see whether it changed while it was read.
//
// Times cannot say on their own whether a file still holds the picture read from it: a user can put the
// modification time back (touch -r, a tag editor that keeps the date), a file deleted and written anew can get the
// old inode back, and on a file system with coarse times (FAT: 2 s) a rewrite within one step keeps them all. The
// bytes' hash sees each of these.
//
//     const auto stamp = mcp::file_stamp_of(path);       // stat
//     const auto hash  = mcp::content_hash_of(path);     // reads the whole file: 2-5 GB/s from the page cache
#pragma once

#include <sys/types.h>  // dev_t, ino_t, off_t
#include <time.h>       // timespec

#include <cstdint>     // std::uint64_t
#include <filesystem>  // std::filesystem::path
#include <optional>    // std::optional

namespace mcp {

// What stat() tells of a file, links followed.
struct file_stamp {
    dev_t    device = 0;
    ino_t    inode  = 0;
    off_t    size   = 0;
    timespec modified{};
    timespec changed{};  // st_ctim: set by every write, rename or time change, and never set back by a user

    bool operator==(const file_stamp & other) const;
};

// The file's stamp; none when it cannot be looked at.
[[nodiscard]] std::optional<file_stamp> file_stamp_of(const std::filesystem::path & path);

// A 64-bit hash of the file's bytes, with its length. Two versions that differ in one aligned 8-byte word always
// hash apart; any other difference does but by a chance of about 2^-64. None when the path is no regular file
// (a pipe or a device may never end), cannot be read, or holds more than the worker reads.
[[nodiscard]] std::optional<std::uint64_t> content_hash_of(const std::filesystem::path & path);

}  // namespace mcp
