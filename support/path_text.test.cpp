#include "support/path_text.h"

#include <string>       // std::string
#include <string_view>  // std::string_view

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::string_view_literals;

TEST(PathFromText, KeepsEveryByteOrRefusesANul) {
    struct row {
        std::string_view text;
        bool             refused;
    };
    const row rows[] = {
        {"/home/ann/Pictures/cat.jpg", false},
        {"cat.jpg", false},  // whether a path must be absolute is the caller's rule
        {"", false},
        {"/tmp/\xFF\xFE.png", false},  // not UTF-8, yet a file name all the same
        {"/tmp/x/victim.jpg\0_erased.png"sv, true},
        {"\0"sv, true},
        {"/tmp/out.png\0"sv, true},
        {"\0/tmp/out.png"sv, true},
    };
    for (const auto & r : rows) {
        const auto        path = path_from_text(r.text, "output");
        const std::string label(r.text);
        ASSERT_EQ(path.has_value(), !r.refused) << label;
        if (r.refused) {
            EXPECT_EQ(path.error(), "output holds a NUL character, which no file name can hold") << label;
        } else {
            EXPECT_EQ(path->native(), r.text) << label;
        }
    }
}

}  // namespace
}  // namespace support
