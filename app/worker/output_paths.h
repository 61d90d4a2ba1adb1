// Where the worker writes: the file a batch makes of each input, the numbered files of a separate export, and the
// error text for a file that could not be written. Pure; nothing here touches the disk.
//
//     app::worker::batch_output_path("shots/beach.jpg", std::nullopt);   // "shots/beach_erased.png"
//     app::worker::batch_output_path("shots/beach.jpg", "out", 2);       // "out/beach_erased_2.png"
//     app::worker::separate_cutout_path("out/cut.png", 2);               // "out/cut_2.png"
#pragma once

#include <cstddef>     // std::size_t
#include <filesystem>  // std::filesystem::path
#include <optional>    // std::optional
#include <string>      // std::string

namespace app::worker {

// Where a batch writes the cleaned `input`: `{stem}_erased.png` in out_dir, else beside the input ("image" stands
// in for a stem that is missing or not UTF-8). From n = 2 on, the n-th name for it: `{stem}_erased_{n}.png`, which a
// batch takes when the first names one of its own photos or a file it has written. Pure; touches nothing on disk.
[[nodiscard]] std::filesystem::path batch_output_path(const std::filesystem::path &                input,
                                                      const std::optional<std::filesystem::path> & out_dir,
                                                      std::size_t                                  n = 1);

// How many names of one file (the plain one and its numbers) a write tries before it gives up with "File exists":
// more than a folder holds of one name in practice, and an end to the search all the same.
inline constexpr std::size_t max_numbered_names = 100000;

// The n-th name of a file the program names for the user: path itself for n = 1, then `{stem}_{n}{extension}`
// beside it ("out/a_erased.png", 3 gives "out/a_erased_3.png"). Pure.
[[nodiscard]] std::filesystem::path numbered_path(const std::filesystem::path & path, std::size_t n);

// Where an export with separate files writes its n-th cut-out (n from 1): `{stem}_{n}.png` beside `dest`
// ("cutout" stands in for a stem that is missing or not UTF-8). Pure.
[[nodiscard]] std::filesystem::path separate_cutout_path(const std::filesystem::path & dest, std::size_t n);

// The folder a path lies in: its parent (empty for a bare name, meaning the current folder), or "." for a root or
// an empty path.
[[nodiscard]] std::filesystem::path folder_of(const std::filesystem::path & path);

// "could not save {path}: {cause}", the error of every write that failed.
[[nodiscard]] std::string could_not_save(const std::filesystem::path & path, const std::string & cause);

}  // namespace app::worker
