// Downloading the model catalogue into the model folder, with resume, progress and cancellation.
//
// Each file goes into "<name>.part" first and gets its final name by a rename once it holds exactly the catalogue
// size. A part file left by an interrupted run is continued with a "Range: bytes=N-" request; a server that
// answers 200 instead of 206 gets the file written again from its first byte, and one whose 206 does not continue
// the part file, or whose body runs past the catalogue size, gets asked for the whole file.
//
//     std::atomic<bool> cancel{false};
//     auto done = app::shell::download_models(app::shell::models_dir(local_dir), app::shell::default_model_origin(), cancel,
//                                      [](std::uint64_t received, std::uint64_t total) { ... });
//     // done.error(): "download cancelled", "downloading LICENSE: ...", "<name>: got 5 bytes, expected 7353 — ..."
#pragma once

#include <atomic>       // std::atomic
#include <chrono>       // std::chrono::milliseconds
#include <cstdint>      // std::uint64_t
#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <functional>   // std::function
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "app/shell/models.h"

namespace app::shell {

// Called with the bytes obtained so far and the catalogue total; must be safe to call from the download thread.
using model_progress_fn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The shortest gap between two progress reports of one file.
inline constexpr std::chrono::milliseconds model_progress_interval{200};

// A transfer that moves fewer than bytes_per_second for a whole period ends as interrupted, so a server that stops
// sending mid-body cannot hold the download (and the one download slot) for ever; the part file is kept.
struct model_stall_limit {
    long                 bytes_per_second = 1024;
    std::chrono::seconds period{60};
};

// Fetches every catalogue file that is not present into folder (created with its parents), in catalogue order,
// from origin + base path + "/" + name. Reports progress while bodies arrive, at most once per interval per file,
// and once more with received == total at the end of a successful run. The first failure ends the run and is
// returned: the error of models_dir, an OS error text, "downloading <name>: <cause>", "<name> interrupted:
// <cause>", "<name>: got <n> bytes, expected <m> — will resume on retry", "out of memory" (libcurl's) or "download
// cancelled"; running short of its own memory, or an exception from `progress`, is thrown (also from inside
// libcurl's callbacks, once libcurl has returned), the part file kept. Cancellation
// is seen when a piece of a body arrives or while the transfer waits for one. A 206 answer is appended to a part
// file only when its Content-Range starts at the part file's length and names the catalogue size; otherwise the
// part file is dropped and the file asked for whole, once, before the run fails with "downloading <name>: the
// server sent Content-Range \"...\" for a request from byte <n>". A body that runs past the catalogue size is cut
// there (the part file never grows beyond it) and handled the same way; the second time the run fails with
// "downloading <name>: the server sent more than the <m> bytes of the file", the part file holding its first m
// bytes (dropped by the next run, as any part file that long).
[[nodiscard]] std::expected<void, std::string> download_models(
    const std::expected<std::filesystem::path, std::string> & folder, std::string_view origin,
    const std::atomic<bool> & cancel, const model_progress_fn & progress, const model_stall_limit & stall = {});

// The event payloads: {"received":N,"total":M} and {"message":"..."}.
[[nodiscard]] std::string model_progress_json(std::uint64_t received, std::uint64_t total);
[[nodiscard]] std::string model_error_json(std::string_view message);

}  // namespace app::shell
