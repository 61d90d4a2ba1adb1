/*
 * Checks parse_thread_count at both ends of its range and on refused texts, among them signs,
 * blanks, trailing characters and a number too large for std::size_t, with errors quoting the
 * input unchanged.
 */
#include "support/thread_count.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ThreadCount, ASettingIsAWholeNumberFromOneTo64) {
    for (const auto & [text, want] : {std::pair{"1", 1}, {"8", 8}, {"64", 64}}) {
        EXPECT_EQ(parse_thread_count(text), std::size_t(want)) << text;
    }
    for (const char * text : {"", "0", "65", "-1", "8 ", " 8", "8x", "2.5", "99999999999999999999999"}) {
        const auto parsed = parse_thread_count(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(),
                  "ZORVIK_THREADS must be a whole number from 1 to 64, not \"" + std::string(text) + "\"");
    }
}

}  // namespace
}  // namespace support
