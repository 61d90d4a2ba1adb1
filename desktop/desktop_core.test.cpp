// The host's GTK-free parts: the asset scope gate, drop lists, dialog options, the bridge's wire format, folders.
#include "desktop/asset_scope.h"
#include "desktop/bridge_protocol.h"
#include "desktop/dialog_options.h"
#include "desktop/drop_list.h"
#include "desktop/folders.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Works byte by byte, so a character of several UTF-8 bytes becomes one escape for each byte. The
// slash is not among the characters kept: "/a b" becomes "%2Fa%20b", and a whole path travels as
// one piece that open_scoped_file has to decode.
std::string encode(const std::string & path) {
    // encodeURIComponent as the page does it.
    static const char hex[] = "0123456789ABCDEF";
    std::string       out;
    // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF,
    // and a negative c would index outside hex.
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: a space is 0x20, so c >> 4 gives '2' and c & 15 gives '0', which
            // makes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// cache/
//   settings.json          (outside the scope, beside it)
//   view/1.jpg, view/sub/2.jpg
//   view/link-out.jpg -> ../settings.json
//   view/link-in.jpg  -> 1.jpg
//   viewer/3.jpg           (a sibling whose name starts like the scope folder)
class asset_scope_test : public testing::Test {
protected:
    // Runs before each test of the fixture on a fresh object, so a test may change or delete the
    // tree without affecting the others.
    void SetUp() override {
        cache_ = root_.path() / "cache";
        // Creates the missing parents too, so cache/ and view/ come with sub/. The folders have to
        // exist before the loop below, because std::ofstream creates files but not folders.
        fs::create_directories(cache_ / "view" / "sub");
        fs::create_directories(cache_ / "viewer");
        for (auto p : {cache_ / "settings.json", cache_ / "view" / "1.jpg", cache_ / "view" / "sub" / "2.jpg",
                       cache_ / "viewer" / "3.jpg"}) {
            // The temporary stream closes at the end of the statement, so the file is complete
            // before a test reads it. The single byte is the size that the serving test expects.
            std::ofstream(p) << "x";
        }
        // A relative target is resolved from the folder that holds the link, so this one reaches
        // cache/settings.json. That file exists, so a refusal of the link comes from where it
        // leads and not from a dangling target.
        fs::create_symlink("../settings.json", cache_ / "view" / "link-out.jpg");
        fs::create_symlink("1.jpg", cache_ / "view" / "link-in.jpg");
    }

    fs::path                  scope() const { return cache_ / "view"; }
    test_support::temp_folder root_;
    fs::path                  cache_;
};

// Covers a direct child, a file one folder deeper and a link whose target stays inside the scope.
// A success hands over an open descriptor, which the caller has to close.
TEST_F(asset_scope_test, serves_regular_files_below_the_scope) {
    for (auto p : {cache_ / "view" / "1.jpg", cache_ / "view" / "sub" / "2.jpg", cache_ / "view" / "link-in.jpg"}) {
        auto got = desktop::open_scoped_file(encode(p.string()), scope());
        // Stops the test on a failure, since the lines after it read through got. The error text
        // is evaluated only when the check fails, which is when got holds one.
        ASSERT_TRUE(got.has_value()) << p << ": " << got.error();
        EXPECT_EQ(got->size, 1u);
        // The reported path has its links resolved: for link-in.jpg it is the path of 1.jpg.
        // Comparing with the canonical form also keeps the test right when the temporary folder
        // itself lies behind a link.
        EXPECT_EQ(got->path, fs::canonical(p));
        ::close(got->fd);
    }
}

TEST_F(asset_scope_test, refuses_everything_else) {
    const std::string view    = scope().string();
    // Several cases would reach an existing file if one step were missing. Cut at the NUL,
    // "1.jpg%00.png" would name 1.jpg; "%252F1.jpg" decodes once to the literal text "%2F1.jpg",
    // and only a second pass would turn it into "/1.jpg"; a plain comparison of prefixes would let
    // viewer/3.jpg pass as part of view.
    const std::string cases[] = {
        encode(view + "/../settings.json"),          // ..
        encode(view) + "%2F%2e%2e%2Fsettings.json",  // %2e%2e decodes to ..
        encode(view + "/link-out.jpg"),              // a link that leads out
        encode(view),                                // the folder itself
        encode(view + "/"),
        encode(view + "/sub"),                           // a folder inside
        encode((cache_ / "settings.json").string()),     // settings.json beside the scope
        encode((cache_ / "viewer" / "3.jpg").string()),  // a sibling that shares the prefix
        encode(view + "/missing.jpg"),
        encode("view/1.jpg"),  // relative
        "",
        encode(view + "/1.jpg") + "%00.png",  // NUL
        encode(view + "/1.jpg") + "%2",       // malformed escape
        encode(view) + "%252F1.jpg",          // decoded only once
        encode("/etc/passwd"),
    };
    for (const auto & c : cases) {
        auto got = desktop::open_scoped_file(c, scope());
        EXPECT_FALSE(got.has_value()) << c;
        // The expectation above does not end the test, so a file opened against it is closed here
        // and the remaining cases still run.
        if (got) {
            ::close(got->fd);
        }
    }
}

// The requested settings.json still exists, so the refusal cannot be put down to a missing file.
// Only the path is resolved here, so there is no descriptor to close.
TEST_F(asset_scope_test, a_missing_scope_folder_refuses_all) {
    fs::remove_all(cache_ / "view");
    EXPECT_FALSE(desktop::resolve_scoped_path(encode((cache_ / "settings.json").string()), scope()).has_value());
}

TEST(percent_decoding, decodes_once_and_rejects_bad_escapes) {
    EXPECT_EQ(desktop::percent_decode("%2Fa%20b%25").value(), "/a b%");
    // "%25" becomes "%" and the "2e" after it stays as text; decoding the result again would give
    // ".".
    EXPECT_EQ(desktop::percent_decode("%252e").value(), "%2e");
    // The three failures are an escape with no digits, one with a single digit, and one whose
    // digits are not hexadecimal.
    EXPECT_FALSE(desktop::percent_decode("%").has_value());
    EXPECT_FALSE(desktop::percent_decode("%4").has_value());
    EXPECT_FALSE(desktop::percent_decode("%zz").has_value());
}

// The list mixes CRLF with a bare LF and ends without a line break, and the entries around each of
// these must still come out. The single-slash form, the localhost form and the upper-case scheme
// all count as local files.
TEST(drop_list, keeps_local_files_in_order) {
    const std::string              list = "# a comment\r\n"
                                          "file:///home/ann/a%20b.PNG\r\n"
                                          "\r\n"
                                          "https://example.com/x.png\r\n"
                                          "file://localhost/tmp/c.jpg\n"
                                          "file://otherhost/tmp/d.jpg\r\n"
                                          "file:/tmp/e%C3%A9.tiff\r\n"
                                          "FILE:///tmp/f.gif\r\n"
                                          "file:///tmp/bad%zz.png\r\n"
                                          "file:///tmp/nul%00.png\r\n"
                                          "file:///tmp/last.webp";
    // Five of the eleven lines remain. The comment, the blank line, the web address, the other
    // host, the bad escape and the name with a NUL are each skipped without ending the parse.
    // "%C3%A9" comes back as the two raw bytes.
    const std::vector<std::string> want = {"/home/ann/a b.PNG", "/tmp/c.jpg", "/tmp/e\xC3\xA9.tiff", "/tmp/f.gif",
                                           "/tmp/last.webp"};
    EXPECT_EQ(desktop::parse_uri_list(list), want);
    EXPECT_TRUE(desktop::parse_uri_list("").empty());
}

// The payload is parsed back instead of compared as text, so key order and number format do not
// matter. The quotes in the second path would break the parse if they were not escaped.
TEST(drop_list, payload_carries_kind_paths_and_position) {
    const auto j = nlohmann::json::parse(desktop::drop_payload({"/a.png", "/b \"q\".jpg"}, 10, 20.5));
    EXPECT_EQ(j["type"], "drop");
    EXPECT_EQ(j["paths"], nlohmann::json({"/a.png", "/b \"q\".jpg"}));
    EXPECT_EQ(j["position"]["x"], 10);
    EXPECT_EQ(j["position"]["y"], 20.5);
}

TEST(dialog_options, reads_the_page_options) {
    auto o = desktop::read_dialog_options(
        R"({"options":{"multiple":true,"directory":false,"title":"Pick",
            "filters":[{"name":"Images","extensions":["png","JPG","tiff"]}],"defaultPath":"x_erased.png"}})");
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_TRUE(o->multiple);
    EXPECT_FALSE(o->directory);
    EXPECT_EQ(o->title, "Pick");
    EXPECT_EQ(o->default_path, "x_erased.png");
    // Checked with ASSERT because the next lines index the first filter, which would be out of
    // bounds on an empty list.
    ASSERT_EQ(o->filters.size(), 1u);
    EXPECT_EQ(o->filters[0].name, "Images");
    // Each letter becomes a set of both its cases, so "JPG" gives the same pattern as "jpg" would
    // and the filter matches files named either way.
    const std::vector<std::string> want = {"*.[pP][nN][gG]", "*.[jJ][pP][gG]", "*.[tT][iI][fF][fF]"};
    EXPECT_EQ(o->filters[0].patterns, want);

    EXPECT_TRUE(desktop::read_dialog_options("{}").has_value());
    EXPECT_TRUE(desktop::read_dialog_options(R"({"multiple":false})").has_value());  // flat form
    // In turn: a flag that is not a boolean, filters that are not an array, a filter without
    // extensions, options that are not an object, a root that is not an object, and text that is
    // not JSON.
    for (const char * bad : {R"({"options":{"multiple":"yes"}})", R"({"options":{"filters":{}}})",
                             R"({"options":{"filters":[{"name":"x"}]}})", R"({"options":[]})", "[]", "nope"}) {
        EXPECT_FALSE(desktop::read_dialog_options(bad).has_value()) << bad;
    }
    EXPECT_EQ(desktop::read_dialog_options(R"({"options":{"defaultPath":"/tmp/a.png\u0000/etc"}})").error(),
              "invalid dialog options: defaultPath holds a NUL character, which no file name can hold");
}

TEST(dialog_options, glob_and_replies) {
    // A lone "*" passes through as the pattern for every file, without the "*." put before an
    // extension.
    EXPECT_EQ(desktop::case_insensitive_glob("*"), "*");
    EXPECT_EQ(desktop::case_insensitive_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    // A bare "[" would open a character set in the pattern; wrapped as "[[]" it matches itself.
    EXPECT_EQ(desktop::case_insensitive_glob("a[b"), "*.[aA][[][bB]");
    // An empty selection gives null in both modes, so the page can tell a cancelled dialog the
    // same way each time. With a selection, the flag decides between the first path as a bare
    // string and an array of all of them.
    EXPECT_EQ(desktop::open_dialog_reply({}, false), "null");
    EXPECT_EQ(desktop::open_dialog_reply({}, true), "null");
    EXPECT_EQ(desktop::open_dialog_reply({"/a b.png", "/c"}, false), "\"/a b.png\"");
    EXPECT_EQ(desktop::open_dialog_reply({"/a", "/c"}, true), "[\"/a\",\"/c\"]");
}

TEST(bridge_protocol, reads_calls_only_with_the_token) {
    auto call = desktop::read_bridge_message(R"({"t":"abc","cmd":"echo","args":{"x":1}})", "abc");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->command, "echo");
    // The inner pair starts with a string, so the JSON library builds the object {"x":1} from
    // these braces and not an array.
    EXPECT_EQ(nlohmann::json::parse(call->args_json), nlohmann::json({{"x", 1}}));
    // A call without args yields an empty object, so command code can parse args_json without a
    // special case.
    EXPECT_EQ(desktop::read_bridge_message(R"({"t":"abc","cmd":"echo"})", "abc")->args_json, "{}");

    struct row {
        // Has to be a std::string: one row holds a NUL in the middle, where a plain C string would
        // end.
        std::string  text;
        const char * error_has;
    };
    // A missing token gets the same error as a wrong one. With the right token, an empty command,
    // a command that is not a string and args that are not an object are each refused.
    const row bad[] = {
        {R"({"t":"abd","cmd":"echo"})", "only the application's page"},
        // The JSON library would stop at the NUL and take the message before it.
        {std::string(R"({"t":"abc","cmd":"echo"})") + '\0' + "trailing", "malformed"},
        {R"({"cmd":"echo"})", "only the application's page"},
        {R"({"t":"abc","cmd":""})", "malformed"},
        {R"({"t":"abc","cmd":7})", "malformed"},
        {R"({"t":"abc","cmd":"echo","args":[1]})", "expected an object"},
        {"not json", "malformed"},
    };
    for (const auto & r : bad) {
        auto got = desktop::read_bridge_message(r.text, "abc");
        ASSERT_FALSE(got.has_value()) << r.text;
        EXPECT_NE(got.error().find(r.error_has), std::string::npos) << got.error();
    }
}

// A message nested deeper than the limit is refused before any JSON code walks it (the writer recurses once per
// level and would overflow the main thread's stack); brackets inside strings are text, not nesting.
TEST(bridge_protocol, refuses_messages_nested_too_deeply) {
    // Wraps the number 1 in the given number of levels: two levels of "[" and "]" give [[1]].
    const auto nested = [](int levels, const char * open, const char * close) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += "1";
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    const auto message = [](const std::string & args) {
        return R"({"t":"abc","cmd":"echo","args":{"v":)" + args + "}}";
    };
    // The message object and args take two levels of the limit.
    const int room = desktop::max_bridge_nesting - 2;

    // The row with room + 1 levels is the smallest one over the limit. The row with the wrong
    // token must report a malformed message and not a token error, which shows that depth is
    // judged before the token is looked at.
    const std::string refused[] = {
        message(nested(100000, "[", "]")),
        message(nested(10000000, "[", "]")),
        message(nested(100000, R"({"a":)", "}")),
        message(nested(room + 1, "[", "]")),
        R"({"t":"wrong","cmd":"echo","args":)" + nested(100000, "[", "]") + "}",
        nested(100000, "[", "]"),
    };
    for (const auto & text : refused) {
        auto got = desktop::read_bridge_message(text, "abc");
        // Only the first 60 characters are printed, because the longest of these texts has over 20
        // million.
        ASSERT_FALSE(got.has_value()) << text.substr(0, 60);
        EXPECT_EQ(got.error(), "malformed bridge message");
    }

    // Exactly at the limit, so together with the room + 1 row above it pins the boundary from both
    // sides.
    auto deepest = desktop::read_bridge_message(message(nested(room, "[", "]")), "abc");
    ASSERT_TRUE(deepest.has_value()) << deepest.error();
    EXPECT_EQ(nlohmann::json::parse(deepest->args_json)["v"], nlohmann::json::parse(nested(room, "[", "]")));

    // A string that ends in a backslash, then one full of brackets with an escaped quote among them.
    const nlohmann::json args = {{"v", "a\\"}, {"w", std::string(50000, '[') + "\" {{" + std::string(50000, '{')}};
    // dump() writes the first value as "a\\", where the final quote does close the string; taking
    // it as escaped would shift every string after it. In the second value the quote is escaped,
    // and ending the string there would count the 50,000 braces behind it as nesting.
    auto in_string = desktop::read_bridge_message(R"({"t":"abc","cmd":"echo","args":)" + args.dump() + "}", "abc");
    ASSERT_TRUE(in_string.has_value()) << in_string.error();
    EXPECT_EQ(nlohmann::json::parse(in_string->args_json), args);
}

// A message longer than the bound is refused before anything walks it, whatever it holds; the injected invoke()
// refuses with the same bound before posting.
TEST(bridge_protocol, refuses_messages_too_long) {
    // Fills the value of "v" until the whole message has exactly the given length. With the token
    // "abc", head and tail take 40 bytes, so a length of 100 leaves 60 for the filler. The length
    // must not be below head plus tail, or the unsigned subtraction wraps round.
    const auto message_of_length = [](std::size_t bytes, const char * token) {
        const std::string head = std::string(R"({"t":")") + token + R"(","cmd":"echo","args":{"v":")";
        const std::string tail = "\"}}";
        return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
    };
    const std::size_t bound   = desktop::max_bridge_message_bytes;
    const auto        longest = desktop::read_bridge_message(message_of_length(bound, "abc"), "abc");
    ASSERT_TRUE(longest.has_value()) << longest.error();
    // The wrapper around args is 32 bytes long, and what remains must come through whole. The
    // lengths can be compared because the message has no spaces that rebuilding the JSON would
    // drop.
    EXPECT_EQ(longest->args_json.size(), bound - std::string(R"({"t":"abc","cmd":"echo","args":})").size());

    // One byte over the bound gives the same error for the right and the wrong token, so the
    // length is checked before the token.
    for (const char * token : {"abc", "wrong"}) {
        const auto got = desktop::read_bridge_message(message_of_length(bound + 1, token), "abc");
        ASSERT_FALSE(got.has_value()) << token;
        EXPECT_EQ(got.error(), "bridge message too long");
    }
    // Searches the script for the bound as text, so the page's limit and the host's cannot drift
    // apart unnoticed.
    EXPECT_NE(desktop::host_script("abc", false).find("const maxMessage = " + std::to_string(bound) + ";"),
              std::string::npos);
}

TEST(bridge_protocol, replies_and_event_scripts_are_rebuilt_json) {
    // The space after the comma is gone from the result: the value is parsed and written again,
    // not pasted in.
    EXPECT_EQ(desktop::reply_ok_text("{\"a\": [1, 2]}").value(), R"({"ok":{"a":[1,2]}})");
    EXPECT_EQ(desktop::reply_ok_text("null").value(), R"({"ok":null})");
    EXPECT_FALSE(desktop::reply_ok_text("{").has_value());
    EXPECT_EQ(desktop::reply_err_text("no \"way\""), R"({"err":"no \"way\""})");
    // Records keep the key order the program wrote them in.
    EXPECT_EQ(desktop::reply_ok_text(R"({"state":"ready","message":null,"device":"Cpu"})").value(),
              R"({"ok":{"state":"ready","message":null,"device":"Cpu"}})");
    // The script tests for the host object first, so it does nothing on a page that lacks it.
    EXPECT_EQ(desktop::dispatch_script("model:progress", R"({"received":1,"total":2})").value(),
              R"(window.__ZORVIK__&&window.__ZORVIK__.__dispatch("model:progress",{"received":1,"total":2});)");

    // Nothing of the caller's text reaches the script unparsed: a payload that tries to close the call is refused,
    // and line separators come out escaped.
    EXPECT_FALSE(desktop::dispatch_script("zorvik:status", "1); alert(1); (2").has_value());
    // The event name lands inside a quoted string of the script, so a name that carries a quote is
    // refused, as is an empty one.
    EXPECT_FALSE(desktop::dispatch_script("x\"); alert(1); (\"", "{}").has_value());
    EXPECT_FALSE(desktop::dispatch_script("", "{}").has_value());
    // The literal is split because "b" is a hexadecimal digit: written in one piece, \xA8b would
    // be read as a single escape.
    auto s = desktop::dispatch_script("zorvik:status", "{\"message\":\"a\xE2\x80\xA8"
                                                       "b</script>\"}");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s,
              R"(window.__ZORVIK__&&window.__ZORVIK__.__dispatch("zorvik:status",{"message":"a\u2028b</script>"});)");
    EXPECT_TRUE(desktop::is_valid_event_name("model:progress"));
    EXPECT_TRUE(desktop::is_valid_event_name("zorvik:batch-progress"));
    EXPECT_FALSE(desktop::is_valid_event_name("a b"));
}

TEST(bridge_protocol, tokens_are_random_hex) {
    const auto a = desktop::random_token();
    const auto b = desktop::random_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Finds the first character outside lower-case hexadecimal; npos means there is none.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The script has to carry the token, since the page must send it back as "t" with each call.
    EXPECT_NE(desktop::host_script(a, false).find(a), std::string::npos);
}

TEST(bridge_protocol, the_host_object_says_automation_only_under_the_test_mode) {
    EXPECT_NE(desktop::host_script("t", true).find("automation: true,"), std::string::npos);
    EXPECT_NE(desktop::host_script("t", false).find("automation: false,"), std::string::npos);
    // The search above would still succeed if the script held both settings, so the absence of the
    // other one is checked as well.
    EXPECT_EQ(desktop::host_script("t", false).find("automation: true"), std::string::npos);
}

TEST(folders, follow_the_environment_at_every_call) {
    test_support::scoped_env env;  // puts every variable below back when the test ends
    struct row {
        const char * home;
        const char * xdg_config;
        const char * xdg_cache;
        const char * config_want;  // nullptr: an error
        const char * cache_want;
    };
    // A relative or empty XDG value counts as not set and falls back to HOME. An absolute one is
    // enough by itself: without HOME, the fourth row still has a config folder but no cache
    // folder. A HOME that is empty or relative is no base at all.
    const row rows[] = {
        {"/home/ann", nullptr, nullptr, "/home/ann/.config/com.ulvarnest.zorvik",
         "/home/ann/.cache/com.ulvarnest.zorvik"},
        {"/home/ann", "/x/conf", "/y/cache", "/x/conf/com.ulvarnest.zorvik", "/y/cache/com.ulvarnest.zorvik"},
        {"/home/ann", "relative", "", "/home/ann/.config/com.ulvarnest.zorvik",
         "/home/ann/.cache/com.ulvarnest.zorvik"},
        {nullptr, "/x/conf", nullptr, "/x/conf/com.ulvarnest.zorvik", nullptr},
        {"", nullptr, nullptr, nullptr, nullptr},
        {"home/ann", nullptr, nullptr, nullptr, nullptr},
    };
    // Keeps a null pointer apart from an empty string, so that rows can cover a variable that is
    // missing and one that is set to nothing.
    auto set = [&env](const char * name, const char * v) {
        env.set(name, v ? std::optional<std::string>(v) : std::nullopt);
    };
    for (const auto & r : rows) {
        set("HOME", r.home);
        set("XDG_CONFIG_HOME", r.xdg_config);
        set("XDG_CACHE_HOME", r.xdg_cache);
        set("XDG_DATA_HOME", nullptr);
        auto config = desktop::config_dir();
        auto cache  = desktop::cache_dir();
        EXPECT_EQ(config.has_value(), r.config_want != nullptr) << (r.home ? r.home : "(unset)");
        // The expectation above lets the test go on after a mismatch, so the value is read only
        // when there is one and the row names a path to compare.
        if (config && r.config_want) {
            EXPECT_EQ(config->string(), r.config_want);
        }
        EXPECT_EQ(cache.has_value(), r.cache_want != nullptr);
        if (cache && r.cache_want) {
            EXPECT_EQ(cache->string(), r.cache_want);
        }
        if (!config) {
            // The message must name the variable, so that the user can tell what to set.
            EXPECT_NE(config.error().find("HOME"), std::string::npos);
        }
    }
    set("HOME", "/h");
    set("XDG_CONFIG_HOME", nullptr);
    // XDG_DATA_HOME is still unset from the last round of the loop, so the path is built from
    // HOME.
    EXPECT_EQ(desktop::data_dir()->string(), "/h/.local/share/com.ulvarnest.zorvik");
    // The base is the folder above the application's own, so no identifier is appended.
    EXPECT_EQ(desktop::user_config_base()->string(), "/h/.config");
    // The folder depends on where the test binary was built, so only the success is checked.
    EXPECT_TRUE(desktop::executable_dir().has_value());
}

}  // namespace
