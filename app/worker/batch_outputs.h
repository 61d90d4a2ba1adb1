// Where a batch writes each cleaned photo: the first of its output names that is none of the files the batch must
// not write over (its own photos and the files it has written), no folder and no symbolic link.
//
//     app::worker::files_not_to_write_over not_to_write_over(batch.paths);   // before the first file is written
//     auto written = not_to_write_over.write_output(input, out_dir, [&](const std::filesystem::path & output) {
//         return write_image_file(output, pixels, profile);
//     });                                                                       // "shots/beach_erased_2.png"
#pragma once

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
// renaming a new file over it (a new identity) still counts. Other files, those of earlier runs among them, are
// replaced.
class files_not_to_write_over {
public:
    explicit files_not_to_write_over(const std::vector<std::filesystem::path> & photos);

    // The first of the input's output names (plain, then _2, _3, ...) that names none of these files, no folder and
    // no symbolic link, whatever it leads to (a write would fail on a folder, and through a link would replace the
    // file it points at or fail).
    [[nodiscard]] std::filesystem::path free_output_path(const std::filesystem::path &                input,
                                                         const std::optional<std::filesystem::path> & out_dir) const;

    // Writes the input's output with `write` into its free output name and answers that name, or the write's error
    // ("could not save {path}: {cause}"), in which case nothing was written. The name is recorded before the write,
    // and nothing that follows the write allocates: running out of memory (std::bad_alloc, which passes through)
    // comes before the write or not at all, so a file written is always answered and never written over later.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> write_output(
        const std::filesystem::path & input, const std::optional<std::filesystem::path> & out_dir,
        const std::function<std::expected<void, std::string>(const std::filesystem::path &)> & write);

private:
    using file_identity = std::pair<dev_t, ino_t>;

    [[nodiscard]] bool taken(const std::filesystem::path & path) const;

    std::set<file_identity>         identities_;
    std::set<std::filesystem::path> paths_;
};

}  // namespace app::worker
