// The triangle (linear) stretch that brings any image to the image encoder's square: separable, heights first
// into a 32-bit float intermediate, then widths, rounded half away from zero and clamped to 0..255.
//
//     engine::rgb_image square = engine::stretch_triangle(photo, engine::ENCODER_SIDE, engine::ENCODER_SIDE);
#pragma once

#include "engine/image.h"

#include <cstdint>  // std::uint32_t

namespace engine {

// `image` stretched to out_width x out_height (aspect ratio not kept). An empty input gives a black picture;
// `image.bytes` must hold width * height * 3 bytes (else fatal()).
[[nodiscard]] rgb_image stretch_triangle(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height);

}  // namespace engine
