/*
 * Checks the update check in two layers. The first tests call version parsing, comparison,
 * manifest reading and the URL guard directly, mostly from tables of inputs and wanted answers.
 * The later ones run check_for_update against HTTP servers on the loopback address, so a reply
 * passes through the fetch, the manifest reader and the version comparison, or ends as one exact
 * error text. Those network tests share a fixture that initialises libcurl before they run.
 */
#include "app/shell/update_check.h"

#include "tests/support/loopback_servers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace app::shell {
namespace {

using test_support::http_server;

TEST(ParseVersion, Table) {
    struct row {
        std::string_view              text;
        std::optional<version_triple> want;
    };
    // Each numeric piece must fit in 64 bits: 18446744073709551615 is the largest that does, and
    // one more gives none. A single plus and leading zeros are accepted, so "007.010.000" equals
    // 7.10.0, while an empty piece, a fourth piece or a suffix rejects the whole text. White space
    // is trimmed at the ends only, the no-break space included.
    const row rows[] = {
        {"0.7.0", version_triple{0, 7, 0}},
        {" \n0.8.0\u00a0\t", version_triple{0, 8, 0}},
        {"0.+8.0", version_triple{0, 8, 0}},
        {"007.010.000", version_triple{7, 10, 0}},
        {"18446744073709551615.0.0", version_triple{UINT64_MAX, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
        {"v0.8.0", std::nullopt},
        {"0.8", std::nullopt},
        {"0.8.0.1", std::nullopt},
        {"0.8.0.", std::nullopt},
        {".8.0", std::nullopt},
        {"0..0", std::nullopt},
        {"0.8.0-beta", std::nullopt},
        {"0.8.0+build", std::nullopt},
        {"0.++8.0", std::nullopt},
        {"0.+.0", std::nullopt},
        {"0.-8.0", std::nullopt},
        {"0. 8.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto & r : rows) {
        // The defaulted operator<=> of version_triple also supplies the == used here, and a wanted
        // nullopt equals only an empty answer.
        EXPECT_EQ(parse_version(r.text), r.want) << r.text;
    }
}

TEST(EvaluateUpdate, ComparesNumbersNotTexts) {
    struct row {
        std::optional<std::string> latest, min_supported;
        std::string                running;
        bool                       available, required;
    };
    // 0.10.0 beats 0.9.0 because 10 > 9 as numbers, though as text "0.10.0" sorts first. Both
    // comparisons are strict: a minimum equal to the running version does not require the update.
    // A running version that does not parse, such as "0.7.0-rc.1", leaves both flags false.
    const row rows[] = {
        {"0.8.0", std::nullopt, "0.7.0", true, false},
        {"0.7.0", std::nullopt, "0.7.0", false, false},
        {"0.6.9", std::nullopt, "0.7.0", false, false},
        {"0.10.0", std::nullopt, "0.9.0", true, false},
        {"1.0.0", "0.7.1", "0.7.0", true, true},
        {"1.0.0", "0.7.0", "0.7.0", true, false},
        {"v0.8.0", "banana", "0.7.0", false, false},
        {"1.0.0", "1.0.0", "0.7.0-rc.1", false, false},
        {std::nullopt, std::nullopt, "0.7.0", false, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.latest.value_or("none"));
        const auto result =
            evaluate_update(UpdateManifest{r.latest, r.min_supported, "https://u", std::nullopt}, r.running);
        EXPECT_EQ(result.update_available, r.available);
        EXPECT_EQ(result.update_required, r.required);
        // The latest text is passed on unchanged even when it is no valid version, as with
        // "v0.8.0".
        EXPECT_EQ(result.latest, r.latest);
    }
}

TEST(UpdateManifest, ObjectAndArrayForms) {
    auto manifest = parse_update_manifest(R"( {"latest":"0.8.0","url":"https://x","extra":{"a":[1]},"notes":null} )");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->latest, "0.8.0");
    EXPECT_EQ(manifest->url, "https://x");
    EXPECT_FALSE(manifest->notes);
    EXPECT_FALSE(manifest->min_supported);

    // The array form goes by position: latest, minSupported, url, notes. The null in third place
    // leaves url empty without shifting notes.
    manifest = parse_update_manifest(R"(["1.0.0","0.7.1",null,"n"])");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->latest, "1.0.0");
    EXPECT_EQ(manifest->min_supported, "0.7.1");
    EXPECT_EQ(manifest->notes, "n");

    EXPECT_EQ(update_check_result_json(evaluate_update(*parse_update_manifest("{}"), "0.7.0")),
              R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})");

    // Refused here are empty input, bare literals, a member of the wrong type, a repeated key,
    // arrays of three or five entries, and text after the closing brace.
    for (const char * bad :
         {"", "null", "1", "\"0.8.0\"", "true", R"({"latest":0.8})", R"({"latest":"1","latest":"2"})",
          R"(["1","2","3"])", R"(["1","2","3","4","5"])", R"({"latest":"1"} {})", "{\"latest\":\"1\"}x"}) {
        EXPECT_FALSE(parse_update_manifest(bad)) << bad;
    }

    // An answer nested deeper than 512 levels is refused before it is parsed, wherever the depth is.
    const std::string prefix = R"({"latest":"1.0.0","x":)";  // 22 bytes
    // The outer object is level 1, so the 512th bracket opens level 513. It stands at column 22 +
    // 512 = 534, and all three sizes report that same place because the first bracket too deep
    // decides.
    for (const std::size_t levels : {std::size_t{512}, std::size_t{100000}, std::size_t{10000000}}) {
        SCOPED_TRACE(levels);
        const auto deep = parse_update_manifest(prefix + std::string(levels, '[') + std::string(levels, ']') + "}");
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error(), "arrays and objects nested deeper than 512 levels at line 1, column 534");
    }
    // 511 brackets inside the object make exactly 512 levels, the deepest nesting accepted.
    EXPECT_TRUE(parse_update_manifest(prefix + std::string(511, '[') + std::string(511, ']') + "}"));
}

TEST(OpenUpdateUrl, OnlyHttps) {
    EXPECT_TRUE(is_openable_update_url("https://"));
    EXPECT_TRUE(is_openable_update_url("https://ulvarnest.example/zorvik"));
    // The prefix is compared byte for byte: another case, a leading space or a missing second
    // slash is refused.
    for (const char * bad : {"http://x", "HTTPS://x", " https://x", "https:/", ""}) {
        EXPECT_FALSE(is_openable_update_url(bad)) << bad;
    }
}

struct UpdateCheckNetwork : ::testing::Test {
    // Runs once, before the first test of the suite, so libcurl is initialised before a check asks
    // it for a handle.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(UpdateCheckNetwork, FetchesTheManifestForLinux) {
    http_server server([](const httplib::Request &, httplib::Response & res) {
        res.set_content(R"({"latest":"0.8.0","url":"https://u.example","notes":"new"})", "application/json");
    });
    const auto  result = check_for_update(server.origin(), "0.7.0");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->update_available);
    EXPECT_FALSE(result->update_required);
    EXPECT_EQ(result->notes, "new");
    // Comparing the whole list also proves that one check makes exactly one request.
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/updates/zorvik"});
    EXPECT_EQ(server.queries(), std::vector<std::string>{"linux"});

    // A base that ends in a slash is joined as it is.
    ASSERT_TRUE(check_for_update(server.origin() + "/", "0.7.0"));
    EXPECT_EQ(server.paths().back(), "//api/updates/zorvik");
}

TEST_F(UpdateCheckNetwork, ErrorTexts) {
    const std::string host = "127.0.0.1";  // the test servers', not the built-in API's: the host that was asked
    struct row {
        int         status;
        std::string body;
        std::string want;
    };
    const std::string undecodable = "unexpected response from " + host + ": error decoding response body: ";
    // An error status is reported without its body being read as a manifest, while 204 counts as
    // success and its empty body then fails in the reader. Columns count from 1: in the row with a
    // trailing x, the closing brace is column 18, the space 19 and the x 20.
    const row         rows[]      = {
        {404, "missing", "update check failed (404 Not Found)"},
        {500, "", "update check failed (500 Internal Server Error)"},
        {599, "", "update check failed (599 <unknown status code>)"},
        {204, "", undecodable + "unexpected end of input; expected '[', '{', or a literal at line 1, column 1"},
        {200, "<html>", undecodable + "invalid literal at line 1, column 1"},
        {200, "{\"latest\":\n\"0.8", undecodable + "invalid string: missing closing quote at line 2, column 5"},
        {200, R"({"latest":"0.8.0"} x)", undecodable + "invalid literal; expected end of input at line 1, column 20"},
        {200, R"({"latest":8})", undecodable + "invalid type: integer `8`, expected a string for `latest`"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.body);
        // The handler holds r by reference, which is sound because the server is destroyed at the
        // end of each pass, before r moves on.
        http_server server([&](const httplib::Request &, httplib::Response & res) {
            res.status = r.status;
            if (!r.body.empty()) {
                res.set_content(r.body, "application/json");
            }
        });
        const auto  result = check_for_update(server.origin(), "0.7.0");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), r.want);
    }
    // Every path, "/again" included, redirects to "/again", so following the redirects never
    // reaches an answer and the check fails as unreachable.
    http_server loop([](const httplib::Request &, httplib::Response & res) { res.set_redirect("/again"); });
    const struct {
        std::string base;
        std::string named;  // after "could not reach "
    } unreachable[] = {
        {"", R"("")"},
        {"not a url", R"("not a url")"},
        {"http://127.0.0.1:1", host},
        {"http://localhost:1", "localhost"},
        {loop.origin(), host},
    };
    for (const auto & u : unreachable) {
        const auto result = check_for_update(u.base, "0.7.0");
        ASSERT_FALSE(result);
        // Only the start is compared, since the cause after it may be libcurl's own wording.
        EXPECT_TRUE(result.error().starts_with("could not reach " + u.named + ": ")) << u.base << result.error();
    }
}

}  // namespace
}  // namespace app::shell
