// Where a batch writes each cleaned photo: the first of its output names that is none of the files the batch must
// not write over (its own photos and the files it has written) and that nothing has on disk, taken as it is written.
//
//     app::worker::files_not_to_write_over not_to_write_over(batch.paths);   // before the first file is written
//     auto written = not_to_write_over.write_output(input, out_dir, [&](const support::name_source & names) {
//         return write_new_image_file(names, pixels, profile);
//     });                                                                       // "shots/beach_erased_2.png"
#pragma once

#include "support/new_file.h"

#include <sys/types.h>  // dev_t, ino_t

#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <functional>  // std::function
#include <optional>    // std::optional
#include <set>         // std::set
#include <string>      // std::string
#include <utility>     // std::pair
#include <vector>      // std::vector

namespace app::worker {

// The files a batch must not write over: its own photos, known before it starts, and the files it has written. Each
// is known by its identity on disk, so that two spellings of one name (a link, a "..", a file system that ignores
// case) count as the same file, and by its canonical path, so that a photo that another program replaces by
// renaming a new file over it (a new identity) still counts. Every other name that exists - an earlier run's file, a
// write-protected one, a folder, a symbolic link, another writer's file made a moment ago - is left to the write
// itself, which takes only a name that nothing has.
class files_not_to_write_over {
public:
    explicit files_not_to_write_over(const std::vector<std::filesystem::path> & photos);

    // Writes the input's output with `write` and answers the name it got, or the write's error ("could not save
    // {path}: {cause}", with the first name tried), in which case nothing was written. `write` is given the names to
    // try in turn: the input's output names (plain, then _2, _3, ...) less those that name one of these files, a
    // folder or a symbolic link; it must write a new file under the first that nothing has on disk
    // (support::write_new_file) and answer which. Each name is recorded before it is tried, and nothing that follows
    // the write allocates: running out of memory (std::bad_alloc, which passes through) comes before the write or
    // not at all, so a file written is always answered and never written over later.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> write_output(
        const std::filesystem::path & input, const std::optional<std::filesystem::path> & out_dir,
        const std::function<std::expected<std::filesystem::path, std::string>(const support::name_source &)> & write);

private:
    using file_identity = std::pair<dev_t, ino_t>;

    [[nodiscard]] bool taken(const std::filesystem::path & path) const;

    std::set<file_identity>         identities_;
    std::set<std::filesystem::path> paths_;
};

}  // namespace app::worker
