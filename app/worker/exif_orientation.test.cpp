// Reading the orientation tag and turning a picture upright. The decoders' use of both is tested with real files in
// image_io.test.cpp.
#include "app/worker/exif_orientation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using app::worker::orientation;

// A picture whose every pixel tells where it was stored: larger than one block of the turn in both directions, and
// no multiple of it.
engine::rgb_image numbered(std::uint32_t width, std::uint32_t height) {
    engine::rgb_image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t * px = &image.bytes[(std::size_t{y} * width + x) * 3];
            px[0]             = static_cast<std::uint8_t>(x);
            px[1]             = static_cast<std::uint8_t>(y);
            px[2]             = static_cast<std::uint8_t>(x >> 8 | y >> 8 << 4);
        }
    }
    return image;
}

// Where the upright pixel (x, y) comes from, written out per value as the EXIF tables describe them.
std::pair<std::uint32_t, std::uint32_t> stored_position(orientation how, std::uint32_t x, std::uint32_t y,
                                                        std::uint32_t w, std::uint32_t h) {
    switch (how) {
    case orientation::top_left: return {x, y};
    case orientation::top_right: return {w - 1 - x, y};
    case orientation::bottom_right: return {w - 1 - x, h - 1 - y};
    case orientation::bottom_left: return {x, h - 1 - y};
    case orientation::left_top: return {y, x};
    case orientation::right_top: return {y, h - 1 - x};
    case orientation::right_bottom: return {w - 1 - y, h - 1 - x};
    case orientation::left_bottom: return {w - 1 - y, x};
    }
    return {x, y};
}

TEST(Orientation, EveryValueMovesEveryPixelWhereTheTagSays) {
    constexpr std::uint32_t w = 150, h = 97;
    const auto              stored = numbered(w, h);
    for (unsigned value = 1; value <= 8; ++value) {
        SCOPED_TRACE(value);
        const auto how   = app::worker::orientation_from_tag(value);
        auto       image = stored;
        app::worker::apply_orientation(image, how);
        const bool turns = value >= 5;
        ASSERT_EQ(image.width, turns ? h : w);
        ASSERT_EQ(image.height, turns ? w : h);
        ASSERT_EQ(image.bytes.size(), stored.bytes.size());
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                const auto [sx, sy] = stored_position(how, x, y, w, h);
                const auto * want   = &stored.bytes[(std::size_t{sy} * w + sx) * 3];
                const auto * got    = &image.bytes[(std::size_t{y} * image.width + x) * 3];
                wrong += want[0] != got[0] || want[1] != got[1] || want[2] != got[2];
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(Orientation, TagValuesOutsideTheEightAreUpright) {
    for (unsigned value : {0u, 9u, 255u, 65535u}) {
        EXPECT_EQ(app::worker::orientation_from_tag(value), orientation::top_left) << value;
    }
    EXPECT_EQ(app::worker::orientation_from_tag(6), orientation::right_top);
}

}  // namespace
