// Mask PNGs, erase masks and cut-outs, and the preview size rule.
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/preview.h"
#include "tests/support/one_processor.h"

#include <time.h>  // clock_gettime

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// A detection whose mask is `value` inside the mask cells [c0, c1) x [r0, r1) and 0 elsewhere.
engine::Detection detection(float value, int c0, int r0, int c1, int r1, std::array<float, 4> bbox = {}) {
    engine::Detection d;
    // Starts from a full-size zero mask, so a rectangle with equal bounds such as (0, 0, 0, 0)
    // skips the loops and gives an instance with a box but no mask.
    d.mask.assign(engine::mask_len, 0.0f);
    for (int r = r0; r < r1; ++r) {
        for (int c = c0; c < c1; ++c) {
            // Cells are stored row by row, so cell (c, r) sits at r * 288 + c, the same order in
            // which the tests index an erase mask made at 288 x 288.
            d.mask[static_cast<std::size_t>(r) * engine::MASK_SIDE + static_cast<std::size_t>(c)] = value;
        }
    }
    d.bbox = bbox;
    return d;
}

// Collects six bits per character and emits a byte as soon as eight are held. For "Zg==" Z is 25
// and g is 32: 25 * 64 + 32 = 1632, and dropping the low 4 bits gives 102, the letter f. The text
// may hold only alphabet characters and "=".
std::vector<std::uint8_t> decode_base64(const std::string & text) {
    const std::string         alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t             bits   = 0;
    int                       n_bits = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        // Bits already emitted are not cleared: they move up and off the 32-bit value, and the
        // narrowing to a byte below cuts away what is left of them.
        bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        n_bits += 6;
        if (n_bits >= 8) {
            // The count runs 6, 12, 10, 8 and falls back to 0 over four characters, so one
            // character completes at most one byte and an if is enough.
            n_bits -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> n_bits));
        }
    }
    return out;
}

TEST(Base64, StandardAlphabetWithPadding) {
    const auto enc = [](std::string_view s) {
        return app::worker::base64_encode({reinterpret_cast<const std::uint8_t *>(s.data()), s.size()});
    };
    EXPECT_EQ(enc(""), "");
    // One, two and three input bytes cover the three possible tails: two padding signs, one, and
    // none.
    EXPECT_EQ(enc("f"), "Zg==");
    EXPECT_EQ(enc("fo"), "Zm8=");
    EXPECT_EQ(enc("foo"), "Zm9v");
    // The bits of FB FF split into 62, 63 and 60, which are "+", "/" and "8". This pins the two
    // characters in which the URL-safe alphabet differs.
    EXPECT_EQ(enc("\xFB\xFF"), "+/8=");
}

TEST(MaskPng, IsAGreyPngOfTheTruncatedClampedValues) {
    struct row {
        float        value;
        std::uint8_t grey;
    };
    // The rows tell truncation from rounding: 0.999 * 255 = 254.7 gives 254 and 0.5 * 255 = 127.5
    // gives 127, where rounding to nearest would give 255 and 128. The values 2 and -1 need the
    // clamp.
    const row rows[] = {{1.0f, 255}, {2.0f, 255}, {0.999f, 254},
                        {0.5f, 127}, {-1.0f, 0},  {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.value);
        // Five values more than a mask holds: the encoder must take the first 288 x 288 and ignore
        // the rest.
        const std::string text =
            app::worker::mask_to_png_base64(std::vector<float>(engine::mask_len + 5, r.value)).value();
        EXPECT_EQ(text.size() % 4, 0u);
        const auto png = decode_base64(text);
        // Must stop the test here when the data is short, because the next checks index it
        // directly. In a PNG the 8-byte signature, the chunk length and type, and the width and
        // height take bytes 0 to 23, so bit depth is byte 24 and colour type byte 25.
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[24], 8);  // bit depth
        EXPECT_EQ(png[25], 0);  // colour type grey
        const auto image = app::worker::decode_image(png, app::worker::image_format::png);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, 288u);
        EXPECT_EQ(image->height, 288u);
        // The decoder returns three bytes per pixel, and grey repeats in all three, so one
        // constant fills the whole expected image.
        EXPECT_EQ(image->bytes, std::vector<std::uint8_t>(288 * 288 * 3, r.grey));
    }
}

TEST(EraseMask, UnionAboveThresholdWithRepeatsAndOrderIgnored) {
    // The third value is just far enough above 0.5 to stay above it as a 32-bit float, while the
    // second is exactly 0.5. Together they pin the strict comparison from both sides.
    const std::vector<engine::Detection> instances = {detection(1.0f, 0, 0, 144, 288), detection(0.5f, 0, 0, 288, 288),
                                                      detection(0.5000001f, 144, 0, 288, 144)};
    const auto a = app::worker::union_selected_masks(instances, std::vector<std::uint64_t>{2, 0, 2}, 288, 288).value();
    const auto b = app::worker::union_selected_masks(instances, std::vector<std::uint64_t>{0, 2}, 288, 288).value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], 255);              // left half from instance 0
    EXPECT_EQ(a[287], 255);            // top right from instance 2 (just above 0.5)
    EXPECT_EQ(a[287 * 288 + 287], 0);  // bottom right: nobody
    // Instance 1 covers the whole mask but was left out above, since with a non-strict comparison
    // it would turn all pixels to 255.
    const auto half = app::worker::union_selected_masks(instances, std::vector<std::uint64_t>{1}, 288, 288).value();
    EXPECT_EQ(half, std::vector<std::uint8_t>(288 * 288, 0));  // exactly 0.5 is outside
}

// Tall enough for the rows to be made in several bands, over the processors and on one.
TEST(EraseMask, BandsMatchTheThresholdedResize) {
    std::vector<engine::Detection> instances(2);
    for (std::size_t k = 0; k < instances.size(); ++k) {
        instances[k].mask.resize(engine::mask_len);
        for (std::size_t i = 0; i < engine::mask_len; ++i) {
            // Scatters values over 0 to 1 so that neighbouring cells often fall on opposite sides
            // of the threshold: for k = 0, cell 0 is 0 and cell 1 is 919 / 999 = 0.92. The k term
            // shifts the pattern, so the two masks differ.
            instances[k].mask[i] = static_cast<float>((i * 7919 + k * 104729) % 1000) / 999.0f;
        }
    }
    // Neither side is a multiple of 288, so the masks are really resampled and a row computed from
    // the wrong position would show.
    const std::uint32_t       w = 333, h = 1001;
    std::vector<std::uint8_t> want(std::size_t{w} * h, 0);
    for (const auto & d : instances) {
        const auto resized = engine::resize_mask(d.mask, w, h);
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Keeps a 255 set by an earlier instance, which makes the expected mask a union that
            // does not depend on the order of the instances.
            want[i] = resized[i] > app::worker::MASK_THRESHOLD ? 255 : want[i];
        }
    }
    const std::vector<std::uint64_t> both = {1, 0};
    EXPECT_EQ(app::worker::union_selected_masks(instances, both, w, h).value(), want);
    // Created only after the first call, so that one runs unpinned, and kept alive through the
    // second. Without the check that pinning worked, the second comparison could merely repeat the
    // first.
    const test_support::one_processor pinned;
    ASSERT_TRUE(pinned.is_pinned());
    EXPECT_EQ(app::worker::union_selected_masks(instances, both, w, h).value(), want);
}

// A page may send one index many times over; the union and the cut-out come out the same, and as fast as for one.
TEST(EraseMask, RepeatedPositionsCountOnce) {
    const std::vector<engine::Detection> instances = {detection(1.0f, 0, 0, 144, 288, {0.0f, 0.0f, 0.5f, 1.0f}),
                                                      detection(0.8f, 100, 50, 200, 150, {0.3f, 0.2f, 0.7f, 0.5f})};
    const engine::rgb_image              image{400, 300, std::vector<std::uint8_t>(400 * 300 * 3, 90)};
    const std::vector<std::uint64_t>     once = {1, 0};
    // Parentheses matter: this is 5,000 copies of position 1, while braces would make a list of
    // two positions. With the 0 added, the order of first mention is 1, 0, as in `once`.
    std::vector<std::uint64_t>           repeated(5000, 1);
    repeated.push_back(0);
    // The thread's own processor time: other processes on a busy machine do not stretch it.
    struct thread_clock {
        using duration = std::chrono::nanoseconds;
        // Returns a plain duration instead of a time point, so the difference of two readings is
        // itself a duration that can be compared and scaled.
        static duration now() {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        }
    };
    using clock        = thread_clock;
    const auto time_of = [](auto && body) {
        const auto start = clock::now();
        body();
        return clock::now() - start;
    };
    for (const bool cutout : {false, true}) {
        SCOPED_TRACE(cutout ? "cut-out" : "erase mask");
        const auto run = [&](const std::vector<std::uint64_t> & positions) {
            // Both branches yield a byte vector, so one comparison and one time limit serve the
            // erase mask and the cut-out.
            return cutout ? app::worker::build_cutout(image, instances, positions, true).value().bytes
                          : app::worker::union_selected_masks(instances, positions, 400, 300).value();
        };
        std::vector<std::uint8_t> want;
        // Starting at the largest duration lets the first run replace it; the fastest of three
        // runs then serves as the baseline, which evens out a slow first run.
        auto                      one = clock::duration::max();
        for (int k = 0; k < 3; ++k) {
            one = std::min(one, time_of([&] { want = run(once); }));
        }
        std::vector<std::uint8_t> got;
        const auto                many = time_of([&] { got = run(repeated); });
        EXPECT_EQ(got, want);
        // The fixed 100 ms keeps the limit usable when the baseline is close to zero. With a
        // baseline of 5 ms the limit is 150 ms, whereas resizing a mask for all 5,001 positions
        // instead of two would take about 2,500 times the baseline, some 12 s.
        EXPECT_LT(many, 10 * one + std::chrono::milliseconds(100))
            << std::chrono::duration<double, std::milli>(one).count() << " ms for one copy, "
            << std::chrono::duration<double, std::milli>(many).count() << " ms for 5,001";
    }
}

TEST(EraseMask, PositionErrorsNameTheFirstBadPosition) {
    // Five instances make 0 to 4 the valid positions.
    const std::vector<engine::Detection> five(5, detection(1.0f, 0, 0, 1, 1));
    EXPECT_EQ(app::worker::union_selected_masks(five, std::vector<std::uint64_t>{}, 4, 4).error(), "nothing selected");
    // The valid 0 in front must not hide the bad 7; in the next check the valid 1 comes after the
    // bad 9.
    EXPECT_EQ(app::worker::union_selected_masks(five, std::vector<std::uint64_t>{0, 7}, 4, 4).error(),
              "instance 7 out of range");
    EXPECT_EQ(app::worker::build_cutout({4, 4, std::vector<std::uint8_t>(48)}, five, std::vector<std::uint64_t>{9, 1},
                                        true)
                  .error(),
              "instance 9 out of range");
    EXPECT_EQ(app::worker::build_cutout({4, 4, std::vector<std::uint8_t>(48)}, five, std::vector<std::uint64_t>{},
                                        false)
                  .error(),
              "nothing selected");
}

// A mask larger than the memory left fails the erase with a text instead of ending the worker.
TEST(EraseMask, AMaskThatDoesNotFitInMemoryIsAnError) {
    const std::vector<engine::Detection> one(1, detection(1.0f, 0, 0, 1, 1));
    // The product 2^62 fits a 64-bit size but is 0 in 32-bit arithmetic, so this also needs the
    // size to be computed in the wider type.
    const std::uint32_t                  side = std::uint32_t{1} << 31;  // 2^62 bytes: more than any address space
    EXPECT_EQ(app::worker::union_selected_masks(one, std::vector<std::uint64_t>{0}, side, side).error(),
              "out of memory");
}

TEST(Cutout, CropRectangleRules) {
    // A 100 x 50 image; boxes in fractions. Expected: left, top, width, height of the cut-out.
    struct row {
        const char *         name;
        std::array<float, 4> bbox;
        bool                 crop;
        std::uint32_t        width, height;
    };
    // First row: x runs from 20 - 4 = 16 to 50 + 4 = 54, which is 38 wide, and y from 10 - 4 = 6
    // to 30 + 4 = 34, which is 28 high. In the inverted box the left edge, 56, lies beyond the
    // right edge, 34, and the width is held at 1.
    const row rows[] = {
        {"padded by 4 on each side", {0.2f, 0.2f, 0.5f, 0.6f}, true, 38, 28},
        {"clipped at the left edge (x0 = 2)", {0.02f, 0.2f, 0.1f, 0.6f}, true, 14, 28},
        {"empty box away from edges is 8 wide", {0.5f, 0.5f, 0.5f, 0.5f}, true, 8, 8},
        {"inverted box is 1 wide", {0.6f, 0.5f, 0.3f, 0.5f}, true, 1, 8},
        {"no crop: whole image", {0.2f, 0.2f, 0.5f, 0.6f}, false, 100, 50},
    };
    engine::rgb_image image{100, 50, std::vector<std::uint8_t>(100 * 50 * 3, 7)};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // The mask fills a single corner cell, so the expected sizes can come only from the box.
        const std::vector<engine::Detection> instances = {detection(1.0f, 0, 0, 1, 1, r.bbox)};
        const auto cut = app::worker::build_cutout(image, instances, std::vector<std::uint64_t>{0}, r.crop);
        ASSERT_TRUE(cut.has_value());
        EXPECT_EQ(cut->width, r.width);
        EXPECT_EQ(cut->height, r.height);
    }
}

TEST(Cutout, PixelsAreTheImageUnderTheLargestResizedMask) {
    // The whole-image definition: every selected mask resized to the image, the largest value per pixel (a NaN or
    // negative value never wins over 0), then the rectangle composed with that as alpha.
    const auto definition = [](const engine::rgb_image & image, const std::vector<engine::Detection> & found,
                               std::span<const std::uint64_t> positions, std::uint32_t left, std::uint32_t top,
                               std::uint32_t w, std::uint32_t h) {
        std::vector<float> soft(image.n_pixels(), 0.0f);
        for (const std::uint64_t p : positions) {
            const auto resized = engine::resize_mask(found[p].mask, image.width, image.height);
            for (std::size_t i = 0; i < soft.size(); ++i) {
                // The order of the comparison matters: NaN > x is false, so the earlier value
                // stays. Written as "keep the old value if it is larger", the same line would let
                // a NaN through.
                soft[i] = resized[i] > soft[i] ? resized[i] : soft[i];
            }
        }
        return engine::compose_cutout(image, soft, left, top, w, h);
    };
    engine::rgb_image image{301, 203, std::vector<std::uint8_t>(301 * 203 * 3)};
    for (std::size_t i = 0; i < image.bytes.size(); ++i) {
        // Takes bits 24 to 31 of the product: i = 1 gives 158 and i = 2 gives 60. Neighbouring
        // bytes differ, so a cut-out read from a shifted place would not match.
        image.bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    // Soft edges, values beyond 0..1 and a NaN corner, and boxes that reach the image's edges.
    std::vector<engine::Detection> found = {detection(0.7f, 20, 30, 200, 150, {0.07f, 0.1f, 0.7f, 0.52f}),
                                            detection(1.4f, 150, 100, 288, 288, {0.52f, 0.35f, 1.0f, 1.0f}),
                                            detection(-0.3f, 0, 0, 288, 288, {0.0f, 0.0f, 0.2f, 0.2f})};
    for (std::size_t i = 0; i < engine::mask_len; i += 7) {
        // Adds 0 to 0.6 to one cell in seven, also outside the rectangle. Sums reach 1.3 inside
        // it, and outside some cells pass the threshold on their own.
        found[0].mask[i] += static_cast<float>(i % 13) / 20.0f;
    }
    // The last cell lies under the box of instance 1, which ends at (1, 1), so the NaN takes part
    // in the cropped rows too.
    found[1].mask[287 * 288 + 287] = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char *               name;
        std::vector<std::uint64_t> positions;
        bool                       crop;
        std::uint32_t              left, top, width, height;
    };
    // Box edges go to the nearest pixel before the padding: 0.52 * 301 = 156.52 becomes 157, less
    // 4 is 153, and clipping at 301 leaves a width of 148. Rounding down would start at 152.
    const row rows[] = {
        {"one instance, cropped", {0}, true, 17, 16, 198, 94},
        {"two instances: the union of the boxes", {0, 1}, true, 17, 16, 284, 187},
        {"the box at the bottom-right corner", {1}, true, 153, 67, 148, 136},
        {"negative mask over a corner box", {2}, true, 0, 0, 64, 45},
        {"not cropped", {1, 0}, false, 0, 0, 301, 203},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto cut = app::worker::build_cutout(image, found, r.positions, r.crop);
        ASSERT_TRUE(cut.has_value());
        // Stops on a wrong size, so that the byte comparison below speaks only about pixel values.
        ASSERT_EQ(std::make_pair(cut->width, cut->height), std::make_pair(r.width, r.height));
        EXPECT_EQ(cut->bytes, definition(image, found, r.positions, r.left, r.top, r.width, r.height).bytes);
        // The erase mask of the same selection: 255 where any resized mask is above the threshold.
        std::vector<std::uint8_t> above(image.n_pixels(), 0);
        for (const std::uint64_t p : r.positions) {
            const auto resized = engine::resize_mask(found[p].mask, image.width, image.height);
            for (std::size_t i = 0; i < above.size(); ++i) {
                above[i] = resized[i] > app::worker::MASK_THRESHOLD ? 255 : above[i];
            }
        }
        EXPECT_EQ(app::worker::union_selected_masks(found, r.positions, image.width, image.height).value(), above);
    }
}

TEST(PreviewSize, LongerSideAtMost2400WithFloatTruncation) {
    struct row {
        std::uint32_t w, h, want_w, want_h;
    };
    // For 2401 x 1600 the height is 1600 * 2400 / 2401 = 1599.3, cut to 1599. The 2399 for 4321
    // comes from a float product landing just below 2400. For 30000 x 10 the height would be 0.8,
    // so it is raised to 1.
    const row rows[] = {{2400, 1600, 2400, 1600},
                        {2401, 1600, 2400, 1599},
                        {4321, 1000, 2399, 555},
                        {4000, 3000, 2400, 1800},
                        {30000, 10, 2400, 1},
                        {1000, 5000, 480, 2400},
                        {1, 1, 1, 1}};
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_EQ(app::worker::preview_size(r.w, r.h), std::make_pair(r.want_w, r.want_h));
    }
}

}  // namespace

namespace {

TEST(PointPick, MaskFirstThenBoxThenNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Instance 0 (higher score) covers mask cells x 0..99; instance 1 covers 50..287; instance 2 has no mask but a
    // box over the right edge region; both masks leave rows 200+ empty.
    const std::vector<engine::Detection> found = {
        detection(1.0f, 0, 0, 100, 200, {0.0f, 0.0f, 0.35f, 0.7f}),
        detection(0.6f, 50, 0, 288, 200, {0.17f, 0.0f, 1.0f, 0.7f}),
        detection(0.0f, 0, 0, 0, 0, {0.5f, 0.8f, 1.0f, 1.0f}),
    };
    struct row {
        const char *               name;
        float                      x, y;
        // An optional keeps a hit on instance 0 apart from no hit at all.
        std::optional<std::size_t> want;
    };
    // Points map to cells by truncation: 0.25 * 288 = 72 lies in both masks, 0.9 gives column 259
    // and 0.5 gives column 144, both covered by instance 1 alone. The rows with y = 0.8 or 0.9
    // read mask rows 230 and 259, which are empty, so there the boxes decide.
    const row rows[] = {
        {"covered by two masks: the higher score wins", 0.25f, 0.1f, 0},
        {"only the second mask", 0.9f, 0.1f, 1},
        {"x = 1.0 reads column 287", 1.0f, 0.1f, 1},
        {"no mask: box of instance 2, edges included", 1.0f, 0.8f, 2},
        {"no mask, no box", 0.1f, 0.9f, std::nullopt},
        {"x = -0.2 reads column 0 (mask of instance 0)", -0.2f, 0.1f, 0},
        {"x = -0.2 without a mask there and no box reaching it", -0.2f, 0.9f, std::nullopt},
        {"NaN reads cell 0 but no box holds it", nan, 0.1f, 0},
        {"exactly 0.5 is outside the mask", 0.5f, 0.1f, 1},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(app::worker::pick_at_point(found, r.x, r.y), r.want);
    }
    // A mask value of exactly MASK_THRESHOLD at the cell does not count; the box decides.
    const std::vector<engine::Detection> half = {detection(0.5f, 0, 0, 288, 288, {0.6f, 0.6f, 0.7f, 0.7f}),
                                                 detection(0.0f, 0, 0, 0, 0, {0.0f, 0.0f, 1.0f, 1.0f})};
    // The point reads cell (28, 28), where instance 0 holds exactly 0.5, and its box starts only
    // at 0.6. Instance 1 wins through its box over the whole image, despite its lower rank.
    EXPECT_EQ(app::worker::pick_at_point(half, 0.1f, 0.1f), 1u);
}

}  // namespace
