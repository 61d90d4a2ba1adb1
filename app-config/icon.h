// Zorvik's icon, drawn from code at any size: the window icon (32x32) and the packaging PNGs come from one drawing.
//
//     auto rgba = app_config::render_icon(128);   // 128 * 128 * 4 bytes, straight alpha, rows from the top
#pragma once

#include <cstdint>  // std::uint8_t, std::uint32_t
#include <vector>   // std::vector

namespace app_config {

// A dark rounded square holding a photo (sky, sun, mountain) whose right part is erased to a checkerboard, with a
// violet rubber block over the cut. Edges are anti-aliased by 4x4 supersampling. size must be at least 1.
[[nodiscard]] std::vector<std::uint8_t> render_icon(std::uint32_t size);

}  // namespace app_config
