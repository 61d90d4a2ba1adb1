// Post-processing of decoder masks: bilinear resizing of a 288 x 288 mask to the image, and cut-outs (the image's
// pixels with a soft mask as alpha). Pure functions: they read their inputs and allocate their result.
//
//     std::vector<float> soft = engine::resize_mask(detection.mask, image.width, image.height);
//     engine::rgba_image cut  = engine::compose_cutout(image, soft, left, top, width, height);
#pragma once

#include "engine/image.h"

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint32_t
#include <span>     // std::span
#include <vector>   // std::vector

namespace engine {

// Side of the decoder's mask grid, and the number of values in one mask.
inline constexpr std::uint32_t MASK_SIDE = 288;
inline constexpr std::size_t   MASK_LEN  = std::size_t{MASK_SIDE} * MASK_SIDE;

// Width * height floats, row by row: the mask sampled bilinearly at pixel centres, edges clamped, not thresholded.
// A mask whose length is not MASK_LEN is a broken invariant (fatal()). A zero width or height gives an empty result.
[[nodiscard]] std::vector<float> resize_mask(std::span<const float> mask, std::uint32_t width, std::uint32_t height);

// The rectangle (left, top, width, height; a zero width or height counts as 1) of the image as straight-alpha RGBA:
// colour from the image, alpha = clamp(soft, 0, 1) * 255 truncated (NaN gives 0); pixels outside the image stay
// 0,0,0,0. `soft_mask` holds one value per image pixel; a shorter one is a broken invariant (fatal()).
[[nodiscard]] rgba_image compose_cutout(const rgb_image & image, std::span<const float> soft_mask, std::uint32_t left,
                                        std::uint32_t top, std::uint32_t width, std::uint32_t height);

}  // namespace engine
