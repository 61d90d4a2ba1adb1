// The layout changes against the plain per-pixel copy, at lengths around the sixteen-pixel blocks.
#include "engine/planes.h"

#include <gtest/gtest.h>

#include <vector>

// Splits a generated buffer into planes, checks every byte against its index formula, then merges
// the planes and expects the original back, at lengths that give no blocks, whole blocks and
// blocks with a tail.
TEST(Planes, BothWaysMatchThePlainCopy) {
    for (const std::size_t n : {0, 1, 15, 16, 17, 47, 48, 1000, 1008 * 1008}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> rgb(3 * n);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            // Without i / 7 the pattern would repeat every 256 bytes, and a copy displaced by that
            // much would pass.
            rgb[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
        }
        std::vector<std::uint8_t> planes(3 * n, 7);
        engine::rgb_to_planes(rgb.data(), n, planes.data(), planes.data() + n, planes.data() + 2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                ASSERT_EQ(planes[c * n + i], rgb[3 * i + c]) << "pixel " << i << " channel " << c;
            }
        }
        std::vector<std::uint8_t> back(3 * n, 7);
        engine::planes_to_rgb(planes.data(), planes.data() + n, planes.data() + 2 * n, n, back.data());
        EXPECT_EQ(back, rgb);
    }
}
