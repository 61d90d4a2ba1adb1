#include "app/shell/mcp_setup.h"

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>   // std::max
#include <cerrno>      // errno
#include <functional>  // std::function

#include <sys/wait.h>  // waitpid
#include <unistd.h>    // fork, pipe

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

// How an action ended when run in a child process of its own, so that a fatal() ends the child and not the test:
// "ok", the error text, or how the child died.
std::string answer_in_child(const std::function<std::expected<void, std::string>()> & action) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const auto        done = action();
        const std::string text = done ? "ok" : done.error();
        for (std::size_t at = 0; at < text.size();) {
            const auto wrote = ::write(ends[1], text.data() + at, text.size() - at);
            if (wrote <= 0) {
                ::_exit(3);
            }
            at += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char        buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    ::close(ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return "no child";
    }
    if (!WIFEXITED(status)) {
        return "the child was killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WEXITSTATUS(status) != 0) {
        return "the child ended with exit code " + std::to_string(WEXITSTATUS(status));
    }
    return text;
}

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

// A configuration nested deeper than 512 levels is refused before it is parsed, as the JSON library copies and
// writes a value by recursing once per level: Settings shows it as not configured, Connect names the cause, and the
// file stays as it is. Up to the bound it is the user's configuration as any other.
TEST(McpSetup, ConfigNestedTooDeeplyIsLeftAlone) {
    mcp_fixture f;
    f.add_server();
    f.add_claude();
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct row {
        std::string before, after;  // around the arrays
        std::size_t column;         // of the bracket that opens level 513
    };
    const row rows[] = {{"", "", 513}, {R"({"a":)", "}", 517}, {R"({"mcpServers":{"x":)", "}}", 530}};
    for (const std::size_t levels : {std::size_t{513}, std::size_t{100000}, std::size_t{10000000}}) {
        for (const auto & r : rows) {
            const std::string text = r.before + nested(levels) + r.after;
            SCOPED_TRACE(text.substr(0, 24) + "... " + std::to_string(levels));
            write_text(f.config(), text);
            EXPECT_FALSE(f.info()["claudeConfigured"]);
            const auto added = mcp_add_claude(f.places);
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error(),
                      "claude_desktop_config.json could not be read as JSON (arrays and objects nested deeper than "
                      "512 levels at line 1, column " +
                          std::to_string(r.column) + "); not touching it");
            EXPECT_TRUE(mcp_remove_claude(f.places));
            EXPECT_TRUE(read_text(f.config()) == text);
        }
    }
    write_text(f.config(), R"({"a":)" + nested(511) + "}");
    ASSERT_TRUE(mcp_add_claude(f.places));
    EXPECT_TRUE(f.info()["claudeConfigured"]);
}

// A number the JSON library writes back in other characters (or as another number) keeps the user's file as it was
// written: only this program's entry is put in, and taking it out again gives the file back byte for byte. Numbers
// the library writes back as they are take the usual pretty rewrite; numbers it cannot read leave the file alone.
TEST(McpSetup, UsersNumbersComeBackAsWritten) {
    mcp_fixture f;
    f.add_server();
    f.add_claude();
    const std::string command = json(f.server().string()).dump();
    const auto        before  = [](const std::string & n) {
        return "{\n  \"n\": [" + n + "],\n  \"mcpServers\": {\n    \"other\": {\"timeout\": " + n + "}\n  }\n}";
    };
    const auto spliced = [&](const std::string & n) {
        return "{\n  \"n\": [" + n + "],\n  \"mcpServers\": {\n    \"other\": {\"timeout\": " + n +
               "},\n    \"ulvarnest-zorvik\": {\"command\": " + command + "}\n  }\n}";
    };
    const auto pretty = [&](const std::string & n) {
        return "{\n  \"n\": [\n    " + n + "\n  ],\n  \"mcpServers\": {\n    \"other\": {\n      \"timeout\": " + n +
               "\n    },\n    \"ulvarnest-zorvik\": {\n      \"command\": " + command + "\n    }\n  }\n}";
    };
    const std::string written_back_as_they_are[] = {
        "0",
        "-1",
        "0.5",
        "-0.0",
        "1e+20",
        "-9223372036854775808",
        "18446744073709551615",
        "1.7976931348623157e+308",
        "5e-324",
    };
    const std::string written_back_otherwise[] = {
        "12345678901234567890123",          // beyond 64 bits: 1.2345678901234568e+22
        "18446744073709551616",             // 2^64
        "-9223372036854775809",             // one below the least 64-bit integer
        "-123456789012345678901234567890",  //
        "0.10000000000000000001",           // more digits than a double holds: 0.1
        "3.14159265358979323846264338327950288",
        "-0",      // 0
        "1e-400",  // 0.0
        "1e5",
        "1E5",
        "1.50",
        "2.5e-5",
        "100000000000000000000",  // the same value, spelt 100000.0, 1.5, 2.5e-05, 1e+20
    };
    for (const auto & n : written_back_as_they_are) {
        SCOPED_TRACE(n);
        write_text(f.config(), before(n));
        ASSERT_TRUE(mcp_add_claude(f.places));
        EXPECT_EQ(read_text(f.config()), pretty(n));
    }
    for (const auto & n : written_back_otherwise) {
        SCOPED_TRACE(n);
        write_text(f.config(), before(n));
        const auto added = mcp_add_claude(f.places);
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(read_text(f.config()), spliced(n));
        EXPECT_TRUE(f.info()["claudeConfigured"]);
        ASSERT_TRUE(mcp_add_claude(f.places));  // replacing the entry changes nothing more
        EXPECT_EQ(read_text(f.config()), spliced(n));
        ASSERT_TRUE(mcp_remove_claude(f.places));
        EXPECT_EQ(read_text(f.config()), before(n));
    }
    for (const std::string n : {"1e400", "-1e400"}) {
        SCOPED_TRACE(n);
        write_text(f.config(), before(n));
        const auto added = mcp_add_claude(f.places);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "claude_desktop_config.json could not be read as JSON (number overflow parsing '" + n +
                                     "'); not touching it");
        EXPECT_EQ(read_text(f.config()), before(n));
    }
    // Digits inside strings are no numbers.
    write_text(f.config(), R"({"args":["1e5","a\"-0","12345678901234567890123"]})");
    ASSERT_TRUE(mcp_add_claude(f.places));
    EXPECT_EQ(read_text(f.config()),
              "{\n  \"args\": [\n    \"1e5\",\n    \"a\\\"-0\",\n    \"12345678901234567890123\"\n"
              "  ],\n  \"mcpServers\": {\n    \"ulvarnest-zorvik\": {\n      \"command\": " +
                  command + "\n    }\n  }\n}");
}

// Where the entry goes into the user's own text and how it comes out again: beside the members the file has, in
// the member that counts when a key is given twice, under a key written with escapes.
TEST(McpSetup, EntryIsSplicedIntoTheUsersTextAndTakenOutAgain) {
    mcp_fixture f;
    f.add_server();
    f.add_claude();
    const std::string entry = "{\"command\": " + json(f.server().string()).dump() + "}";
    const std::string n     = "12345678901234567890123";
    struct row {
        std::string before, added, removed;
    };
    const row rows[] = {
        {"{\"n\":" + n + "}", "{\"n\":" + n + ",\"mcpServers\": {\"ulvarnest-zorvik\": " + entry + "}}",
         "{\"n\":" + n + ",\"mcpServers\": {}}"},
        {"{\"n\":" + n + ", \"mcpServers\":{\"a\":1, \"ulvarnest-zorvik\":{\"command\":\"old\",\"env\":{}}, \"b\":2}}",
         "{\"n\":" + n + ", \"mcpServers\":{\"a\":1, \"ulvarnest-zorvik\":" + entry + ", \"b\":2}}",
         "{\"n\":" + n + ", \"mcpServers\":{\"a\":1, \"b\":2}}"},
        {"{\"mcpServers\":{ \"ulvarnest-zorvik\" : null ,\"a\":" + n + "}}",
         "{\"mcpServers\":{ \"ulvarnest-zorvik\" : " + entry + " ,\"a\":" + n + "}}",
         "{\"mcpServers\":{\"a\":" + n + "}}"},
        {"{\"mcpServers\":{\"ulvarnest-zorvik\":1,\"a\":" + n + ",\"ulvarnest-zorvik\":2}}",
         "{\"mcpServers\":{\"ulvarnest-zorvik\":1,\"a\":" + n + ",\"ulvarnest-zorvik\":" + entry + "}}",
         "{\"mcpServers\":{\"a\":" + n + "}}"},
        {"{\"mcpServers\":{\"x\":1},\"n\":" + n + ",\"mcp\\u0053ervers\":{ }}",
         "{\"mcpServers\":{\"x\":1},\"n\":" + n + ",\"mcp\\u0053ervers\":{\"ulvarnest-zorvik\": " + entry + " }}",
         "{\"mcpServers\":{\"x\":1},\"n\":" + n + ",\"mcp\\u0053ervers\":{}}"},
        {"{\r\n  \"n\": " + n + ",\r\n  \"mcpServers\": {\r\n    \"a\": {}\r\n  }\r\n}",
         "{\r\n  \"n\": " + n + ",\r\n  \"mcpServers\": {\r\n    \"a\": {},\r\n    \"ulvarnest-zorvik\": " + entry +
             "\r\n  }\r\n}",
         "{\r\n  \"n\": " + n + ",\r\n  \"mcpServers\": {\r\n    \"a\": {}\r\n  }\r\n}"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.before);
        write_text(f.config(), r.before);
        const auto added = mcp_add_claude(f.places);
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(read_text(f.config()), r.added);
        ASSERT_TRUE(mcp_remove_claude(f.places));
        EXPECT_EQ(read_text(f.config()), r.removed);
    }
}

// A path that is not UTF-8 text cannot be written into JSON: U+FFFD in place of its bytes would name no file, so
// adding refuses and leaves the file as it was, whichever way the file would have been written, and the snippet is
// withheld. Taking an entry out never depends on the path.
TEST(McpSetup, ServerPathThatIsNotUtf8IsNeverWritten) {
    struct number {
        std::string text;
        bool        spliced;  // written back in other characters, so the entry goes into the user's own text
    };
    const number numbers[] = {{"1.5", false}, {"1.50", true}, {"1e5", true}, {"12345678901234567890123", true}};
    for (const bool utf8 : {true, false}) {
        mcp_fixture f;
        f.places.executable_dir = f.root.path() / (utf8 ? "caf\xc3\xa9" : "caf\xe9");
        f.add_server();
        f.add_claude();
        const std::string shown   = utf8 ? f.server().string() : (f.root.path() / "caf\uFFFD/zorvik-mcp").string();
        const std::string command = json(shown).dump();
        EXPECT_EQ(f.info()["exe"], shown);
        EXPECT_EQ(f.info()["snippet"], utf8 ? json(mcp_snippet(shown)) : json());
        const std::string refused = "the path of zorvik-mcp is not UTF-8 text (" + shown +
                                    "), so Claude Desktop could not start it from there. Moving the app to a folder "
                                    "whose path is UTF-8 text fixes this.";
        for (const auto & n : numbers) {
            SCOPED_TRACE((utf8 ? "UTF-8 path, " : "path not UTF-8, ") + n.text);
            const std::string before  = "{\n  \"n\": " + n.text + ",\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}";
            const std::string spliced = "{\n  \"n\": " + n.text + ",\n  \"mcpServers\": {\n    \"other\": {},\n" +
                                        "    \"ulvarnest-zorvik\": {\"command\": " + command + "}\n  }\n}";
            const std::string pretty = "{\n  \"n\": " + n.text + ",\n  \"mcpServers\": {\n    \"other\": {},\n" +
                                       "    \"ulvarnest-zorvik\": {\n      \"command\": " + command + "\n    }\n  }\n}";
            write_text(f.config(), before);
            EXPECT_EQ(answer_in_child([&] { return mcp_add_claude(f.places); }), utf8 ? "ok" : refused);
            EXPECT_EQ(read_text(f.config()), !utf8 ? before : n.spliced ? spliced : pretty);

            // An entry with U+FFFD in it (as an earlier version wrote one) is taken out all the same.
            write_text(f.config(), n.spliced ? spliced : pretty);
            EXPECT_EQ(answer_in_child([&] { return mcp_remove_claude(f.places); }), "ok");
            EXPECT_EQ(read_text(f.config()), before);
        }
    }
}

TEST(McpSetup, AddRefusesInOrderAndLeavesTheFile) {
    mcp_fixture f;
    EXPECT_EQ(mcp_add_claude({f.places.executable_dir, std::nullopt}).error(),
              "zorvik-mcp was not found next to the app. Reinstalling fixes this.");
    f.add_server();
    EXPECT_EQ(mcp_add_claude({f.places.executable_dir, std::nullopt}).error(), "cannot resolve $XDG_CONFIG_HOME");
    // The folder named is the one looked in, wherever the config base is.
    EXPECT_EQ(mcp_add_claude(f.places).error(),
              "Claude Desktop does not seem to be installed (no folder " + (*f.places.config_base / "Claude").string() +
                  "). Install it from claude.ai/download, or use the config snippet with another MCP client.");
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
        {"{\"mcpServers\": {",
         "claude_desktop_config.json could not be read as JSON (unexpected end of input; expected string literal at "
         "line 1, column 17); not touching it"},
        {"{\"a\": \"\xff\"}", "claude_desktop_config.json could not be read as JSON (not UTF-8 text); not touching it"},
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
