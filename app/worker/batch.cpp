// The batch run on the worker thread: each file opened, searched with the prompt, erased and written beside it (or
// into the output folder), with a progress event per file and a done event at the end.
#include "app/worker/batch.h"

#include "app/worker/batch_outputs.h"
#include "app/worker/events.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/output_paths.h"
#include "support/os_error.h"

#include <expected>      // std::expected
#include <filesystem>    // std::filesystem::create_directories
#include <functional>    // std::function
#include <memory>        // std::unique_ptr
#include <new>           // std::bad_alloc
#include <string>        // std::string
#include <system_error>  // std::error_code
#include <utility>       // std::move
#include <vector>        // std::vector

namespace app::worker {

namespace {

struct cleaned_file {
    std::uint64_t                        found = 0;  // instances erased; 0: nothing written
    std::optional<std::filesystem::path> output;     // the file written
    std::unique_ptr<ready_event>         answer;     // the file's progress event, made before the file was written
};

// Makes the progress event of a file that is about to be written as `output` with `found` instances erased.
using answer_maker =
    std::function<std::unique_ptr<ready_event>(std::uint64_t found, const std::filesystem::path & output)>;

// Cleans one batch file into an output name that is neither a photo of the batch nor a file it wrote, and that
// nothing has on disk when the file takes it; answers what was erased and where it went, or the file's error.
std::expected<cleaned_file, std::string> clean_one_file(engine::Engine & engine, const std::filesystem::path & input,
                                                        const std::string &                          text,
                                                        const std::optional<std::filesystem::path> & out_dir,
                                                        files_not_to_write_over &                    not_to_write_over,
                                                        const answer_maker &                         make_answer) {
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
    cleaned_file cleaned{.found = n_found, .output = std::nullopt, .answer = nullptr};
    auto         output = not_to_write_over.write_output(input, out_dir, [&](const support::name_source & names) {
        return write_new_image_file(
            [&]() {
                auto name = names();
                if (name) {
                    cleaned.answer = make_answer(n_found, *name);  // the answer that tells of the file, before it is
                }
                return name;
            },
            pixel_view_of(*erased), opened->icc_profile);
    });
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    // Nothing here allocates once the file is written: running out of memory would report it as failed.
    cleaned.output = std::move(*output);
    return cleaned;
}

// A photo that does not fit in the memory left fails alone, like any other; the batch goes on with the next.
std::expected<cleaned_file, std::string> clean_within_memory(engine::Engine &                             engine,
                                                             const std::filesystem::path &                input,
                                                             const std::string &                          text,
                                                             const std::optional<std::filesystem::path> & out_dir,
                                                             files_not_to_write_over & not_to_write_over,
                                                             const answer_maker &      make_answer) {
    try {
        return clean_one_file(engine, input, text, out_dir, not_to_write_over, make_answer);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace

void run_batch(app_handle & app, engine::Engine & engine, std::uint64_t id, const Request::Batch & r) {
    // The done event is made first: after the last file is written, only its counts are filled in.
    const auto       done_answer = prepare_batch_done(app);
    BatchDonePayload done;
    done.id    = id;
    done.files = r.paths.size();
    files_not_to_write_over not_to_write_over(r.paths);  // before the first file is written
    for (std::size_t k = 0; k < r.paths.size(); ++k) {
        if (r.cancel && r.cancel->load()) {
            done.cancelled = true;
            break;
        }
        BatchProgressPayload progress;
        progress.id                    = id;
        progress.index                 = k;
        progress.total                 = r.paths.size();
        progress.path                  = r.paths[k].string();
        const answer_maker make_answer = [&](std::uint64_t found, const std::filesystem::path & output) {
            BatchProgressPayload written = progress;
            written.found                = found;
            written.output               = output.string();
            return prepare_batch_progress(app, written);
        };
        auto cleaned = clean_within_memory(engine, r.paths[k], r.text, r.out_dir, not_to_write_over, make_answer);
        if (cleaned && cleaned->answer) {
            ++done.exported;
            (void)cleaned->answer->send();
            continue;
        }
        if (!cleaned) {
            ++done.failed;
            progress.error = std::move(cleaned.error());
        }
        (void)emit_batch_progress(app, progress);
    }
    fill_batch_done(*done_answer, done);
    (void)done_answer->send();
}

}  // namespace app::worker
