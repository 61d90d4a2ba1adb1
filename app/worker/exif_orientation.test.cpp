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

// One IFD0 entry: values of up to four bytes are written in the entry; longer ones after IFD0, where it points.
struct entry {
    std::uint16_t              tag;
    std::uint16_t              type;
    std::uint32_t              count;
    std::vector<std::uint16_t> values;
    std::uint32_t              pointer = 0;  // when not 0, written in place of the values
};

// An EXIF block without its "Exif\0\0" header: the TIFF header, `gap` bytes (where some writers put a thumbnail),
// IFD0 declaring `declared` entries (the ones given are written) and the values stored after it.
std::vector<std::uint8_t> exif_block(bool big_endian, std::size_t gap, const std::vector<entry> & entries,
                                     std::uint32_t declared, std::uint32_t ifd0_offset = 0) {
    std::vector<std::uint8_t> block;
    const auto                put = [&](std::uint32_t value, int bytes) {
        for (int k = 0; k < bytes; ++k) {
            const int shift = big_endian ? 8 * (bytes - 1 - k) : 8 * k;
            block.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    const std::uint32_t ifd0 = 8 + static_cast<std::uint32_t>(gap);
    block.push_back(big_endian ? 'M' : 'I');
    block.push_back(big_endian ? 'M' : 'I');
    put(42, 2);
    put(ifd0_offset != 0 ? ifd0_offset : ifd0, 4);
    block.resize(ifd0, 0xAA);
    put(declared, 2);
    std::uint32_t stored = ifd0 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    for (const auto & e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        if (e.pointer != 0) {
            put(e.pointer, 4);
        } else if (e.values.size() * 2 <= 4) {
            for (std::size_t i = 0; i < 2; ++i) {
                put(i < e.values.size() ? e.values[i] : 0, 2);
            }
        } else {
            put(stored, 4);
            stored += static_cast<std::uint32_t>(e.values.size() * 2);
        }
    }
    if (declared == entries.size()) {
        put(0, 4);  // no next IFD
        for (const auto & e : entries) {
            for (std::size_t i = 0; e.values.size() * 2 > 4 && i < e.values.size(); ++i) {
                put(e.values[i], 2);
            }
        }
    }
    return block;
}

// libexif reads no more than a JPEG segment holds (64 KiB); a longer block in PNG or WebP may have its IFD0 past that
// point. Each IFD0 here is read at the block's start (by libexif) and after a 64 KiB gap (by hand), and both must give
// the Orientation the entries name, by the same rules.
TEST(Orientation, ExifBlocksGiveTheSameTagWhereverIfd0Lies) {
    constexpr std::uint16_t orientation_tag = 0x0112, short_type = 3, long_type = 4, make_tag = 0x010F;
    const struct {
        const char *       name;
        bool               big_endian;
        std::vector<entry> entries;
        std::uint32_t      declared;  // 0: as many as given
        orientation        want;
    } cases[] = {
        {"one short", true, {{orientation_tag, short_type, 1, {6}}}, 0, orientation::right_top},
        {"intel order", false, {{orientation_tag, short_type, 1, {6}}}, 0, orientation::right_top},
        {"after other tags",
         true,
         {{make_tag, 2, 4, {0x4142, 0x4300}}, {0x0110, 2, 8, {1, 2, 3, 4}}, {orientation_tag, short_type, 1, {8}}},
         0,
         orientation::left_bottom},
        {"two values in the entry", false, {{orientation_tag, short_type, 2, {3, 6}}}, 0, orientation::bottom_right},
        {"values stored after ifd0", true, {{orientation_tag, short_type, 3, {5, 6, 7}}}, 0, orientation::left_top},
        {"more entries declared than the block holds",
         true,
         {{make_tag, 2, 4, {0x4142, 0x4300}}, {orientation_tag, short_type, 1, {7}}},
         500,
         orientation::right_bottom},
        {"first of two orientations",
         true,
         {{orientation_tag, short_type, 1, {3}}, {orientation_tag, short_type, 1, {6}}},
         0,
         orientation::bottom_right},
        {"long, not short", true, {{orientation_tag, long_type, 1, {0, 6}}}, 0, orientation::top_left},
        {"long before a short",
         true,
         {{orientation_tag, long_type, 1, {0, 3}}, {orientation_tag, short_type, 1, {6}}},
         0,
         orientation::top_left},
        // An entry that cannot be read is passed over; a later one may still name the orientation.
        {"unreadable before a short",
         false,
         {{orientation_tag, short_type, 0, {}},
          {orientation_tag, 99, 1, {3}},
          {orientation_tag, short_type, 4, {}, 0xFFFFFF00},
          {orientation_tag, short_type, 1, {6}}},
         0,
         orientation::right_top},
        {"no value", true, {{orientation_tag, short_type, 0, {}}}, 0, orientation::top_left},
        {"value outside 1..8", false, {{orientation_tag, short_type, 1, {9}}}, 0, orientation::top_left},
        {"no orientation", true, {{make_tag, 2, 4, {0x4142, 0x4300}}}, 0, orientation::top_left},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto declared = c.declared != 0 ? c.declared : static_cast<std::uint32_t>(c.entries.size());
        EXPECT_EQ(app::worker::exif_orientation(exif_block(c.big_endian, 0, c.entries, declared)), c.want);
        const auto far = exif_block(c.big_endian, 0x10000, c.entries, declared);
        EXPECT_EQ(app::worker::exif_orientation(far), c.want);
        std::vector<std::uint8_t> headed{'E', 'x', 'i', 'f', 0, 0};
        headed.insert(headed.end(), far.begin(), far.end());
        EXPECT_EQ(app::worker::exif_orientation(headed), c.want);
    }
    // IFD0 begins where libexif still reads but its entries run past that point.
    const auto straddling =
        exif_block(true, 0xFFE0 - 8, {{make_tag, 2, 4, {0x4142, 0x4300}}, {orientation_tag, short_type, 1, {6}}}, 2);
    EXPECT_EQ(app::worker::exif_orientation(straddling), orientation::right_top);
    // Offsets that overflow 32 bits when an entry's size is added to them.
    const std::vector<entry> sound{{orientation_tag, short_type, 1, {6}}};
    for (const std::uint32_t offset : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF4u}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(app::worker::exif_orientation(exif_block(true, 0x10000, sound, 1, offset)), orientation::top_left);
    }
}

TEST(Orientation, TagValuesOutsideTheEightAreUpright) {
    for (unsigned value : {0u, 9u, 255u, 65535u}) {
        EXPECT_EQ(app::worker::orientation_from_tag(value), orientation::top_left) << value;
    }
    EXPECT_EQ(app::worker::orientation_from_tag(6), orientation::right_top);
}

}  // namespace
