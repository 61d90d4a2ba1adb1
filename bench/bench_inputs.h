// Benchmark inputs, defined by a hash of the position so that the reference script (engine_reference.py) builds
// exactly the same pixels with numpy.
#pragma once

#include "engine/engine.h"

#include <cstdint>

namespace bench {

// 32-bit mix of a position; engine_reference.py has the same function.
inline std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    std::uint32_t h = x * 0x9E3779B1u ^ (y * 0x85EBCA77u) ^ (c * 0xC2B2AE3Du);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// A 4000 x 3000 photo-like image: smooth gradients plus noise.
inline engine::rgb_image photo(std::uint32_t w, std::uint32_t h) {
    engine::rgb_image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                img.bytes[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(mix(x, y, c) & 0xFF);
            }
        }
    }
    return img;
}

// A photo-like image: smooth colour gradients plus a little noise, so that its JPEG has the size and texture of
// a photo rather than of noise. worker_reference.py builds the same pixels.
inline engine::rgb_image gradient_photo(std::uint32_t w, std::uint32_t h) {
    engine::rgb_image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint64_t base[3] = {std::uint64_t{x} * 200 / w, std::uint64_t{y} * 200 / h,
                                           (std::uint64_t{x} + y) * 100 / (std::uint64_t{w} + h) + 60};
            for (std::uint32_t c = 0; c < 3; ++c) {
                img.bytes[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(base[c] + (mix(x, y, c) & 31));
            }
        }
    }
    return img;
}

// A 288 x 288 decoder mask with values in 0..1.
inline std::vector<float> soft_mask() {
    std::vector<float> m(engine::mask_len);
    for (std::uint32_t y = 0; y < engine::MASK_SIDE; ++y) {
        for (std::uint32_t x = 0; x < engine::MASK_SIDE; ++x) {
            m[y * engine::MASK_SIDE + x] = static_cast<float>(mix(x, y, 7) & 0xFF) / 255.0f;
        }
    }
    return m;
}

// An erase mask: scattered 255 pixels (about one in 97) on 0.
inline std::vector<std::uint8_t> erase_mask(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> m(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            m[std::size_t{y} * w + x] = mix(x, y, 3) % 97 == 0 ? 255 : 0;
        }
    }
    return m;
}

}  // namespace bench
