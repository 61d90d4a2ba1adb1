// Previews and the current image. The front-end never reads the user's files: it shows `{id}.jpg` from the folder
// `view` of the application cache folder, a JPEG (quality 75, 4:4:4) whose longer side is at most 2400 pixels.
// After an erase or an undo, set_current_image writes the new preview, encodes the new image for segmentation,
// announces it and makes it the session's current image.
//
//     auto path = app::worker::write_preview(*handle, 12, image);   // ~/.cache/com.ulvarnest.zorvik/view/12.jpg
//     auto made = app::worker::set_current_image(*handle, engine, session, 13, erased, true);  // zorvik:erased
#pragma once

#include "app/worker/app_handle.h"
#include "app/worker/events.h"
#include "engine/engine.h"

#include <cstdint>     // std::uint32_t, std::uint64_t
#include <deque>       // std::deque
#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <string>      // std::string
#include <utility>     // std::pair
#include <vector>      // std::vector

namespace app::worker {

inline constexpr std::uint32_t PREVIEW_MAX_SIDE = 2400;

// The one open image of the worker. Invariants: `embedding` belongs to `image`; `instances` refer to `image`
// (emptied whenever it changes); `undo_stack` holds at most UNDO_LIMIT earlier images, oldest first. `icc_profile`
// is the opened file's colour profile (empty: none), the same for every image of the history, and goes into every
// file written from them.
struct ImageSession {
    engine::rgb_image              image;
    engine::ImageEmbedding         embedding;
    std::vector<engine::Detection> instances;
    std::deque<engine::rgb_image>  undo_stack;
    std::vector<std::uint8_t>      icc_profile;
};

// The preview's size: the source size when its longer side M is at most 2400, else s = 2400 / M in 32-bit float,
// each side s * side truncated (at least 1). 2401 x 1600 gives 2400 x 1599, 4321 x 1000 gives 2399 x 555.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);

// Writes `{id}.jpg` into `view` of the cache folder (created with its parents), resized with the triangle filter
// when needed, and returns its full path. Fails with the resolver's, the encoder's or the file system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_preview(app_handle & app, std::uint64_t id,
                                                                              const engine::rgb_image & image);

// In this order: writes the preview of `image`, encodes it with the engine, announces it (zorvik:erased with the
// success ErasedPayload and `can_undo`), then moves it into the session as the current image with its embedding and
// no instances (undo_stack untouched). The announcement comes before the change, which allocates nothing: the session
// holds the announced image or, when anything failed, the one it had. Fails with the preview's or the engine's text,
// and then announces nothing; on failure, a std::bad_alloc thrown included, the session and `image` are unchanged
// (a preview already written stays).
[[nodiscard]] std::expected<void, std::string> set_current_image(app_handle & app, engine::Engine & engine,
                                                                 ImageSession & session, std::uint64_t id,
                                                                 engine::rgb_image & image, bool can_undo);

}  // namespace app::worker
