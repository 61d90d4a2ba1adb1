// The rules of the external opt-outs that need no process of their own.
#include "opt_out.h"

#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

namespace telemetry::detail {
namespace {

using test_support::scoped_env;

// Checks, without starting a process, how the text of an opt-out file is judged and which files
// are consulted in which order. Both tests run a table of rows and tag failures with the row's
// text or name. The second one sets the XDG variables and HOME for each row before it asks for the
// list, since disable_analytics_files() reads the environment at every call.
TEST(DisableAnalyticsValue, ReadsAsOnOnlyForTheFourWords) {
    struct row {
        std::string text;
        bool        on;
    };
    // Rows with NULs give their length explicitly; built from the bare literal, the string would
    // end at the first NUL.
    const row rows[] = {
        {"1", true},
        {" Yes ", true},
        {"ON\n", true},
        {"true", true},
        {"TRUE\r\n", true},
        {std::string("on\0\0", 4), true},
        {"\xC2\xA0yes\t", true},
        {"0", false},
        {"false", false},
        {"2", false},
        {"", false},
        {"on\nx", false},
        {std::string("o\0n", 3), false},
        {"yes!", false},
        {"\xFFon", false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(reads_as_on(r.text), r.on);
    }
}

TEST(DisableAnalyticsValue, FilesFollowTheXdgOrder) {
    struct row {
        const char *               name;
        std::optional<std::string> config_home, home, config_dirs;
        std::vector<std::string>   want;
    };
    // In the last row "rel" is relative and HOME has no value, so no per-user file is listed, and
    // of "x::/d" just the absolute entry remains.
    const row rows[] = {
        {"both set",
         "/c",
         "/h",
         "/d1:/d2",
         {"/c/ulvarnest/DisableAnalytics", "/d1/ulvarnest/DisableAnalytics", "/d2/ulvarnest/DisableAnalytics"}},
        {"defaults", {}, "/h", {}, {"/h/.config/ulvarnest/DisableAnalytics", "/etc/xdg/ulvarnest/DisableAnalytics"}},
        {"empty dirs mean the default",
         "",
         "/h",
         "",
         {"/h/.config/ulvarnest/DisableAnalytics", "/etc/xdg/ulvarnest/DisableAnalytics"}},
        {"relative entries ignored", "rel", {}, "x::/d", {"/d/ulvarnest/DisableAnalytics"}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        scoped_env env;
        env.set("XDG_CONFIG_HOME", r.config_home).set("HOME", r.home).set("XDG_CONFIG_DIRS", r.config_dirs);
        std::vector<std::string> got;
        for (const auto & p : disable_analytics_files()) {
            got.push_back(p.string());
        }
        // Comparing whole vectors checks the order and the absence of extra files too.
        EXPECT_EQ(got, r.want);
    }
}

}  // namespace
}  // namespace telemetry::detail
