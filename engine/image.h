// Plain 8-bit images as the engine takes and gives them: pixels row by row from the top-left corner.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t, std::uint32_t
#include <vector>   // std::vector

namespace engine {

// n zero bytes for a picture or a mask, through support::fresh_bytes: a large buffer is backed by huge pages where
// the system allows it and faulted in by several threads (each first touch of a fresh 4 KiB page costs a fault,
// and full-size pictures have thousands of them).
[[nodiscard]] std::vector<std::uint8_t> zeroed_bytes(std::size_t n);

// 8-bit RGB: three bytes per pixel (red, green, blue), `bytes.size()` == width * height * 3.
struct rgb_image {
    std::uint32_t             width  = 0;
    std::uint32_t             height = 0;
    std::vector<std::uint8_t> bytes;

    [[nodiscard]] std::size_t n_pixels() const noexcept { return std::size_t{width} * height; }
};

// 8-bit RGBA with straight alpha: four bytes per pixel (red, green, blue, alpha).
struct rgba_image {
    std::uint32_t             width  = 0;
    std::uint32_t             height = 0;
    std::vector<std::uint8_t> bytes;

    [[nodiscard]] std::size_t n_pixels() const noexcept { return std::size_t{width} * height; }
};

}  // namespace engine
