// The triangle stretch against a plain two-pass implementation that keeps the whole float intermediate.
#include "engine/stretch.h"

#include "tests/support/one_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

// The weights behind one output position on one axis: `w[k]` belongs to input index `left + k`,
// and the weights are divided by their sum.
struct taps {
    std::int64_t       left;
    std::vector<float> w;
};

// Repeats the float arithmetic of make_taps step by step, because the tests compare bytes without
// a tolerance. Both `n` and `out` must be above zero. For n = 5, out = 2, o = 0: ratio and s are
// 2.5 and centre is 1.25, so left goes from -2 to 0 and right is 4; the raw weights 0.7, 0.9, 0.5,
// 0.1 are then divided by their sum, 2.2.
taps taps_for(std::uint32_t n, std::uint32_t out, std::uint32_t o) {
    const float ratio  = static_cast<float>(n) / static_cast<float>(out);
    const float s      = std::max(ratio, 1.0f);
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left  = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - s)), 0, std::int64_t{n} - 1);
    auto right = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + s)), n);
    if (right <= left) {
        right = left + 1;
    }
    taps  t{left, {}};
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
        // Sample i is measured from centre - 0.5, as pixel centres lie half a pixel in. The max
        // drops samples that the outward rounding of left and right took in beyond the triangle.
        t.w.push_back(std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - (centre - 0.5f)) / s)));
        sum += t.w.back();
    }
    // Taps cut off at an image edge no longer add up to s, so without this division the borders
    // would darken.
    for (float & w : t.w) {
        w /= sum;
    }
    return t;
}

// Runs each pass over the whole picture. The order of the passes and of the taps within a sum must
// stay that of the tested code, since float sums taken in another order can round differently.
engine::rgb_image stretch_reference(const engine::rgb_image & in, std::uint32_t ow, std::uint32_t oh) {
    const std::uint32_t w = in.width, h = in.height;
    std::vector<float>  mid(std::size_t{w} * oh * 3);  // heights first
    for (std::uint32_t o = 0; o < oh; ++o) {
        const taps t = taps_for(h, oh, o);
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (std::size_t k = 0; k < t.w.size(); ++k) {
                    sum += t.w[k] * static_cast<float>(in.bytes[((t.left + k) * w + x) * 3 + c]);
                }
                mid[(std::size_t{o} * w + x) * 3 + c] = sum;
            }
        }
    }
    engine::rgb_image out{ow, oh, std::vector<std::uint8_t>(std::size_t{ow} * oh * 3)};
    for (std::uint32_t o = 0; o < ow; ++o) {
        const taps t = taps_for(w, ow, o);
        for (std::uint32_t y = 0; y < oh; ++y) {
            for (int c = 0; c < 3; ++c) {
                float sum = 0;
                for (std::size_t k = 0; k < t.w.size(); ++k) {
                    sum += t.w[k] * mid[(std::size_t{y} * w + t.left + k) * 3 + c];
                }
                // 126.5 becomes 127 here, as in to_byte; rounding halves to even would give 126.
                const float r                                = std::round(sum);  // halves away from zero
                out.bytes[(std::size_t{y} * ow + o) * 3 + c] = static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

// The fixed seed makes a failing case repeatable.
engine::rgb_image random_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937                       rng(seed);
    std::uniform_int_distribution<int> v(0, 255);
    engine::rgb_image                  img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (auto & b : img.bytes) {
        b = static_cast<std::uint8_t>(v(rng));
    }
    return img;
}

}  // namespace

TEST(StretchTriangle, MatchesThePlainTwoPassResample) {
    // Covers growing and shrinking on either axis, mixed directions, a single pixel and an
    // unchanged size.
    const struct {
        std::uint32_t w, h, ow, oh;
    } rows[]           = {{640, 480, 1008, 1008}, {2016, 37, 1008, 1008},   {1, 1, 5, 3}, {3, 1, 1008, 2},
                          {1500, 900, 101, 1008}, {1008, 1008, 1008, 1008}, {7, 5, 3, 2}};
    std::uint32_t seed = 3;
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " -> " + std::to_string(r.ow) + "x" +
                     std::to_string(r.oh));
        const auto img = random_image(r.w, r.h, seed++);
        EXPECT_EQ(engine::stretch_triangle(img, r.ow, r.oh).bytes, stretch_reference(img, r.ow, r.oh).bytes);
    }
}

TEST(StretchTriangle, EdgesAndSqueezes) {
    // Enlarging: the first and last output rows and columns are the input's.
    const auto small = random_image(640, 480, 11);
    const auto big   = engine::stretch_triangle(small, 1008, 1008);
    // Compares the corner pixels. At output column 0 the centre is about 0.317, so input 0 weighs
    // 0.817 and input 1 gets 0; after the division the corner is an exact copy.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(big.bytes[c], small.bytes[c]);
        EXPECT_EQ(big.bytes[(1008 * 1008 - 1) * 3 + c], small.bytes[(640 * 480 - 1) * 3 + c]);
    }
    // A 2016 x 1008 image of vertical stripes two pixels wide keeps its rows and halves its width.
    engine::rgb_image stripes{2016, 1008, std::vector<std::uint8_t>(2016 * 1008 * 3)};
    for (std::size_t i = 0; i < 2016 * 1008; ++i) {
        const std::uint8_t v = ((i % 2016) / 2) % 2 == 0 ? 200 : 40;
        std::fill_n(stripes.bytes.begin() + static_cast<std::ptrdiff_t>(i * 3), 3, v);
    }
    const auto half = engine::stretch_triangle(stripes, 1008, 1008);
    // With equal heights the neighbouring rows weigh 0 and the row itself 1, and the input rows
    // are all alike, so each output row must equal row 0.
    for (std::size_t y : {0, 500, 1007}) {
        EXPECT_EQ(0, std::memcmp(half.bytes.data() + y * 1008 * 3, half.bytes.data(), 1008 * 3)) << "row " << y;
    }
    // An empty image gives black.
    const auto black = engine::stretch_triangle(engine::rgb_image{}, 4, 4);
    EXPECT_EQ(black.bytes, std::vector<std::uint8_t>(48, 0));
}

TEST(StretchTriangle, BandsBuffersAndPlanesGiveTheSameBytes) {
    // Every output height is above band_rows (32), so there is work to split.
    const struct {
        std::uint32_t w, h, ow, oh;
    } rows[]           = {{1500, 900, 1008, 1008}, {4000, 300, 2400, 180}, {640, 480, 1008, 1008}, {9, 700, 3, 333}};
    std::uint32_t seed = 21;
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " -> " + std::to_string(r.ow) + "x" +
                     std::to_string(r.oh));
        const auto        img = random_image(r.w, r.h, seed++);
        engine::rgb_image one_band;
        {
            const test_support::one_processor pinned;
            // Without the pin both runs could be split alike, and the comparison would prove
            // nothing.
            ASSERT_TRUE(pinned.is_pinned());
            one_band = engine::stretch_triangle(img, r.ow, r.oh);
        }
        EXPECT_EQ(engine::stretch_triangle(img, r.ow, r.oh).bytes, one_band.bytes);
        // A kept buffer is overwritten whole, whatever it held.
        std::vector<std::uint8_t> kept(one_band.bytes.size(), 7);
        engine::stretch_triangle_into(img, r.ow, r.oh, kept);
        EXPECT_EQ(kept, one_band.bytes);
        const std::size_t         n = std::size_t{r.ow} * r.oh;
        std::vector<std::uint8_t> planes(3 * n, 7);
        engine::stretch_triangle_planes_into(img, r.ow, r.oh, planes);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                // Pixel i of channel c moves from 3 * i + c to c * n + i. ASSERT stops at the
                // first mismatch instead of reporting up to a million pixels.
                ASSERT_EQ(planes[c * n + i], one_band.bytes[3 * i + c]) << "pixel " << i << " channel " << c;
            }
        }
    }
    // The fill of 7 shows that the empty input path really writes the zeros.
    std::vector<std::uint8_t> black(4 * 4 * 3, 7);
    engine::stretch_triangle_planes_into(engine::rgb_image{}, 4, 4, black);
    EXPECT_EQ(black, std::vector<std::uint8_t>(48, 0));
}
