// What the commands send to the image worker: one Request per operation, carried over the request channel, and the
// engine configuration a reload brings.
//
//     auto [tx, rx] = app::worker::make_request_channel();
//     if (!tx.send(app::worker::Request{app::worker::Request::Open{.path = "photo.jpg"}, 1})) {
//         return "worker is not running";
//     }
#pragma once

#include "app/worker/request_channel.h"
#include "engine/session.h"

#include <atomic>      // std::atomic_bool
#include <cstdint>     // std::uint64_t
#include <filesystem>  // std::filesystem::path
#include <memory>      // std::shared_ptr
#include <optional>    // std::optional
#include <string>      // std::string
#include <utility>     // std::pair
#include <variant>     // std::variant
#include <vector>      // std::vector

namespace app::worker {

// How to load the engine: the model folder, whether the half-precision files are used, and the device.
struct EngineConfig {
    std::filesystem::path model_dir;
    bool                  fp16   = false;
    engine::Device        device = engine::Device::Cpu;
};

// A batch's cancel flag: the command `batch_cancel` raises it, the worker reads it before each file.
using cancel_flag = std::shared_ptr<std::atomic_bool>;

// One request: what to do, and the id that the command answered, which the worker repeats in the event that answers
// the request (a Reload, which nothing answers, keeps 0). The kinds are listed in dispatch order.
struct Request {
    struct Reload {
        EngineConfig config;
    };
    struct Open {
        std::filesystem::path path;
        // The program shows the open image until the next one is open, so a failed open leaves it; a caller that
        // opens afresh for every task (the MCP server) gives it up first, so that both never share the memory.
        bool keep_open_image_until_opened = true;
        // The opened event carries the digest of the file's bytes that were decoded (content_digest.h), which
        // costs a pass over them; the MCP server asks for it to tell later whether the file still holds them.
        bool digest_bytes = false;
    };
    struct Point {
        float x = 0;  // fractions of the image, unchecked
        float y = 0;
    };
    struct Text {
        std::string text;  // trimmed, never empty
    };
    struct Box {
        std::optional<std::string> text;   // trimmed; none when blank
        float                      x = 0;  // centre and size as fractions of the image, unchecked
        float                      y = 0;
        float                      w = 0;
        float                      h = 0;
    };
    struct Export {
        std::vector<std::uint64_t> indices;  // may be empty
        std::string                dest;
        bool                       crop     = false;
        bool                       separate = false;  // each object to a numbered file beside dest, never replacing
        // dest is a name chosen for the user, not by them: when anything is there, the one cut-out goes to dest's
        // first free numbered name instead ({stem}_2.png, ...). A name the user gave is replaced, as asked.
        bool new_file_only = false;
    };
    struct Copy {
        std::vector<std::uint64_t> indices;
    };
    struct Erase {
        std::vector<std::uint64_t> indices;
    };
    struct Undo {};
    struct Save {
        std::filesystem::path dest;
        bool                  new_file_only = false;  // as Export's
    };
    struct Batch {
        std::vector<std::filesystem::path>   paths;  // never empty
        std::string                          text;   // trimmed, never empty
        std::optional<std::filesystem::path> out_dir;
        cancel_flag                          cancel;
        // The program still shows its open image beside the batch; a caller that opens afresh for every task (the
        // MCP server) gives it up first, so that the batch's photos have the memory it held.
        bool keep_open_image = true;
    };

    using kind = std::variant<Reload, Open, Point, Text, Box, Export, Copy, Erase, Undo, Save, Batch>;

    kind          value;
    std::uint64_t id = 0;
};

using request_sender   = channel_sender<Request>;
using request_receiver = channel_receiver<Request>;

// A new request channel: the only sending end (it goes into AppState) and the worker's receiving end.
[[nodiscard]] inline std::pair<request_sender, request_receiver> make_request_channel() {
    return make_channel<Request>();
}

}  // namespace app::worker
