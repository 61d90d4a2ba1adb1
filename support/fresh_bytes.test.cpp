#include "support/fresh_bytes.h"

#include <algorithm>  // std::all_of

#include <gtest/gtest.h>

namespace support {
namespace {

// Small buffers take the plain path, large ones the advised and pre-faulted one; the bytes are the same.
TEST(FreshBytes, AreZeroAndOfTheAskedSize) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4} << 20, (std::size_t{9} << 20) + 5}) {
        const std::vector<std::uint8_t> bytes = fresh_bytes(n);
        ASSERT_EQ(bytes.size(), n);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) << n;
    }
}

}  // namespace
}  // namespace support
