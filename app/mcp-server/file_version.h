// Which version of a photo file the server's open image was read from: the digest of the bytes the worker decoded
// (it makes it from the bytes it read, app/worker/content_digest.h), against the digest of the file's bytes now.
//
// Times and inodes cannot say whether a file still holds the picture read from it: a user can put the
// modification time back (touch -r, a tag editor that keeps the date), a file deleted and written anew can get the
// old inode back, and on a file system with coarse times (FAT: 2 s) a rewrite within one step keeps them all. A
// digest of the bytes sees each of these, and since it is made from the very bytes decoded, a change while the
// worker read the file cannot leave new pixels under the digest of older bytes. The digest is BLAKE2b: a file made
// to match another one's digest on purpose is out of reach, where a plain 64-bit hash can be matched by changing a
// few bytes.
//
//     std::optional<app::worker::content_digest> now = mcp::content_digest_of(path);  // ~1 GB/s from the page cache
#pragma once

#include "app/worker/content_digest.h"

#include <filesystem>  // std::filesystem::path
#include <optional>    // std::optional

namespace mcp {

// The digest of the file's bytes. None when the path is no regular file (a pipe or a device may never end), cannot
// be read, or holds more than the worker reads.
[[nodiscard]] std::optional<app::worker::content_digest> content_digest_of(const std::filesystem::path & path);

}  // namespace mcp
