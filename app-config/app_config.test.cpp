// The application context: identity, asset lookup, grants and the opener scope.
#include "app-config/app_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Checks the assembled context from the outside: its constants, icon, asset lookup, command grants
// and URL scope. The tests that need a context share the one built here on first use, directly on
// the test's thread and not through the big-stack helper. They only read it, so their order does
// not matter. The tests for broken streams, content types and globbing bring their own data
// instead.
const app_config::context & ctx() {
    static const auto c = app_config::build_app_context(app_config::embedded_assets());
    EXPECT_TRUE(c.has_value());
    return *c;
}

TEST(app_context, identity_window_and_policy) {
    const auto & c = ctx();
    EXPECT_EQ(c.app.product_name, "Ulvarnest Zorvik");
    EXPECT_EQ(c.app.version_text, "0.7.0");
    EXPECT_EQ(c.app.version.major, 0u);
    EXPECT_EQ(c.app.version.minor, 7u);
    EXPECT_EQ(c.app.version.patch, 0u);
    EXPECT_EQ(c.app.identifier, "com.ulvarnest.zorvik");
    EXPECT_EQ(c.app.description, "Ulvarnest Zorvik \u2014 local object segmentation for Linux");

    ASSERT_EQ(c.windows.size(), 1u);
    const auto * w = c.find_window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "Ulvarnest Zorvik");
    EXPECT_EQ(w->width, 1100u);
    EXPECT_EQ(w->height, 760u);
    EXPECT_EQ(w->min_width, 760u);
    EXPECT_EQ(w->min_height, 540u);
    EXPECT_FALSE(w->center);
    EXPECT_FALSE(w->zoom_hotkeys_enabled);
    // Labels are matched exactly, including their case.
    EXPECT_EQ(c.find_window("Main"), nullptr);

    EXPECT_EQ(c.csp, "default-src 'self'; img-src 'self' asset: asset://localhost data:; "
                     "style-src 'self' 'unsafe-inline'");
    // The served policy keeps the base text and only adds the script hash sources.
    EXPECT_TRUE(c.served_csp().starts_with(c.csp));
    for (const auto & h : c.assets.script_hashes) {
        // A SHA-256 digest has 32 bytes, which is 44 base64 characters. The opening "'sha256-"
        // adds 8 and the closing quote 1, together 53.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_NE(c.served_csp().find(h), std::string::npos);
    }
    EXPECT_EQ(c.asset_scope, "$APPCACHE/view/**");
}

TEST(app_context, icon_has_transparent_corners_and_opaque_middle) {
    const auto & icon  = ctx().icon;
    // Picks the alpha byte, the fourth of each pixel, from rows of 32 pixels. The 32 must follow
    // icon_size if that changes.
    auto         alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
    // The corner pixel lies wholly outside the rounded outline. Even its innermost sample, at
    // about 0.027 on both axes, is some 0.27 from the corner circle's centre, and the radius is
    // 0.22.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 0), 0);
    EXPECT_EQ(alpha(0, 31), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // In the middle of the top edge the outline is straight, so this pixel is fully covered
    // although it touches the border.
    EXPECT_EQ(alpha(16, 0), 255);
}

TEST(asset_lookup, every_listed_path_decodes_to_its_recorded_size) {
    const auto & set   = ctx().assets;
    const auto   paths = app_config::list_assets(set);
    ASSERT_FALSE(paths.empty());
    bool has_index = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto bytes = app_config::find_asset(set, paths[i]);
        ASSERT_TRUE(bytes.has_value()) << paths[i];
        // Comparing by index works because list_assets keeps the table order. The recorded size is
        // only a reservation hint in find_asset, so this test is what ties it to the real length.
        EXPECT_EQ(bytes->size(), set.entries[i].decoded_size) << paths[i];
        has_index = has_index || paths[i] == "/index.html";
    }
    EXPECT_TRUE(has_index);
    auto page = app_config::find_asset(set, "/index.html");
    ASSERT_TRUE(page.has_value());
    const std::string html(page->begin(), page->end());
    // Ties the page's title to the product name, which are written in separate places.
    EXPECT_NE(html.find("<title>Ulvarnest Zorvik</title>"), std::string::npos);
    // These counts hold only for a built front-end. A build that splits its output differently
    // needs new numbers here.
    if (!set.is_stand_in) {
        EXPECT_EQ(paths.size(), 4u);
        EXPECT_EQ(set.script_hashes.size(), 2u);
    }
}

TEST(asset_lookup, only_exact_paths_are_found) {
    const auto & set = ctx().assets;
    // Each entry is a near miss of "/index.html": changed case, a missing or doubled slash, a
    // query, a ".." step. The lookup does no normalising, so a caller must strip a query before
    // asking.
    for (const char * path : {"/INDEX.html", "/Index.html", "index.html", "/index.html/", "/index.htm", "/", "",
                              "/index.html?x=1", "//index.html", "/assets/../index.html"}) {
        auto r = app_config::find_asset(set, path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), "not found");
    }
}

TEST(asset_lookup, stored_bytes_that_do_not_decode_are_not_found) {
    static const std::uint8_t garbage[]   = {0xff, 0xff, 0xff, 0x00, 0x12};
    // The decoder consumes this byte and asks for more input. find_asset must then stop and
    // refuse, neither looping nor returning partial output.
    static const std::uint8_t truncated[] = {0x1b};  // a valid start of a stream that never ends
    // The size of 10 is made up. It does no harm because the lookup only reserves memory by it.
    const app_config::asset   table[]     = {
        {"/bad.js", garbage, 10},
        {"/short.js", truncated, 10},
    };
    app_config::asset_set set;
    // The set merely views the local table, so both have to stay in this scope.
    set.entries = table;
    EXPECT_FALSE(app_config::find_asset(set, "/bad.js").has_value());
    EXPECT_FALSE(app_config::find_asset(set, "/short.js").has_value());
}

TEST(asset_lookup, content_types_by_extension) {
    EXPECT_EQ(app_config::content_type_for("/index.html"), "text/html");
    EXPECT_EQ(app_config::content_type_for("/assets/index-DOr5TUH8.js"), "text/javascript");
    EXPECT_EQ(app_config::content_type_for("/assets/index-B-RdGWXp.css"), "text/css");
    // The upper-case extension exercises the ASCII folding.
    EXPECT_EQ(app_config::content_type_for("/view/7.JPG"), "image/jpeg");
    EXPECT_EQ(app_config::content_type_for("/noext"), "application/octet-stream");
}

TEST(grants, plugin_commands_are_judged_by_the_table) {
    const auto & acl = ctx().acl;
    // Pins the size of the grant table, so adding or dropping a command has to be a deliberate
    // change here too.
    EXPECT_EQ(acl.granted.size(), 96u);
    struct row {
        const char * window;
        bool         local;
        const char * command;
        bool         allowed;
    };
    // The refused rows cover commands outside the table, a module in the wrong case, a foreign
    // page and a foreign window. "window|title" passes while "window|set_title" does not, which
    // shows that the whole name is compared. The last two rows use a granted command, so only the
    // page or the window can cause the refusal.
    const row rows[] = {
        {"main", true, "plugin:dialog|open", true},
        {"main", true, "plugin:dialog|save", true},
        {"main", true, "plugin:dialog|message", true},
        {"main", true, "plugin:event|listen", true},
        {"main", true, "plugin:event|unlisten", true},
        {"main", true, "plugin:opener|open_url", true},
        {"main", true, "plugin:window|title", true},
        {"main", true, "plugin:window|set_title", false},
        {"main", true, "plugin:window|close", false},
        {"main", true, "plugin:opener|open_path", false},
        {"main", true, "plugin:opener|reveal_item_in_dir", false},
        {"main", true, "plugin:clipboard-manager|write_text", false},
        {"main", true, "plugin:clipboard-manager|read_image", false},
        {"main", true, "plugin:Dialog|open", false},
        {"main", false, "plugin:dialog|open", false},  // a page that is not the embedded one
        {"other", true, "plugin:dialog|open", false},  // a window that is not `main`
    };
    for (const auto & r : rows) {
        auto got = app_config::check_command(acl, r.window, r.local, r.command);
        EXPECT_EQ(got.has_value(), r.allowed) << r.command << " from " << r.window;
        if (!got) {
            // The text is part of the contract, whichever condition failed.
            EXPECT_EQ(got.error(), std::string("Command ") + r.command + " not allowed by ACL");
        }
    }
    EXPECT_TRUE(app_config::is_plugin_command("plugin:dialog|open"));
    EXPECT_FALSE(app_config::is_plugin_command("get_status"));
    // An empty module and, in the next line, an empty command: the bar alone does not make a
    // plugin name.
    EXPECT_FALSE(app_config::is_plugin_command("plugin:|open"));
    EXPECT_FALSE(app_config::is_plugin_command("plugin:dialog|"));
}

TEST(grants, opener_scope_admits_the_site_and_below_only) {
    const auto & acl = ctx().acl;
    ASSERT_EQ(acl.opener_allow.size(), 2u);
    // The address is read from the scope and not written out, so the test still holds when the
    // build sets another https site.
    const std::string site = acl.opener_allow[0];
    ASSERT_TRUE(site.starts_with("https://"));
    const std::string host = site.substr(8);
    struct row {
        std::string url;
        bool        allowed;
    };
    std::string upper_host = host;
    for (auto & ch : upper_host) {
        // The cast matters because std::toupper is undefined for negative values, which a plain
        // char can hold.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The site followed by ".evil.example" fails both patterns: the exact one has ended, and the
    // other expects '/' where the text has '.'. With '@' the site would become the user part of
    // another host, and it is refused in the same way. The upper-case host fails because matching
    // is case-sensitive.
    const row rows[] = {
        {site, true},
        {site + "/", true},
        {site + "/download/linux/latest?x=1", true},
        {"http://" + host, false},
        {"http://" + host + "/", false},
        {"https://" + upper_host, false},
        {"https://evil.example/" + host, false},
        {site + ".evil.example", false},
        {site + "@evil.example", false},
        {"mailto:info@" + host, false},
        {"", false},
    };
    for (const auto & r : rows) {
        auto got = app_config::check_opener_url(acl, r.url);
        EXPECT_EQ(got.has_value(), r.allowed) << r.url;
        if (!got) {
            // The refused URL is repeated unchanged, even when it is empty.
            EXPECT_EQ(got.error(), "Not allowed to open url " + r.url);
        }
    }
}

TEST(grants, glob_star_matches_any_run) {
    struct row {
        const char * pattern;
        const char * text;
        bool         match;
    };
    // Covers a star that matches nothing, empty pattern and text, two stars with literals between
    // them, and text that runs out before the pattern does. "a*c" against "abcd" finds its 'c' too
    // early, goes back to the star and then reaches the end without a match.
    const row rows[] = {
        {"a*", "a", true},    {"a*", "abc/def", true}, {"a*c", "abbbc", true}, {"a*c", "abcd", false},
        {"*", "", true},      {"", "", true},          {"", "x", false},       {"a*b*c", "aXbYbZc", true},
        {"abc", "abc", true}, {"abc", "ABC", false},   {"a**", "a", true},     {"a*b", "a", false},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(app_config::glob_match(r.pattern, r.text), r.match) << r.pattern << " ~ " << r.text;
    }
}

}  // namespace
