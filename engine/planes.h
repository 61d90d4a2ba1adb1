// Interleaved RGB pixels to three planes (red, green, blue) and back: the layout change around the networks, which
// take and give planes while pictures are kept interleaved.
//
//     engine::rgb_to_planes(image.bytes.data(), n, r, g, b);   // r, g, b: n bytes each
//     engine::planes_to_rgb(r, g, b, n, out.bytes.data());     // out: 3 * n bytes
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t

namespace engine {

// r[i], g[i], b[i] = rgb[3i], rgb[3i + 1], rgb[3i + 2] for i < n. The buffers must not overlap.
void rgb_to_planes(const std::uint8_t * rgb, std::size_t n, std::uint8_t * r, std::uint8_t * g, std::uint8_t * b);

// rgb[3i], rgb[3i + 1], rgb[3i + 2] = r[i], g[i], b[i] for i < n. The buffers must not overlap.
void planes_to_rgb(const std::uint8_t * r, const std::uint8_t * g, const std::uint8_t * b, std::size_t n,
                   std::uint8_t * rgb);

}  // namespace engine
