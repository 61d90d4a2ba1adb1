// The erase mask's growth before inpainting: the radius rule and a separable square maximum filter.
//
//     const std::uint32_t r = engine::erase_radius(image.width, image.height);   // 6..24
//     std::vector<std::uint8_t> grown = engine::dilate_mask(mask, image.width, image.height, r);
//     engine::dilate_mask_into(mask, image.width, image.height, r, buffer);   // buffer: width * height bytes
#pragma once

#include <cstdint>  // std::uint8_t, std::uint32_t
#include <span>     // std::span
#include <vector>   // std::vector

namespace engine {

// min(max(max(width, height) / 200, 6), 24), the division truncating.
[[nodiscard]] std::uint32_t erase_radius(std::uint32_t width, std::uint32_t height) noexcept;

// Square maximum filter of side 2 * radius + 1, clipped to the image: each output byte is the largest input byte
// within `radius` columns and then `radius` rows. `mask` must hold width * height bytes (else fatal()).
[[nodiscard]] std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t radius);
// The same into `out`, which must hold width * height bytes and not overlap `mask` (else fatal()), for a caller
// that keeps its buffer.
void dilate_mask_into(std::span<const std::uint8_t> mask, std::uint32_t width, std::uint32_t height,
                      std::uint32_t radius, std::span<std::uint8_t> out);

}  // namespace engine
