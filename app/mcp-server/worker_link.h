// The MCP server's link to the image worker: one worker thread, started on the first call that needs the engine
// with the program's own engine configuration, driven through the worker's requests and answered by its events.
// Only one thread (the server's tool runner) may use a link.
//
//     mcp::worker_link link;
//     auto opened = link.open("/home/u/photo.jpg");           // starts the worker and loads the engine
//     auto found = link.select(mcp::selection{.text = "cat"});
//     auto erased = link.erase({0, 1});
#pragma once

#include "app/mcp-server/file_version.h"
#include "app/mcp-server/memory_reserve.h"
#include "app/worker/app_handle.h"
#include "app/worker/request.h"
#include "app/worker/request_channel.h"
#include "app/worker/status.h"
#include "app/worker/worker.h"
#include "support/json.h"

#include <nlohmann/json.hpp>

#include <array>       // std::array
#include <cstdint>     // std::uint32_t, std::uint64_t
#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <functional>  // std::function
#include <memory>      // std::shared_ptr
#include <optional>    // std::optional
#include <string>      // std::string
#include <vector>      // std::vector

namespace mcp {

struct posted_event;

// What the worker thread runs: app::worker::run_worker_thread, or a stand-in in the tests.
using worker_body = void (*)(app::worker::app_handle_ptr, app::worker::EngineConfig, app::worker::request_receiver,
                             app::worker::SharedStatus);

// Why a worker call failed: the worker's own text, and whether the networks are missing (not downloaded yet).
struct link_failure {
    std::string text;
    bool        networks_missing = false;
};

template <class T>
using link_result = std::expected<T, link_failure>;

struct opened_image {
    std::uint32_t width  = 0;
    std::uint32_t height = 0;
};

// What to look for: a text, a box (left, top, right, bottom as fractions of the image), or both.
struct selection {
    std::optional<std::string>          text;
    std::optional<std::array<float, 4>> box;
};

// One found object; the box is (left, top, right, bottom) as fractions of the image.
struct found_object {
    std::uint64_t        index = 0;
    float                score = 0;
    std::array<float, 4> box{};
};

// One batch file as the worker reported it.
struct batch_file {
    std::filesystem::path      path;
    std::uint64_t              found = 0;
    std::optional<std::string> output;  // the file written; none when nothing was
    std::optional<std::string> error;
};

// Once the worker thread has ended, however it ended, the call waiting for it and every later call fail with "the
// worker has stopped". A worker that fatal() parks at a noexcept frame counts as ended (its notice closes the events).
class worker_link {
public:
    explicit worker_link(worker_body body = app::worker::run_worker_thread);
    ~worker_link();
    worker_link(const worker_link &)             = delete;
    worker_link & operator=(const worker_link &) = delete;

    // Opens the image as the session's current image (the worker's preview of it is removed again). The image open
    // before is given up first, so that one call never holds what the next needs; when it is from the same path, the
    // file's bytes have the digest of the bytes it was decoded from, and it has not been erased since, it is kept
    // instead and the file is not decoded again.
    [[nodiscard]] link_result<opened_image> open(const std::filesystem::path & path);
    // Finds objects in the open image; they become the session's instances.
    [[nodiscard]] link_result<std::vector<found_object>> select(const selection & what);
    // Erases the instances at `indices` from the open image, which becomes the erased one.
    [[nodiscard]] link_result<void> erase(const std::vector<std::uint64_t> & indices);
    // Writes the open image to `dest` (format from the extension), replacing what is there; with new_file_only, as
    // a new file under dest or its first free numbered name (dest_2.png, ...), replacing nothing. Answers the file
    // written.
    [[nodiscard]] link_result<std::string> save(const std::filesystem::path & dest, bool new_file_only = false);
    // Writes the instances at `indices` as one cropped transparent cut-out to `dest` (new_file_only: as save), or
    // with `separate` each to its own numbered file beside it, each under a name that nothing has. Answers the files
    // written.
    [[nodiscard]] link_result<std::vector<std::string>> export_cutout(const std::vector<std::uint64_t> & indices,
                                                                      const std::filesystem::path & dest, bool separate,
                                                                      bool new_file_only = false);
    // Erases what `text` finds in each file, with the open image given up first. `on_file` hears of each file as
    // it is done; raising `cancel` stops the batch before its next file. Answers every file done.
    [[nodiscard]] link_result<std::vector<batch_file>> batch(
        std::vector<std::filesystem::path> paths, const std::string & text,
        std::optional<std::filesystem::path> out_dir, app::worker::cancel_flag cancel,
        const std::function<void(const batch_file &, std::uint64_t total)> & on_file);

    // The memory kept back for learning what the worker did once it has written files, and for answering such a
    // call (the tool runner refills it before each call).
    [[nodiscard]] memory_reserve & reserve() { return reserve_; }

private:
    // A worker event read back; its payload is released when it goes (see support::release_json).
    struct answer {
        std::string    event;
        nlohmann::json payload;

        answer(std::string name, nlohmann::json value) noexcept : event(std::move(name)), payload(std::move(value)) {}
        answer(answer &&) noexcept             = default;
        answer & operator=(answer &&) noexcept = default;
        ~answer() { support::release_json(payload); }
    };
    [[nodiscard]] link_result<void>   start();
    [[nodiscard]] link_result<answer> call(app::worker::Request                        request,
                                           const std::function<void(const answer &)> & on_progress = {});
    [[nodiscard]] link_failure        failure_of(const nlohmann::json & payload, const char * key) const;

    // The file the open image is the picture of: its path and the digest of the bytes it was decoded from.
    struct read_file {
        std::filesystem::path       path;
        app::worker::content_digest content{};
        opened_image                image;
    };

    worker_body body_;
    // The worker's events. Only the worker's host sends into it, so it closes when the worker thread ends and
    // releases the host, by any path: a return, an escaping exception, fatal(); or when fatal() parks the thread.
    app::worker::channel_receiver<posted_event> events_;
    app::worker::request_sender                 requests_;
    app::worker::SharedStatus                   status_;
    bool                                        started_ = false;
    bool                                        stopped_ = false;  // the worker thread has ended
    std::uint64_t                               next_id_ = 1;
    // None when nothing is open or the open image has been erased.
    std::optional<read_file> open_file_;
    memory_reserve           reserve_;
};

}  // namespace mcp
