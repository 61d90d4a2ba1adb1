// The triangle (linear) stretch that brings any image to the image encoder's square: separable, heights first
// into a 32-bit float intermediate, then widths, rounded half away from zero and clamped to 0..255.
//
//     engine::rgb_image square = engine::stretch_triangle(photo, engine::ENCODER_SIDE, engine::ENCODER_SIDE);
//     engine::stretch_triangle_planes_into(photo, side, side, planes);   // planes: side * side * 3 bytes, kept
#pragma once

#include "engine/image.h"

#include <cstdint>  // std::uint8_t, std::uint32_t
#include <span>     // std::span

namespace engine {

// `image` stretched to out_width x out_height (aspect ratio not kept). An empty input gives a black picture;
// `image.bytes` must hold width * height * 3 bytes (else fatal()).
[[nodiscard]] rgb_image stretch_triangle(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height);

// The same pixels written into `out`, which must hold out_width * out_height * 3 bytes (else fatal()), for a caller
// that keeps its buffer.
void stretch_triangle_into(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height,
                           std::span<std::uint8_t> out);

// The same pixels as three planes (red, green, blue), each out_width * out_height bytes row by row, the layout the
// networks take; `planes` must hold out_width * out_height * 3 bytes (else fatal()).
void stretch_triangle_planes_into(const rgb_image & image, std::uint32_t out_width, std::uint32_t out_height,
                                  std::span<std::uint8_t> planes);

}  // namespace engine
