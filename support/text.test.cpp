#include "support/text.h"

#include <string_view>  // std::string_view

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct row {
        std::string_view in, want;
    };
    const row rows[] = {
        {"  cat  ", "cat"},
        {"\t\n\v\f\r cat dog \r\n", "cat dog"},
        {"\u00a0\u3000\u2028cat\u205f\u0085\u200a", "cat"},
        {"\u200bcat", "\u200bcat"},  // zero-width space has no White_Space property
        {" \u00a0 ", ""},
        {"", ""},
        {"\xFF cat ", "\xFF cat"},
        {"\xC0\xA0"
         "cat\xE0\x80\xA0",
         "\xC0\xA0"
         "cat\xE0\x80\xA0"},  // overlong forms of the space are not white space
    };
    for (const auto & r : rows) {
        EXPECT_EQ(trim_white_space(r.in), r.want) << r.in;
    }
}

}  // namespace
}  // namespace support
