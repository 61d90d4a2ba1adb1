/*
 * Tests the settings record against real files in temporary folders and, at the end, its JSON form
 * without a file. The load tests expect either the exact record or the all-unset one, since
 * loading reports no errors. The save tests compare the bytes on disk, then load them back to show
 * that writer and reader agree. Error texts are checked only for saving and for
 * settings_from_json, which do return them.
 */
#include "app/shell/settings.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using test_support::read_text;
using test_support::temp_folder;
using test_support::write_text;

// `levels` arrays, one inside the other.
std::string nested_arrays(std::size_t levels) {
    // The brackets are balanced, so a refusal of such a text comes from its depth and not from bad
    // syntax.
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(SettingsFile, LoadReadsOnlyWellFormedFiles) {
    const Settings none{};
    struct row {
        const char * name;
        std::string  text;
        Settings     want;
    };
    // The wanted records list gpu, analytics and checkUpdates by position. In the nesting rows the
    // outer object is a level itself: 511 arrays inside it make 512 levels, which load, and 512
    // arrays make 513, which do not.
    const row rows[] = {
        {"all three keys", R"({"gpu":"off","analytics":false,"checkUpdates":true})", {"off", false, true}},
        {"null and absent are unset", R"({"gpu":null,"analytics":true})", {std::nullopt, true, std::nullopt}},
        {"empty gpu text is kept", R"({"gpu":""})", {"", std::nullopt, std::nullopt}},
        {"unknown keys, even repeated, are skipped",
         R"({"x":1,"x":[2],"GPU":"off","gpu":"auto"})",
         {"auto", std::nullopt, std::nullopt}},
        {"white space around the value", " \t\n{\"analytics\":false}\r\n ", {std::nullopt, false, std::nullopt}},
        {"empty file", "", none},
        {"white space only", "  \n", none},
        {"byte-order mark", "\xEF\xBB\xBF{\"gpu\":\"off\"}", none},
        {"one bad field loses the good ones", R"({"gpu":"off","analytics":1})", none},
        {"gpu not a string", R"({"gpu":false})", none},
        {"record key twice", R"({"gpu":"off","gpu":"off"})", none},
        {"top-level null", "null", none},
        {"top-level string", "\"off\"", none},
        {"top-level array", R"(["off",false,true])", none},
        {"trailing characters", R"({"gpu":"off"} x)", none},
        {"not UTF-8", "{\"gpu\":\"\xFF\"}", none},
        // Nesting is bounded before the file is parsed: up to 512 levels an unknown key is skipped as any other.
        {"nested 512 levels", R"({"gpu":"off","x":)" + nested_arrays(511) + "}", {"off", std::nullopt, std::nullopt}},
        {"nested 513 levels", R"({"gpu":"off","x":)" + nested_arrays(512) + "}", none},
        {"nested 100,000 levels", R"({"gpu":"off","x":)" + nested_arrays(100000) + "}", none},
        {"nested 10,000,000 levels", R"({"gpu":"off","x":)" + nested_arrays(10000000) + "}", none},
    };
    for (const auto & r : rows) {
        // The trace shows the row's name rather than its text, which runs to 20 million brackets
        // in the last row.
        SCOPED_TRACE(r.name);
        temp_folder folder;
        write_text(folder.path() / "settings.json", r.text);
        EXPECT_EQ(load_settings(folder.path()), r.want);
    }
}

TEST(SettingsFile, LoadWithoutFolderOrFileGivesDefault) {
    temp_folder folder;
    EXPECT_EQ(load_settings(std::nullopt), Settings{});
    EXPECT_EQ(load_settings(folder.path() / "missing"), Settings{});
    // The path exists here but cannot be read as a file, a different failure from the missing
    // folder above.
    std::filesystem::create_directories(folder.path() / "settings.json");  // a folder in the file's place
    EXPECT_EQ(load_settings(folder.path()), Settings{});
}

TEST(SettingsFile, SaveWritesTheFixedLayout) {
    temp_folder folder;
    const auto  dir = folder.path() / "new" / "com.ulvarnest.zorvik";
    ASSERT_TRUE(save_settings(dir, Settings{"auto", true, std::nullopt}));
    const std::string text = read_text(dir / "settings.json");
    EXPECT_EQ(text, "{\n  \"gpu\": \"auto\",\n  \"analytics\": true,\n  \"checkUpdates\": null\n}");
    // The lines take 2, 17, 21, 23 and 1 bytes, line ends included, with no break after the
    // closing brace.
    EXPECT_EQ(text.size(), 64u);

    ASSERT_TRUE(save_settings(dir, Settings{}));
    // Two bytes fewer than before, as null replaces "auto" with its quotes; it also shows that the
    // second save replaced the text and did not append to it.
    EXPECT_EQ(read_text(dir / "settings.json").size(), 62u);
    EXPECT_EQ(load_settings(dir), Settings{});
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(SettingsFile, SaveEscapesAndRoundTrips) {
    temp_folder    folder;
    const Settings settings{"a\"b\\c/\u00e9\n\x01", false, true};
    ASSERT_TRUE(save_settings(folder.path(), settings));
    // The quote, backslash, line feed and control character are escaped, while the slash and the é
    // are written as they are.
    EXPECT_NE(read_text(folder.path() / "settings.json").find(R"("a\"b\\c/é\n\u0001")"), std::string::npos);
    EXPECT_EQ(load_settings(folder.path()), settings);
}

TEST(SettingsFile, SaveDropsUnknownKeys) {
    temp_folder folder;
    write_text(folder.path() / "settings.json", R"({"gpu":"off","extra":1})");
    // The load finishes before the save touches the file, and the record has no place for "extra",
    // so the key is lost on rewriting.
    ASSERT_TRUE(save_settings(folder.path(), load_settings(folder.path())));
    EXPECT_EQ(read_text(folder.path() / "settings.json").find("extra"), std::string::npos);
}

TEST(SettingsFile, SaveFailures) {
    EXPECT_EQ(save_settings(std::nullopt, {}).error(), "cannot resolve the app config directory");
    temp_folder folder;
    write_text(folder.path() / "blocker", "x");  // a file where the folder should be
    // The folder cannot be created below a regular file, so the error comes from that step, before
    // any settings file is written.
    const auto saved = save_settings(folder.path() / "blocker" / "sub", {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

TEST(SettingsJson, ArgumentFormAndErrors) {
    EXPECT_EQ(settings_to_json({}), R"({"gpu":null,"analytics":null,"checkUpdates":null})");
    EXPECT_EQ(settings_to_json({"off", true, false}), R"({"gpu":"off","analytics":true,"checkUpdates":false})");

    struct row {
        const char * text;
        const char * expected;  // the end of the error text
    };
    const row rows[] = {
        {R"("off")", "expected struct Settings"},        {"null", "expected struct Settings"},
        {R"({"gpu":1})", "expected a string"},           {R"({"analytics":"yes"})", "expected a boolean"},
        {R"({"checkUpdates":0})", "expected a boolean"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        // Parsing directly skips the checks load_settings makes on a file, so the mismatch text
        // can be seen.
        const auto read = settings_from_json(json::parse(r.text));
        ASSERT_FALSE(read);
        // Only the end is compared, because the text starts with a description of the value that
        // was found.
        EXPECT_TRUE(read.error().ends_with(r.expected)) << read.error();
    }
}

}  // namespace
}  // namespace app::shell
