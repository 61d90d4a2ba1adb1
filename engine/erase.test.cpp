// The erase radius rule and the dilation against a plain square maximum.
#include "engine/erase.h"

#include "tests/support/one_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Square maximum over the clipped window, straight from the definition.
std::vector<std::uint8_t> dilate_reference(const std::vector<std::uint8_t> & m, std::uint32_t w, std::uint32_t h,
                                           std::uint32_t r) {
    // The square maximum is split into a row pass and a column pass, since the largest of the row
    // maxima is the maximum of the whole square. The row results need a buffer of their own
    // because the second pass still reads neighbouring rows.
    std::vector<std::uint8_t> across(m.size()), out(m.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t best = 0;
            // The test on x comes before the subtraction because unsigned x - r would wrap below
            // zero. With w = 5, r = 6 and x = 2 the window runs from column 0 to min(4, 8) = 4.
            for (std::uint32_t c = x >= r ? x - r : 0; c <= std::min(w - 1, x + r); ++c) {
                best = std::max(best, m[y * w + c]);
            }
            across[y * w + x] = best;
        }
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t best = 0;
            for (std::uint32_t row = y >= r ? y - r : 0; row <= std::min(h - 1, y + r); ++row) {
                best = std::max(best, across[row * w + x]);
            }
            out[y * w + x] = best;
        }
    }
    return out;
}

}  // namespace

TEST(EraseRadius, FollowsTheLongerSide) {
    const struct {
        // 640 / 200 = 3 is raised to 6, 8000 / 200 = 40 is cut to 24, and 1000 x 2400 gives 12
        // from its height.
        std::uint32_t w, h, r;
    } rows[] = {{640, 480, 6}, {2000, 1000, 10}, {4000, 3000, 20}, {8000, 6000, 24}, {1000, 2400, 12}, {0, 0, 6}};
    for (const auto & row : rows) {
        EXPECT_EQ(engine::erase_radius(row.w, row.h), row.r) << row.w << "x" << row.h;
    }
}

TEST(DilateMask, MatchesTheSquareMaximumOnRandomMasks) {
    const struct {
        // Radius 0 must return the mask unchanged, and 13 x 13 with radius 40 has a window of 81,
        // wider than the whole image. 257 x 64 with radius 24 ends the vertical pass on a partial
        // block: 64 = 49 + 15 rows.
        std::uint32_t w, h, r;
    } rows[] = {{1, 1, 6},     {5, 3, 6},     {40, 30, 0},   {40, 30, 1}, {100, 37, 6},
                {37, 100, 13}, {257, 64, 24}, {31, 200, 20}, {13, 13, 40}};
    std::mt19937 rng(7);
    for (const auto & row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h) + " r=" + std::to_string(row.r));
        std::vector<std::uint8_t>          m(std::size_t{row.w} * row.h);
        std::uniform_int_distribution<int> value(0, 255);
        std::bernoulli_distribution        set(0.02);
        for (auto & v : m) {
            // Few bytes are set, because a dense random mask would dilate to nearly 255 everywhere
            // and hide a misplaced window.
            v = set(rng) ? static_cast<std::uint8_t>(value(rng)) : 0;
        }
        EXPECT_EQ(engine::dilate_mask(m, row.w, row.h, row.r), dilate_reference(m, row.w, row.h, row.r));
    }
}

// Wide and tall enough for the work to be split into several strips of columns and bands of rows, both over the
// processors and on one.
TEST(DilateMask, SplitWorkMatchesTheSquareMaximum) {
    // With 49 rows to a vertical block, 301 rows make six full blocks and a last one of 7.
    const std::uint32_t         w = 4500, h = 301, r = 24;
    std::mt19937                rng(11);
    std::bernoulli_distribution set(0.001);
    std::vector<std::uint8_t>   m(std::size_t{w} * h);
    for (auto & v : m) {
        v = set(rng) ? 255 : 0;
    }
    const auto want = dilate_reference(m, w, h, r);
    EXPECT_EQ(engine::dilate_mask(m, w, h, r), want);
    const test_support::one_processor pinned;
    // Without the pin the second comparison could just repeat the first, so the test stops here.
    ASSERT_TRUE(pinned.is_pinned());
    EXPECT_EQ(engine::dilate_mask(m, w, h, r), want);
}

TEST(DilateMask, OnePixelGrowsIntoAClippedSquare) {
    const std::uint32_t w = 640, h = 480, r = 6;
    const struct {
        // The expected edges are inclusive: 639 - 6 = 633 on the left, while the right edge is
        // clipped at 639.
        std::uint32_t x, y, left, top, right, bottom;
    } rows[] = {{100, 100, 94, 94, 106, 106}, {0, 0, 0, 0, 6, 6}, {639, 479, 633, 473, 639, 479}};
    for (const auto & row : rows) {
        std::vector<std::uint8_t> m(std::size_t{w} * h, 0);
        m[row.y * w + row.x] = 255;
        const auto  grown    = engine::dilate_mask(m, w, h, r);
        std::size_t n_set    = 0;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const bool inside = x >= row.left && x <= row.right && y >= row.top && y <= row.bottom;
                EXPECT_EQ(grown[y * w + x], inside ? 255 : 0) << x << "," << y;
                n_set += grown[y * w + x] != 0;
            }
        }
        // An unclipped square has 13 x 13 = 169 set bytes, a corner one 7 x 7 = 49.
        EXPECT_EQ(n_set, std::size_t{row.right - row.left + 1} * (row.bottom - row.top + 1));
    }
}
