// Writing a file under a name that nothing has yet, with the name chosen and taken in one step.
//
// A name the program makes up for the user (a default output name, a numbered one) must never replace what is
// there: not a file another program or another writer put there a moment ago, not a write-protected one, and never
// a file reached through a symbolic link at that name. Looking first and writing later leaves a gap in which all of
// that happens; here the name is taken by the kernel call that gives the finished file its name, which fails when
// the name exists in any form, and the writer moves on to the next name.
//
//     std::size_t n = 0;
//     auto written = support::write_new_file([&]() -> std::optional<std::filesystem::path> {
//         ++n;
//         return n == 1 ? "out/a_erased.png" : "out/a_erased_" + std::to_string(n) + ".png";
//     }, bytes);                                       // "out/a_erased_2.png" when a_erased.png is there
#pragma once

#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <functional>   // std::function
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace support {

// Answers the next name to try, each time it is called (from the first one on), or none when there are no more.
// Every name lies in the first one's folder. It may allocate: it is called before the name it answers is taken, so
// a caller can make there whatever must exist before the file does (the answer that names it, say).
using name_source = std::function<std::optional<std::filesystem::path>()>;

// Writes bytes as a new file under the first name `next_name` answers that nothing has: a name taken by anything -
// a file of any permission, a folder, a symbolic link whatever it leads to (a dangling one too) - is left as it is
// and the next name is tried. Answers the name the file got. The file gets the permissions a plain create would
// give it (0666 less the umask).
//
// The bytes go to an unnamed file (or, where the file system has none, a hidden temporary file) in the names'
// folder, which is then linked under the name, or renamed to it where the file system links nothing; both fail on
// a name that exists. So a reader never sees a partial file under the name, and a process killed at any moment
// leaves no file under it at all. Where the file system can do neither without replacing (some FAT or FUSE file
// systems), the file is created under the name exclusively and written there: no name is replaced even then, but
// the file is seen while it is written, and a kill during the write leaves it short.
//
// Fails with the OS error text of the step that failed, "File exists (os error 17)" when every name was taken; no
// file is left behind then. Nothing is allocated once the file has its name, so running out of memory (std::bad_alloc,
// which passes through) never fails a write that has been made.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_new_file(const name_source & next_name,
                                                                               std::string_view    bytes);

}  // namespace support
