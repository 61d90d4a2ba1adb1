#include "app/shell/mcp_setup.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using test_support::read_text;
using test_support::temp_folder;
using test_support::write_text;

// A program folder with (or without) the server and a config base with (or without) Claude Desktop's folder.
struct mcp_fixture {
    temp_folder root;
    mcp_places  places{root.path() / "bin", root.path() / "config"};

    std::filesystem::path server() const { return *places.executable_dir / "zorvik-mcp"; }
    std::filesystem::path config() const { return *places.config_base / "Claude" / "claude_desktop_config.json"; }
    void                  add_server() const { write_text(server(), "#!/bin/sh\n"); }
    void                  add_claude() const { std::filesystem::create_directories(config().parent_path()); }
    json                  info() const { return json::parse(mcp_info_json(places)); }
};

TEST(McpSetup, InfoReflectsTheDisk) {
    mcp_fixture f;
    EXPECT_EQ(f.info(), json::parse(R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})"));

    std::filesystem::create_directories(f.server());  // a folder of that name is no server
    EXPECT_TRUE(f.info()["exe"].is_null());
    std::filesystem::remove(f.server());

    f.add_server();
    f.add_claude();
    const json info = f.info();
    EXPECT_EQ(info["exe"], f.server().string());
    EXPECT_TRUE(info["claudeInstalled"]);
    EXPECT_FALSE(info["claudeConfigured"]);
    EXPECT_EQ(info["snippet"], mcp_snippet(f.server().string()));
    EXPECT_EQ(mcp_info_json(f.places).substr(0, 7), R"({"exe":)");
}

TEST(McpSetup, SnippetLayout) {
    EXPECT_EQ(mcp_snippet("/opt/zorvik/zorvik-mcp"),
              "{\n  \"mcpServers\": {\n    \"ulvarnest-zorvik\": {\n      \"command\": \"/opt/zorvik/zorvik-mcp\"\n"
              "    }\n  }\n}");
}

TEST(McpSetup, AddCreatesTheFileAsTheSnippet) {
    mcp_fixture f;
    f.add_server();
    f.add_claude();
    ASSERT_TRUE(mcp_add_claude(f.places));
    EXPECT_EQ(read_text(f.config()), mcp_snippet(f.server().string()));
    EXPECT_TRUE(f.info()["claudeConfigured"]);
    ASSERT_TRUE(mcp_add_claude(f.places));  // twice writes the same file
    EXPECT_EQ(read_text(f.config()), mcp_snippet(f.server().string()));
}

// The file is the user's: its members keep their order, this program's entry keeps its place or comes last.
TEST(McpSetup, AddKeepsOtherEntriesInTheirOrder) {
    mcp_fixture f;
    f.add_server();
    f.add_claude();
    const std::string command = json(f.server().string()).dump();
    struct row {
        std::string before, after;
    };
    const row rows[] = {
        {R"({"zeta":1.5,"mcpServers":{"other":{"command":"x","args":["a"]},
            "ulvarnest-zorvik":{"command":"old","env":{}},"b":{}},"Alpha":[],"big":18446744073709551615})",
         "{\n  \"zeta\": 1.5,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\",\n      \"args\": [\n"
         "        \"a\"\n      ]\n    },\n    \"ulvarnest-zorvik\": {\n      \"command\": " +
             command + "\n    },\n    \"b\": {}\n  },\n  \"Alpha\": [],\n  \"big\": 18446744073709551615\n}"},
        {R"({"z":{"y":1,"x":2},"mcpServers":{"z":{}},"a":0})",
         "{\n  \"z\": {\n    \"y\": 1,\n    \"x\": 2\n  },\n  \"mcpServers\": {\n    \"z\": {},\n"
         "    \"ulvarnest-zorvik\": {\n      \"command\": " +
             command + "\n    }\n  },\n  \"a\": 0\n}"},
        {R"({"z":1,"a":2})", "{\n  \"z\": 1,\n  \"a\": 2,\n  \"mcpServers\": {\n    \"ulvarnest-zorvik\": {\n"
                             "      \"command\": " +
                                 command + "\n    }\n  }\n}"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.before);
        write_text(f.config(), r.before);
        ASSERT_TRUE(mcp_add_claude(f.places));
        EXPECT_EQ(read_text(f.config()), r.after);
    }
    // Taking the entry out again leaves the rest in its order.
    ASSERT_TRUE(mcp_remove_claude(f.places));
    EXPECT_EQ(read_text(f.config()), "{\n  \"z\": 1,\n  \"a\": 2,\n  \"mcpServers\": {}\n}");
}

TEST(McpSetup, AddRefusesInOrderAndLeavesTheFile) {
    mcp_fixture f;
    EXPECT_EQ(mcp_add_claude({f.places.executable_dir, std::nullopt}).error(),
              "zorvik-mcp was not found next to the app. Reinstalling fixes this.");
    f.add_server();
    EXPECT_EQ(mcp_add_claude({f.places.executable_dir, std::nullopt}).error(), "cannot resolve $XDG_CONFIG_HOME");
    EXPECT_TRUE(mcp_add_claude(f.places).error().starts_with("Claude Desktop does not seem to be installed"));
    f.add_claude();

    struct row {
        const char * content;
        const char * error;
    };
    const row rows[] = {
        {"[1,2]", "claude_desktop_config.json is not a JSON object; not touching it"},
        {"null", "claude_desktop_config.json is not a JSON object; not touching it"},
        {R"({"mcpServers":"x"})", "the mcpServers entry in claude_desktop_config.json is not an object"},
        {R"({"mcpServers":null})", "the mcpServers entry in claude_desktop_config.json is not an object"},
        {"{\"mcpServers\": {", "claude_desktop_config.json could not be read as JSON; not touching it"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.content);
        write_text(f.config(), r.content);
        const auto added = mcp_add_claude(f.places);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), r.error);
        EXPECT_EQ(read_text(f.config()), r.content);
        EXPECT_TRUE(mcp_remove_claude(f.places));
        EXPECT_EQ(read_text(f.config()), r.content);
        EXPECT_FALSE(f.info()["claudeConfigured"]);
    }
}

TEST(McpSetup, Remove) {
    mcp_fixture f;
    EXPECT_EQ(mcp_remove_claude({std::nullopt, std::nullopt}).error(), "cannot resolve $XDG_CONFIG_HOME");
    EXPECT_TRUE(mcp_remove_claude(f.places));  // no file at all

    const std::string without_entry = "{ \"mcpServers\": {\"b\":1, \"a\":2} }";
    write_text(f.config(), without_entry);
    ASSERT_TRUE(mcp_remove_claude(f.places));
    EXPECT_EQ(read_text(f.config()), without_entry);  // untouched, not even re-ordered

    write_text(f.config(), R"({"mcpServers":{"ulvarnest-zorvik":null}})");
    EXPECT_TRUE(f.info()["claudeConfigured"]);
    ASSERT_TRUE(mcp_remove_claude(f.places));
    EXPECT_EQ(read_text(f.config()), "{\n  \"mcpServers\": {}\n}");
}

}  // namespace
}  // namespace app::shell
