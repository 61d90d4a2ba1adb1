// The application context: every constant the desktop host needs to open Zorvik's window.
//
// One immutable value, built once at start-up (on a helper thread with a big stack) and handed to the desktop host:
// identity, the window `main`, the page's content-security policy, the asset scope, the capability grants, the
// default window icon and the Brotli-compressed front-end. Nothing here is read from a file at run time.
//
//     auto ctx = app_config::build_context_on_big_stack();     // the way the program does it
//     if (!ctx) { std::fprintf(stderr, "%s\n", ctx.error().c_str()); std::_Exit(101); }
//     auto page = app_config::find_asset(ctx->assets, "/index.html");   // decoded bytes, or "not found"
#pragma once

#include "app-config/acl.h"

#include <array>        // std::array
#include <cstdint>      // std::uint8_t, std::uint32_t
#include <expected>     // std::expected
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace app_config {

// ---- identity ---------------------------------------------------------------------------------------------------
struct version_info {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

struct identity {
    std::string  product_name;  // "Ulvarnest Zorvik": also the window and page title
    std::string  version_text;  // "0.7.0"
    version_info version;
    std::string  identifier;    // "com.ulvarnest.zorvik": names the per-user folders and the D-Bus name
    std::string  description;   // "Ulvarnest Zorvik — local object segmentation for Linux"
    std::string  package_name;  // "zorvik-desktop-app"
    std::string  authors;       // empty
};

// ---- the one window ---------------------------------------------------------------------------------------------
struct window_config {
    std::string   label;  // "main"
    std::string   url;    // "index.html", a path into the embedded assets
    std::string   title;
    std::uint32_t width                = 0;  // logical pixels
    std::uint32_t height               = 0;
    std::uint32_t min_width            = 0;
    std::uint32_t min_height           = 0;
    bool          resizable            = true;
    bool          center               = false;
    bool          drag_drop_enabled    = true;
    bool          zoom_hotkeys_enabled = false;
};

// ---- embedded assets --------------------------------------------------------------------------------------------
struct asset {
    std::string_view              path;          // absolute, with the leading slash: "/index.html"
    std::span<const std::uint8_t> compressed;    // Brotli (RFC 7932)
    std::size_t                   decoded_size;  // size after decoding, as measured when the table was generated
};

struct asset_set {
    std::span<const asset>   entries;              // in path order
    std::vector<std::string> script_hashes;        // "'sha256-<base64>'" per JavaScript asset, in path order
    bool                     is_stand_in = false;  // true when the front-end was not built
};

// The table generated from the front-end's build output (or the stand-in page when there is none).
[[nodiscard]] asset_set embedded_assets();

// Exact-path lookup (same length, same bytes) and a fresh Brotli decoding on every call.
// Fails with "not found" for a path outside the table or for stored bytes that do not decode.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> find_asset(const asset_set & set,
                                                                               std::string_view  path);
// Every path of the table, in table order.
[[nodiscard]] std::vector<std::string_view> list_assets(const asset_set & set);
// The MIME type the host sends for an asset path ("text/html", "text/javascript", ...), by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// ---- the whole context ------------------------------------------------------------------------------------------
inline constexpr std::uint32_t icon_size = 32;

struct context {
    identity                   app;
    std::vector<window_config> windows;          // exactly one entry, labelled "main"
    std::string                csp;              // the page's content-security policy
    std::string                asset_scope;      // "$APPCACHE/view/**"
    std::string                asset_scope_dir;  // "view": the folder under the cache folder that the pattern names
    capabilities               acl;              // the grants of window `main` and the opener scope
    std::array<std::uint8_t, icon_size * icon_size * 4> icon{};  // straight RGBA, rows from the top
    asset_set                                           assets;

    // The window with this label, or nullptr.
    [[nodiscard]] const window_config * find_window(std::string_view label) const;
    // The policy with the script hash sources added, as the page is served with it.
    [[nodiscard]] std::string served_csp() const;
};

// Assembles the context from constants and the given asset set. Fails only when a constant is malformed
// (the version text, the window label); the text says which.
[[nodiscard]] std::expected<context, std::string> build_app_context(asset_set assets);

// Body of the short-lived building thread: build_app_context on the calling thread; a failure is a fatal error of
// that thread (support::fatal), so the caller sees the thread end without a result.
[[nodiscard]] context build_context_on_thread(asset_set assets);

// Runs build_app_context(embedded_assets()) on a new thread with an 8 MiB stack and waits for it.
// Fails with one line of text when the thread cannot be created or the building failed; the program then prints
// that line and exits with code 101.
[[nodiscard]] std::expected<context, std::string> build_context_on_big_stack();

// The default window icon, generated from code (our own artwork: a photo with a sun and a mountain, its right part
// erased to a checkerboard under a violet rubber block).
[[nodiscard]] std::array<std::uint8_t, icon_size * icon_size * 4> default_icon_rgba();

}  // namespace app_config
