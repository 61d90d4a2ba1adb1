/*
 * Pins the exact wording for two common numbers, system text first, number in parentheses.
 */
#include "support/os_error.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(OsErrorText, MessageThenCode) {
    EXPECT_EQ(os_error_message(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_message(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace support
