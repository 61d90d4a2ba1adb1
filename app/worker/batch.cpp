// The batch run on the worker thread: each file opened, searched with the prompt, erased and written beside it (or
// into the output folder), with a progress event per file and a done event at the end.
#include "app/worker/batch.h"

#include "app/worker/events.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/output_paths.h"
#include "support/os_error.h"

#include <sys/stat.h>  // stat

#include <expected>      // std::expected
#include <filesystem>    // std::filesystem::create_directories
#include <set>           // std::set
#include <string>        // std::string
#include <system_error>  // std::error_code
#include <utility>       // std::pair
#include <vector>        // std::vector

namespace app::worker {

namespace {

// The files a batch must not write over: its own photos, known before it starts, and the files it has written. Each
// is known by its identity on disk, so that two spellings of one name (a link, a "..", a file system that ignores
// case) count as the same file. Other files, those of earlier runs among them, are replaced.
class batch_files {
public:
    explicit batch_files(const std::vector<std::filesystem::path> & inputs) {
        for (const auto & input : inputs) {
            add(input);
        }
    }

    // The first of the input's output names (plain, then _2, _3, ...) that names none of the batch's photos and no
    // file the batch wrote.
    [[nodiscard]] std::filesystem::path free_output_path(const std::filesystem::path &                input,
                                                         const std::optional<std::filesystem::path> & out_dir) const {
        for (std::size_t n = 1;; ++n) {
            std::filesystem::path candidate = batch_output_path(input, out_dir, n);
            if (!taken(candidate)) {
                return candidate;
            }
        }
    }

    void add(const std::filesystem::path & path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            files_.emplace(info.st_dev, info.st_ino);
        }
    }

private:
    [[nodiscard]] bool taken(const std::filesystem::path & path) const {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && files_.contains({info.st_dev, info.st_ino});
    }

    std::set<std::pair<dev_t, ino_t>> files_;
};

struct cleaned_file {
    std::uint64_t                        found = 0;  // instances erased; 0: nothing written
    std::optional<std::filesystem::path> output;     // the file written
};

// Cleans one batch file into an output name that is neither a photo of the batch nor a file it wrote; answers what
// was erased and where it went, or the file's error.
std::expected<cleaned_file, std::string> clean_one_file(engine::Engine & engine, const std::filesystem::path & input,
                                                        const std::string &                          text,
                                                        const std::optional<std::filesystem::path> & out_dir,
                                                        batch_files &                                kept) {
    auto opened = read_image_and_profile(input);
    if (!opened) {
        return std::unexpected("could not open: " + opened.error());
    }
    const engine::rgb_image &      image = opened->image;
    std::vector<engine::Detection> detections;
    {
        auto embedding = engine.encode_image(image);
        if (!embedding) {
            return std::unexpected(embedding.error().text());
        }
        auto found = engine.segment(*embedding, engine::Prompt::text(text));
        if (!found) {
            return std::unexpected(found.error().text());
        }
        detections = std::move(*found);
    }
    const std::uint64_t n_found = detections.size();
    if (n_found == 0) {
        return cleaned_file{};
    }
    std::vector<std::uint64_t> all(n_found);
    for (std::uint64_t k = 0; k < n_found; ++k) {
        all[k] = k;
    }
    auto mask = union_selected_masks(detections, all, image.width, image.height);
    if (!mask) {
        return std::unexpected(mask.error());
    }
    detections.clear();
    auto erased = engine.erase(image, *mask);
    if (!erased) {
        return std::unexpected(erased.error().text());
    }
    const std::filesystem::path folder = batch_output_path(input, out_dir).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(support::os_error_message(ec));
        }
    }
    const std::filesystem::path output = kept.free_output_path(input, out_dir);
    if (auto written = write_image_file(output, pixel_view_of(*erased), opened->icc_profile); !written) {
        return std::unexpected(could_not_save(output, written.error()));
    }
    kept.add(output);
    return cleaned_file{.found = n_found, .output = output};
}

}  // namespace

void run_batch(app_handle & app, engine::Engine & engine, std::uint64_t id, const Request::Batch & r) {
    BatchDonePayload done;
    done.id    = id;
    done.files = r.paths.size();
    batch_files kept(r.paths);  // before the first file is written
    for (std::size_t k = 0; k < r.paths.size(); ++k) {
        if (r.cancel && r.cancel->load()) {
            done.cancelled = true;
            break;
        }
        BatchProgressPayload progress;
        progress.id    = id;
        progress.index = k;
        progress.total = r.paths.size();
        progress.path  = r.paths[k].string();
        auto cleaned   = clean_one_file(engine, r.paths[k], r.text, r.out_dir, kept);
        if (!cleaned) {
            ++done.failed;
            progress.error = std::move(cleaned.error());
        } else if (cleaned->found > 0) {
            ++done.exported;
            progress.found  = cleaned->found;
            progress.output = cleaned->output->string();
        }
        (void)emit_batch_progress(app, progress);
    }
    (void)emit_batch_done(app, done);
}

}  // namespace app::worker
