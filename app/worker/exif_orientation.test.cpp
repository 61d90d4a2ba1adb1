// Reading the orientation tag and turning a picture upright. The decoders' use of both is tested with real files in
// image_io.test.cpp.
#include "app/worker/exif_orientation.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A decoder turns the stored rows in bands as it finishes them: each band fills only its own upright rows or
// columns, and bands of any size, in any order, make the whole turned picture.
TEST(Orientation, BandsOfStoredRowsMakeTheWholeTurn) {
    constexpr std::uint32_t w = 150, h = 97;
    const auto              stored = numbered(w, h);
    constexpr std::uint8_t  unset  = 0xEE;  // no numbered pixel has this first byte (x < 150)
    for (unsigned value = 2; value <= 8; ++value) {
        SCOPED_TRACE(value);
        const auto how  = app::worker::orientation_from_tag(value);
        auto       want = stored;
        app::worker::apply_orientation(want, how);

        std::vector<std::uint8_t> one_band(stored.bytes.size(), unset);
        app::worker::turn_stored_rows(stored.bytes.data(), w, h, how, 10, 20, one_band.data());
        std::size_t touched = 0;
        for (std::size_t i = 0; i < one_band.size(); i += 3) {
            if (one_band[i] != unset) {
                ++touched;
                EXPECT_TRUE(std::equal(&one_band[i], &one_band[i + 3], &want.bytes[i]));  // where it belongs
                const unsigned row = one_band[i + 1];  // numbered() keeps the stored row there
                EXPECT_TRUE(row >= 10 && row < 20) << row;
            }
        }
        EXPECT_EQ(touched, std::size_t{10} * w);

        std::vector<std::uint8_t> bands(stored.bytes.size(), unset);
        for (const auto & [begin, end] : {std::pair{70u, 200u}, std::pair{1u, 70u}, std::pair{0u, 1u}}) {
            app::worker::turn_stored_rows(stored.bytes.data(), w, h, how, begin, end, bands.data());
        }
        EXPECT_TRUE(bands == want.bytes);
    }
}

TEST(Orientation, TagValuesOutsideTheEightAreUpright) {
    for (unsigned value : {0u, 9u, 255u, 65535u}) {
        EXPECT_EQ(app::worker::orientation_from_tag(value), orientation::top_left) << value;
    }
    EXPECT_EQ(app::worker::orientation_from_tag(6), orientation::right_top);
}

}  // namespace
