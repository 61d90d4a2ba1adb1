// File helpers: whole-file reads, folder creation, and the two ways of writing a file.
//
// Files the program keeps for the user (settings.json, Claude Desktop's configuration) are written with
// write_file_replacing(): the bytes go to a temporary file in the same folder, which then takes the target's
// name, so a crash or power loss leaves the old file or the new one, never a truncated one or a stray copy (but
// see below for a folder that takes no new file).
//
//     if (auto done = support::write_file_replacing(path, text); !done) {
//         return std::unexpected(done.error());      // "Permission denied (os error 13)"
//     }
#pragma once

#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace support {

// The whole file, or none when it cannot be opened or read (missing, a folder, no access).
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path & path);

// Creates the folder and any missing parents; an existing folder is fine. Fails with the OS error text.
[[nodiscard]] std::expected<void, std::string> create_folders(const std::filesystem::path & folder);

// Writes bytes to an unnamed file in the target's folder and gives it the target's name, so a process killed
// mid-write leaves the old file and nothing else; where the file system has no unnamed files, a randomly named
// temporary file is used instead and removed again on every failure. An existing target that the user may not
// write is refused with the OS error text (a rename would otherwise slip past its permissions); symbolic links are
// followed, a dangling one included, so a link stays and the file it names gets the new content. The new file
// keeps the old one's permission bits. Fails with the OS error text of the step that failed; the target is then
// untouched. Nothing is allocated once the target has its new content, so running out of memory (std::bad_alloc,
// which passes through) never fails a write that has been made.
//
// When the folder takes no new file but the target is writable, the target itself is overwritten instead. Two
// tests come first, and a full disk fails either ("No space left on device (os error 28)") with the old content
// whole: the file system must report free room for the whole new content, measured before anything is reserved,
// whatever the file holds already; then the space for the new content is reserved, where the file system can
// reserve (that takes only the growth past the file's own blocks). The room test is for copy-on-write file systems
// (btrfs), which write every overwritten block to new space but reserve nothing for the blocks a file has already.
// It narrows the danger there without closing it: the room can be taken by another writer between the test and the
// write; the free room such a file system reports is an estimate (the space for its own bookkeeping, which copying
// blocks also needs, can run out first; compression, snapshots and shared extents change what a write takes); so
// the write can still fail part way and leave a torn file. It also refuses some writes that a file system
// overwriting in place would take: with 32 KiB free, an 8 KiB file rewritten as 40 KiB needs only 32 KiB of new
// blocks, yet the test asks for 40 KiB. Unlike the normal path, this fallback leaves a torn file (new bytes followed
// by old ones) when the process is killed, the machine stops or the disk fails during the write itself.
[[nodiscard]] std::expected<void, std::string> write_file_replacing(const std::filesystem::path & path,
                                                                    std::string_view              bytes);

// Opens path for writing (created or truncated) and writes all bytes. Fails with the OS error text.
[[nodiscard]] std::expected<void, std::string> write_file_in_place(const std::filesystem::path & path,
                                                                   std::string_view              bytes);

}  // namespace support
