// From the engine's instance masks to what the rest of the program needs: the base64 PNG the front-end draws and
// hit-tests, the hard erase mask of the selected instances, and the transparent cut-out of the selection.
//
//     auto png  = app::worker::mask_to_png_base64(detection.mask);                 // 288 x 288 grey PNG, base64
//     auto mask = app::worker::union_selected_masks(instances, {0, 2}, w, h);      // w * h bytes, 0 or 255
//     auto cut  = app::worker::build_cutout(image, instances, {0, 2}, /*crop=*/true);
#pragma once

#include "engine/engine.h"

#include <cstdint>   // std::uint8_t, std::uint32_t, std::uint64_t
#include <expected>  // std::expected
#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::string
#include <vector>    // std::vector

namespace app::worker {

// A mask value strictly above this counts as inside.
inline constexpr float MASK_THRESHOLD = 0.5f;
// Pixels added around the selection's box of a cropped cut-out.
inline constexpr std::uint32_t CUTOUT_PADDING = 4;

// The instance a click at (x, y) (fractions of the image) picks among `detections` (highest score first): the first
// whose mask cell under the point (trunc(v * 288) in 32-bit float, 0 when negative or NaN, at most 287) is above
// MASK_THRESHOLD; else the first whose box holds the point, edges included; else none.
[[nodiscard]] std::optional<std::size_t> pick_at_point(std::span<const engine::Detection> detections, float x, float y);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The first 288 x 288 values as bytes trunc(clamp(v, 0, 1) * 255) (NaN gives 0), encoded as an 8-bit grey PNG and
// then as base64. Fails with "out of memory". Fewer values than a whole mask is a broken invariant:
// fatal("mask size"); so is any other failure of the encoder: fatal("png encode").
[[nodiscard]] std::expected<std::string, std::string> mask_to_png_base64(std::span<const float> mask);

// width * height bytes, 255 where any selected instance's resized mask is above MASK_THRESHOLD, else 0. Fails with
// "nothing selected" for no positions, "instance {i} out of range" for the first position (in list order) that
// is not below the number of instances, or "out of memory".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> union_selected_masks(
    std::span<const engine::Detection> instances, std::span<const std::uint64_t> positions, std::uint32_t width,
    std::uint32_t height);

// Each position once, in the order of first mention. Fails like union_selected_masks.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> distinct_selection(
    std::span<const std::uint64_t> positions, std::size_t n_instances);

// The selected instances of `image` as a straight-alpha RGBA cut-out: alpha is the largest resized mask value of the
// selection at each pixel. With `crop` the cut-out is the union of the instances' boxes grown by CUTOUT_PADDING and
// clipped to the image (at least 1 x 1); else the whole image. Fails like union_selected_masks.
[[nodiscard]] std::expected<engine::rgba_image, std::string> build_cutout(const engine::rgb_image &          image,
                                                                          std::span<const engine::Detection> instances,
                                                                          std::span<const std::uint64_t>     positions,
                                                                          bool                               crop);

}  // namespace app::worker
