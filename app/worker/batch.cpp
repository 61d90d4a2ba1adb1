// The batch run on the worker thread: each file opened, searched with the prompt, erased and written beside it (or
// into the output folder), with a progress event per file and a done event at the end.
#include "app/worker/batch.h"

#include "app/worker/events.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/output_paths.h"
#include "support/os_error.h"

#include <expected>      // std::expected
#include <filesystem>    // std::filesystem::create_directories
#include <string>        // std::string
#include <system_error>  // std::error_code
#include <vector>        // std::vector

namespace app {

namespace {

// Cleans one batch file; returns the number of instances erased (0: nothing written) or the file's error.
std::expected<std::uint64_t, std::string> clean_one_file(engine::Engine & engine, const std::filesystem::path & input,
                                                         const std::string &                          text,
                                                         const std::optional<std::filesystem::path> & out_dir) {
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
        return 0;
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
    const std::filesystem::path output = batch_output_path(input, out_dir);
    const std::filesystem::path folder = output.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(support::os_error_message(ec));
        }
    }
    if (auto written = write_image_file(output, pixel_view_of(*erased), opened->icc_profile); !written) {
        return std::unexpected(could_not_save(output, written.error()));
    }
    return n_found;
}

}  // namespace

void run_batch(app_handle & app, engine::Engine & engine, std::uint64_t id, const Request::Batch & r) {
    BatchDonePayload done;
    done.id    = id;
    done.files = r.paths.size();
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
        auto cleaned   = clean_one_file(engine, r.paths[k], r.text, r.out_dir);
        if (!cleaned) {
            ++done.failed;
            progress.error = std::move(cleaned.error());
        } else if (*cleaned > 0) {
            ++done.exported;
            progress.found = *cleaned;
        }
        (void)emit_batch_progress(app, progress);
    }
    (void)emit_batch_done(app, done);
}

}  // namespace app
