// Preview files and the replacement of the current image.
#include "app/worker/preview.h"

#include "app/worker/image_io.h"
#include "support/file_io.h"
#include "support/os_error.h"

#include <algorithm>     // std::max
#include <cmath>         // std::isnan
#include <limits>        // std::numeric_limits
#include <system_error>  // std::error_code

namespace app::worker {

namespace {

// Truncation toward zero to u32, negative to 0, beyond the range to the largest value.
std::uint32_t truncate_to_u32(float value) {
    if (std::isnan(value) || value <= 0.0f) {
        return 0;
    }
    if (value >= 4294967296.0f) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= PREVIEW_MAX_SIDE) {
        return {width, height};
    }
    const float         scale = static_cast<float>(PREVIEW_MAX_SIDE) / static_cast<float>(longer);
    const std::uint32_t w     = truncate_to_u32(scale * static_cast<float>(width));
    const std::uint32_t h     = truncate_to_u32(scale * static_cast<float>(height));
    return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
}

std::expected<std::filesystem::path, std::string> write_preview(app_handle & app, std::uint64_t id,
                                                                const engine::rgb_image & image) {
    auto cache = app.cache_dir();
    if (!cache) {
        return std::unexpected(cache.error());
    }
    const std::filesystem::path folder = *cache / "view";
    std::error_code             ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(support::os_error_message(ec));
    }
    const std::filesystem::path path = folder / (std::to_string(id) + ".jpg");
    const auto [width, height]       = preview_size(image.width, image.height);
    // An image within the size is encoded from its own pixels, without a copy.
    std::expected<std::vector<std::uint8_t>, std::string> jpeg;
    if (width == image.width && height == image.height) {
        jpeg = encode_jpeg(pixel_view_of(image), 75);
    } else {
        const engine::rgb_image small = engine::stretch_triangle(image, width, height);
        jpeg                          = encode_jpeg(pixel_view_of(small), 75);
    }
    if (!jpeg) {
        return std::unexpected(jpeg.error());
    }
    // The front-end reads a preview only after the event that names it, so a plain write is enough here.
    if (auto written = support::write_file_in_place(path, as_chars(*jpeg)); !written) {
        return std::unexpected(written.error());
    }
    return path;
}

std::expected<void, std::string> set_current_image(app_handle & app, engine::Engine & engine, ImageSession & session,
                                                   std::uint64_t id, engine::rgb_image & image, bool can_undo) {
    auto path = write_preview(app, id, image);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto embedding = engine.encode_image(image);
    if (!embedding) {
        return std::unexpected(embedding.error().text());
    }
    (void)emit_erased(app, ErasedPayload{.id           = id,
                                         .ok           = true,
                                         .width        = image.width,
                                         .height       = image.height,
                                         .preview_path = path->string(),
                                         .can_undo     = can_undo,
                                         .error        = std::nullopt});
    // Nothing from here on allocates, so the session changes whole or not at all.
    session.embedding = std::move(*embedding);
    session.image     = std::move(image);
    session.instances.clear();
    return {};
}

}  // namespace app::worker
