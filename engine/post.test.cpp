// resize_mask and compose_cutout against the plain formulas, on random masks and the edge cases that matter.
#include "engine/post.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace {

// The bilinear formula as written, one output value at a time.
std::vector<float> resize_reference(const std::vector<float> & m, std::uint32_t w, std::uint32_t h) {
    std::vector<float> out(std::size_t{w} * h);
    // Width and height must not be zero here; the empty sizes are checked separately in EdgeCases.
    const float        ky = 288.0f / static_cast<float>(h);
    const float        kx = 288.0f / static_cast<float>(w);
    for (std::uint32_t y = 0; y < h; ++y) {
        const float sy = std::clamp((static_cast<float>(y) + 0.5f) * ky - 0.5f, 0.0f, 287.0f);
        const auto  y0 = static_cast<std::uint32_t>(std::floor(sy));
        // Repeats the last row at the bottom edge, where y0 is already 287.
        const auto  y1 = std::min<std::uint32_t>(y0 + 1, 287);
        const float fy = sy - static_cast<float>(y0);
        for (std::uint32_t x = 0; x < w; ++x) {
            const float sx = std::clamp((static_cast<float>(x) + 0.5f) * kx - 0.5f, 0.0f, 287.0f);
            const auto  x0 = static_cast<std::uint32_t>(std::floor(sx));
            const auto  x1 = std::min<std::uint32_t>(x0 + 1, 287);
            const float fx = sx - static_cast<float>(x0);
            // Takes the row first and then the column, so calls read at(y, x).
            const auto  at = [&](std::uint32_t r, std::uint32_t c) { return m[r * 288 + c]; };
            // The grouping and operand order mirror blend_row and mix_rows. Float addition is not
            // associative, so an algebraically equal form could differ in the last bit and fail
            // the comparison.
            out[std::size_t{y} * w + x] =
                (fx * at(y1, x1) + (1 - fx) * at(y1, x0)) * fy + (fx * at(y0, x1) + (1 - fx) * at(y0, x0)) * (1 - fy);
        }
    }
    return out;
}

// The same seed gives the same mask on each run. Values from -0.5 to 1.5 fall on both sides of the
// 0.5 threshold used for marking.
std::vector<float> random_mask(std::uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
    std::vector<float>                    m(engine::mask_len);
    for (float & v : m) {
        v = dist(rng);
    }
    return m;
}

// Compares bit patterns instead of values, so 0.0 and -0.0 count as different and identical NaNs
// as equal. The first mismatch is reported with its index before returning false.
bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            ADD_FAILURE() << "first difference at " << i << ": " << a[i] << " vs " << b[i];
            return false;
        }
    }
    return true;
}

}  // namespace

// The sizes cover the mask's own size, a single pixel, growth and shrinking on separate axes, and
// sides one off from 288.
TEST(ResizeMask, MatchesTheFormulaBitForBit) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{288, 288}, {1, 1},     {576, 100}, {4000, 3},
                                                             {7, 1000},  {333, 777}, {640, 480}, {289, 287}};
    std::uint32_t                                 seed    = 1;
    for (const auto & [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // Each size gets its own mask, because the seed moves on with every round.
        const auto m = random_mask(seed++);
        EXPECT_TRUE(same_bits(engine::resize_mask(m, w, h), resize_reference(m, w, h)));
    }
}

// Compares windows of columns with slices of the full reference picture, for both the float rows
// and the marks.
TEST(MaskResizer, WindowsRowOrderAndMarksGiveTheFormulaBitForBit) {
    // Rows are asked downwards, upwards and jumping, so every reuse of the two cached blends is taken.
    struct row {
        // x0 is the first column of the window and x1 is one past its last.
        std::uint32_t w, h, x0, x1;
    };
    // The window 0 to 0 has no columns, so for it only the guard element is compared.
    const row     rows[] = {{640, 480, 0, 640},  {640, 480, 100, 101}, {4000, 3, 3999, 4000},
                            {333, 777, 17, 300}, {7, 1000, 0, 0},      {289, 287, 1, 288}};
    std::uint32_t seed   = 100;
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " columns " + std::to_string(r.x0) + ".." +
                     std::to_string(r.x1));
        const auto                 m    = random_mask(seed++);
        const auto                 want = resize_reference(m, r.w, r.h);
        std::vector<std::uint32_t> order;
        for (std::uint32_t y = 0; y < r.h; ++y) {
            order.push_back(y);
        }
        // The test runs before the decrement, so the unsigned counter visits row 0 and then stops
        // without wrapping into the body.
        for (std::uint32_t y = r.h; y-- > 0;) {
            order.push_back(y);
        }
        for (std::uint32_t y = 0; y < r.h; y += 3) {
            // The largest product is 999 * 7919, about 7.9 million, which fits in 32 bits. The
            // remainder brings it back to a valid row.
            order.push_back((y * 7919) % r.h);
        }
        // One resizer serves the whole order, so each row starts with whatever blends the previous
        // one left behind.
        engine::mask_resizer resizer(m, r.w, r.h, r.x0, r.x1);
        for (const std::uint32_t y : order) {
            // One element more than the window, preset to -7, shows whether row writes past its
            // end.
            std::vector<float> got(r.x1 - r.x0 + 1, -7.0f);
            resizer.row(y, got.data());
            // The reference is full width, so the window of row y starts at y * w + x0.
            const auto         from = want.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * r.w + r.x0);
            std::vector<float> expected(from, from + (r.x1 - r.x0));
            expected.push_back(-7.0f);  // nothing written past the window
            ASSERT_TRUE(same_bits(got, expected)) << "row " << y;
            // Marking: 255 where the value is above the threshold, the byte left alone elsewhere.
            std::vector<std::uint8_t> marks(r.x1 - r.x0 + 1, 7);
            // Asks for the same row again, so prepare finds both blends in place and only the
            // fraction is worked out anew.
            resizer.mark_above(y, 0.5f, marks.data());
            for (std::size_t i = 0; i < marks.size(); ++i) {
                // The guard entry of expected is -7, below the threshold, so the last mark must
                // still be 7.
                ASSERT_EQ(marks[i], expected[i] > 0.5f ? 255 : 7) << "row " << y << " column " << i;
            }
        }
    }
}

TEST(ResizeMask, EdgeCases) {
    const auto m = random_mask(42);
    // At this size k is 1, so each sample falls exactly on its own cell with fraction 0.
    EXPECT_TRUE(same_bits(engine::resize_mask(m, 288, 288), m)) << "288 x 288 is the identity";

    const auto one = engine::resize_mask(m, 1, 1);
    ASSERT_EQ(one.size(), 1u);
    // With one output pixel k is 288 and the sample lies at 0.5 * 288 - 0.5 = 143.5, so cells 143
    // and 144 weigh one half each on both axes.
    const float centre = (0.5f * m[143 * 288 + 144] + 0.5f * m[143 * 288 + 143]) * 0.5f +
                         (0.5f * m[144 * 288 + 144] + 0.5f * m[144 * 288 + 143]) * 0.5f;
    EXPECT_EQ(one[0], centre) << "1 x 1 is the mean of the four centre cells";

    const auto wide = engine::resize_mask(m, 576, 288);
    EXPECT_EQ(wide[0], m[0]) << "column 0 clamps to the mask's column 0";
    // Column 1 lies at 1.5 * 0.5 - 0.5 = 0.25, a quarter of the way from cell 0 to cell 1. Row 0
    // has fraction 0, so only the first mask row counts.
    EXPECT_EQ(wide[1], 0.25f * m[1] + 0.75f * m[0]);
    const auto very_wide = engine::resize_mask(m, 5000, 288);
    // Column 4999 lies at about 287.47, which is clamped to 287.
    EXPECT_EQ(very_wide[4999], m[287]) << "the last columns take the mask's last column";

    EXPECT_TRUE(engine::resize_mask(m, 0, 10).empty());
    EXPECT_TRUE(engine::resize_mask(m, 10, 0).empty());
}

TEST(ComposeCutout, AlphaFromTheSoftMask) {
    const struct {
        float        soft;
        std::uint8_t alpha;
    } rows[] = {
        {1.0f, 255},
        {2.0f, 255},
        {0.5f, 127},
        {0.999f, 254},
        {-1.0f, 0},
        {std::nanf(""), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 255},
    };
    const engine::rgb_image image{1, 1, {10, 20, 30}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.soft);
        const float soft[] = {r.soft};
        const auto  cut    = engine::compose_cutout(image, soft, 0, 0, 1, 1);
        EXPECT_EQ(cut.bytes, (std::vector<std::uint8_t>{10, 20, 30, r.alpha})) << "colour kept even at alpha 0";
    }
}

TEST(ComposeCutout, RectanglesClipToTheImage) {
    engine::rgb_image image{10, 10, std::vector<std::uint8_t>(300)};
    // The bytes count upwards and wrap after 255, so neighbouring pixels differ and a wrong offset
    // shows.
    for (std::size_t i = 0; i < image.bytes.size(); ++i) {
        image.bytes[i] = static_cast<std::uint8_t>(i);
    }
    const std::vector<float> soft(100, 1.0f);

    // The rectangle starts at (8, 8) in a 10 x 10 picture, so just its top left 2 x 2 pixels lie
    // inside.
    const auto cut = engine::compose_cutout(image, soft, 8, 8, 4, 4);
    ASSERT_EQ(cut.width, 4u);
    ASSERT_EQ(cut.height, 4u);
    for (std::uint32_t r = 0; r < 4; ++r) {
        for (std::uint32_t c = 0; c < 4; ++c) {
            const std::uint8_t * px = cut.bytes.data() + (r * 4 + c) * 4;
            if (r < 2 && c < 2) {
                const std::size_t src = ((8 + r) * 10 + 8 + c) * 3;
                EXPECT_EQ(px[0], image.bytes[src]);
                EXPECT_EQ(px[2], image.bytes[src + 2]);
                EXPECT_EQ(px[3], 255);
            } else {
                // The or of the four bytes is zero only if each of them is zero.
                EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0) << "outside the image at " << c << "," << r;
            }
        }
    }

    const auto dot = engine::compose_cutout(image, soft, 3, 3, 0, 0);
    ASSERT_EQ(dot.width, 1u);
    ASSERT_EQ(dot.height, 1u);
    // Pixel (3, 3) starts at byte (3 * 10 + 3) * 3 = 99.
    EXPECT_EQ(dot.bytes, (std::vector<std::uint8_t>{99, 100, 101, 255})) << "a 0 x 0 rectangle is pixel (3, 3)";
}
