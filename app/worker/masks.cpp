// Mask PNGs, erase masks and cut-outs.
#include "app/worker/masks.h"

#include "app/worker/image_io.h"
#include "support/fatal.h"
#include "support/parallel.h"

#include <algorithm>  // std::max, std::min
#include <cmath>      // std::isnan, std::round
#include <new>        // std::bad_alloc

namespace app::worker {

namespace {

// Rows of a full-size mask or cut-out below which another thread costs more than it saves.
constexpr std::size_t min_rows_per_thread = 64;

std::string out_of_range(std::uint64_t position) {
    return "instance " + std::to_string(position) + " out of range";
}

// The first position that does not name an instance, checked before any work is done.
std::expected<void, std::string> check_positions(std::span<const std::uint64_t> positions, std::size_t n_instances) {
    if (positions.empty()) {
        return std::unexpected(std::string("nothing selected"));
    }
    for (const std::uint64_t position : positions) {
        if (position >= n_instances) {
            return std::unexpected(out_of_range(position));
        }
    }
    return {};
}

// Each checked position once, in the order of first mention. A repeated position adds nothing to a union, and a
// page can send a million copies of one: each copy would cost a whole mask resize.
std::vector<std::uint64_t> distinct_positions(std::span<const std::uint64_t> positions, std::size_t n_instances) {
    std::vector<bool>          seen(n_instances, false);
    std::vector<std::uint64_t> distinct;
    for (const std::uint64_t position : positions) {
        if (!seen[position]) {
            seen[position] = true;
            distinct.push_back(position);
        }
    }
    return distinct;
}

}  // namespace

std::expected<std::vector<std::uint64_t>, std::string> distinct_selection(std::span<const std::uint64_t> positions,
                                                                          std::size_t                    n_instances) {
    if (auto ok = check_positions(positions, n_instances); !ok) {
        return std::unexpected(ok.error());
    }
    return distinct_positions(positions, n_instances);
}

namespace {

// round(fraction * size) in 32-bit float, halves away from zero, clamped to 0..size (NaN gives 0).
std::uint32_t to_pixel(float fraction, std::uint32_t size) {
    const float scaled = std::round(fraction * static_cast<float>(size));
    if (std::isnan(scaled) || scaled <= 0.0f) {
        return 0;
    }
    if (scaled >= static_cast<float>(size)) {
        return size;
    }
    return static_cast<std::uint32_t>(scaled);
}

std::uint8_t mask_byte(float value) {
    if (!(value > 0.0f)) {
        return 0;  // also NaN
    }
    if (value >= 1.0f) {
        return 255;
    }
    return static_cast<std::uint8_t>(value * 255.0f);
}

// The mask cell under a coordinate: trunc(v * 288) in 32-bit float, 0 when negative or NaN, at most 287.
std::size_t mask_cell(float v) {
    const float scaled = v * static_cast<float>(engine::MASK_SIDE);
    if (!(scaled > 0.0f)) {
        return 0;
    }
    if (scaled >= static_cast<float>(engine::MASK_SIDE - 1)) {
        return engine::MASK_SIDE - 1;
    }
    return static_cast<std::size_t>(scaled);
}

bool box_holds(const engine::Detection & detection, float x, float y) {
    const auto & b = detection.bbox;
    return b[0] <= x && x <= b[2] && b[1] <= y && y <= b[3];
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string           out;
    out.resize((bytes.size() + 2) / 3 * 4);
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out[o++]              = alphabet[v >> 18];
        out[o++]              = alphabet[(v >> 12) & 63];
        out[o++]              = alphabet[(v >> 6) & 63];
        out[o++]              = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out[o++]              = alphabet[v >> 18];
        out[o++]              = alphabet[(v >> 12) & 63];
        out[o++]              = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out[o++]              = '=';
    }
    return out;
}

std::expected<std::string, std::string> mask_to_png_base64(std::span<const float> mask) {
    if (mask.size() < engine::mask_len) {
        support::fatal("mask size");
    }
    // A selection's masks may not fit in the memory left: that fails the selection, not the worker. Any other
    // failure to encode a 288 x 288 grey view is a broken invariant.
    try {
        std::vector<std::uint8_t> grey(engine::mask_len);
        for (std::size_t i = 0; i < engine::mask_len; ++i) {
            grey[i] = mask_byte(mask[i]);
        }
        // Masks are mostly flat runs of 0 and 255: zlib level 1 without row filters is twice as fast as the defaults
        // and the PNG only about a tenth larger.
        const pixel_view view{grey, engine::MASK_SIDE, engine::MASK_SIDE, 1};
        auto             png = encode_png(view, png_options{.compression_level = 1, .adaptive_filter = false});
        if (!png && png.error() == "out of memory") {
            return std::unexpected(std::move(png.error()));
        }
        if (!png) {
            support::fatal("png encode");
        }
        return base64_encode(*png);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> union_or_throw(std::span<const engine::Detection> instances,
                                                                     std::span<const std::uint64_t>     positions,
                                                                     std::uint32_t width, std::uint32_t height) {
    if (auto ok = check_positions(positions, instances.size()); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<std::uint8_t>        mask     = engine::zeroed_bytes(std::size_t{width} * height);
    const std::vector<std::uint64_t> distinct = distinct_positions(positions, instances.size());
    // Each resized row is thresholded as it is made: a full-size float mask would be four bytes a pixel. Rows are
    // independent, so the processors share them.
    support::parallel_for(height, min_rows_per_thread, [&](std::size_t begin, std::size_t end) {
        for (const std::uint64_t position : distinct) {
            engine::mask_resizer rows(instances[position].mask, width, height, 0, width);
            for (std::size_t y = begin; y < end; ++y) {
                rows.mark_above(static_cast<std::uint32_t>(y), MASK_THRESHOLD, mask.data() + y * width);
            }
        }
    });
    return mask;
}

std::expected<engine::rgba_image, std::string> cutout_or_throw(const engine::rgb_image &          image,
                                                               std::span<const engine::Detection> instances,
                                                               std::span<const std::uint64_t> positions, bool crop) {
    if (auto ok = check_positions(positions, instances.size()); !ok) {
        return std::unexpected(ok.error());
    }
    const std::uint32_t width  = image.width;
    const std::uint32_t height = image.height;
    if (image.bytes.size() < image.n_pixels() * 3) {
        support::fatal("build_cutout: image bytes smaller than the image size");
    }
    std::uint32_t x0    = width;
    std::uint32_t y0    = height;
    std::uint32_t x1    = 0;
    std::uint32_t y1    = 0;
    bool          first = true;
    // A repeated index adds nothing to the union.
    const std::vector<std::uint64_t> distinct = distinct_positions(positions, instances.size());
    for (const std::uint64_t position : distinct) {
        const engine::Detection & detection = instances[position];
        const std::uint32_t       bx0       = to_pixel(detection.bbox[0], width);
        const std::uint32_t       by0       = to_pixel(detection.bbox[1], height);
        const std::uint32_t       bx1       = to_pixel(detection.bbox[2], width);
        const std::uint32_t       by1       = to_pixel(detection.bbox[3], height);
        x0                                  = first ? bx0 : std::min(x0, bx0);
        y0                                  = first ? by0 : std::min(y0, by0);
        x1                                  = first ? bx1 : std::max(x1, bx1);
        y1                                  = first ? by1 : std::max(y1, by1);
        first                               = false;
    }
    std::uint32_t left       = 0;
    std::uint32_t top        = 0;
    std::uint32_t cut_width  = width;
    std::uint32_t cut_height = height;
    if (crop) {
        left                       = x0 >= CUTOUT_PADDING ? x0 - CUTOUT_PADDING : 0;
        top                        = y0 >= CUTOUT_PADDING ? y0 - CUTOUT_PADDING : 0;
        const std::uint32_t right  = std::min<std::uint64_t>(std::uint64_t{x1} + CUTOUT_PADDING, width);
        const std::uint32_t bottom = std::min<std::uint64_t>(std::uint64_t{y1} + CUTOUT_PADDING, height);
        cut_width                  = right > left ? right - left : 0;
        cut_height                 = bottom > top ? bottom - top : 0;
    }
    cut_width  = std::max<std::uint32_t>(cut_width, 1);
    cut_height = std::max<std::uint32_t>(cut_height, 1);
    engine::rgba_image out{cut_width, cut_height, engine::zeroed_bytes(std::size_t{cut_width} * cut_height * 4)};
    // Only the part of the rectangle that lies on the image has pixels; the rest stays transparent black.
    const std::uint32_t visible_left = std::min(left, width);
    const std::uint32_t visible_right =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{left} + cut_width, width));
    const std::uint32_t visible_bottom =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{top} + cut_height, height));
    const std::uint32_t n = visible_right - visible_left;
    if (n == 0 || top >= visible_bottom) {
        return out;
    }
    // The masks are resized only inside the rectangle, one row at a time, the rows shared among the processors.
    support::parallel_for(visible_bottom - top, min_rows_per_thread, [&](std::size_t begin, std::size_t end) {
        std::vector<engine::mask_resizer> resizers;
        resizers.reserve(distinct.size());
        for (const std::uint64_t position : distinct) {
            resizers.emplace_back(instances[position].mask, width, height, visible_left, visible_right);
        }
        std::vector<float> soft(n);
        std::vector<float> line(n);
        for (std::uint32_t y = top + static_cast<std::uint32_t>(begin); y < top + end; ++y) {
            std::fill(soft.begin(), soft.end(), 0.0f);
            for (engine::mask_resizer & rows : resizers) {
                rows.row(y, line.data());
                for (std::uint32_t x = 0; x < n; ++x) {
                    // max() that keeps the union's value where the mask is NaN.
                    soft[x] = line[x] > soft[x] ? line[x] : soft[x];
                }
            }
            const std::uint8_t * src = image.bytes.data() + (std::size_t{y} * width + visible_left) * 3;
            std::uint8_t *       dst = out.bytes.data() + std::size_t{y - top} * cut_width * 4;
            for (std::uint32_t x = 0; x < n; ++x) {
                dst[4 * x]     = src[3 * x];
                dst[4 * x + 1] = src[3 * x + 1];
                dst[4 * x + 2] = src[3 * x + 2];
                dst[4 * x + 3] = engine::cutout_alpha(soft[x]);
            }
        }
    });
    return out;
}

}  // namespace

// A full-size mask or cut-out of a large picture may not fit in the memory left: that fails the request, not the
// worker.
std::expected<std::vector<std::uint8_t>, std::string> union_selected_masks(std::span<const engine::Detection> instances,
                                                                           std::span<const std::uint64_t>     positions,
                                                                           std::uint32_t width, std::uint32_t height) {
    try {
        return union_or_throw(instances, positions, width, height);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

std::expected<engine::rgba_image, std::string> build_cutout(const engine::rgb_image &          image,
                                                            std::span<const engine::Detection> instances,
                                                            std::span<const std::uint64_t> positions, bool crop) {
    try {
        return cutout_or_throw(image, instances, positions, crop);
    } catch (const std::bad_alloc &) {
        return std::unexpected(std::string("out of memory"));
    }
}

std::optional<std::size_t> pick_at_point(std::span<const engine::Detection> detections, float x, float y) {
    const std::size_t cell = mask_cell(y) * engine::MASK_SIDE + mask_cell(x);
    for (std::size_t k = 0; k < detections.size(); ++k) {
        if (detections[k].mask[cell] > MASK_THRESHOLD) {
            return k;
        }
    }
    for (std::size_t k = 0; k < detections.size(); ++k) {
        if (box_holds(detections[k], x, y)) {
            return k;
        }
    }
    return std::nullopt;
}

}  // namespace app::worker
