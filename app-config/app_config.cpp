// The application context: identity, window, policy, scope, grants, icon and the embedded front-end.
#include "app-config/app_config.h"

#include "app-config/embedded_assets_impl.h"
#include "app-config/icon.h"
#include "support/fatal.h"
#include "support/thread.h"

#include <brotli/decode.h>

#include <charconv>  // std::from_chars
#include <optional>  // std::optional

#ifndef ZORVIK_WEBSITE
// Assembles the application context from constants and serves the embedded front-end out of it. At
// start-up build_context_on_big_stack starts a thread that runs build_context_on_thread, which
// calls build_app_context and hands the finished value back through an optional. Afterwards
// find_asset decodes a stored file on each request, content_type_for picks its MIME type and
// served_csp extends the base policy with the script hashes. The site address below is a default
// that a build definition can replace; it ends up in the opener scope.
#define ZORVIK_WEBSITE "https://ulvarnest.example"
#endif

namespace app_config {

namespace {

constexpr std::string_view product_name = "Ulvarnest Zorvik";
constexpr std::string_view version_text = "0.7.0";
constexpr std::string_view identifier   = "com.ulvarnest.zorvik";
// The dash is U+2014.
constexpr std::string_view description  = "Ulvarnest Zorvik \u2014 local object segmentation for Linux";
constexpr std::string_view package_name = "zorvik-desktop-app";
constexpr std::string_view window_label = "main";

// The page may load images from itself, from the asset scheme (scheme form and origin form) and from data: URLs
// (the instance masks arrive as base64 PNG); scripts, fonts, frames and connections only from itself.
constexpr std::string_view base_csp =
    "default-src 'self'; img-src 'self' asset: asset://localhost data:; style-src 'self' 'unsafe-inline'";

// Accepts exactly three dot-separated unsigned numbers, so "0.7.0" gives 0, 7, 0. "0.7" stops at
// the missing second dot, and "0.7.0-rc1" fails because text is left over.
std::optional<version_info> parse_semver(std::string_view text) {
    version_info    v;
    std::uint32_t * parts[] = {&v.major, &v.minor, &v.patch};
    const char *    p       = text.data();
    const char *    end     = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // std::from_chars takes no leading blank or sign for an unsigned target, and reports a
        // number too big for 32 bits through ec.
        if (ec != std::errc() || next == p) {
            return std::nullopt;
        }
        p = next;
    }
    if (p != end) {
        return std::nullopt;
    }
    return v;
}

// Only the text is folded to lower case, and only for ASCII letters, so the suffix must be passed
// in lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    auto tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

asset_set embedded_assets() {
    return detail::generated_assets();
}

std::expected<std::vector<std::uint8_t>, std::string> find_asset(const asset_set & set, std::string_view path) {
    const asset * found = nullptr;
    // A linear scan that takes the first equal path, so the lookup itself does not depend on the
    // entries being sorted.
    for (const auto & a : set.entries) {
        if (a.path == path) {
            found = &a;
            break;
        }
    }
    if (found == nullptr) {
        return std::unexpected(std::string("not found"));
    }

    // Stream-decode into a fresh buffer: the stored size is a hint, never trusted as a bound.
    BrotliDecoderState * st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) {
        return std::unexpected(std::string("not found"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(found->decoded_size);
    std::size_t          avail_in = found->compressed.size();
    const std::uint8_t * next_in  = found->compressed.data();
    std::uint8_t         chunk[16384];
    BrotliDecoderResult  rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round yields at most one chunk, so 40000 decoded bytes need at least three rounds. The
    // decoder advances next_in and avail_in itself. A stream that ends too early asks for more
    // input, which leaves the loop without success.
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t    avail_out = sizeof chunk;
        std::uint8_t * next_out  = chunk;
        rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), chunk, next_out);
    }
    // Released before the result is judged, so that both returns below leave no decoder state
    // behind.
    BrotliDecoderDestroyInstance(st);
    // Left-over input means there are bytes after the end of the stream, and such an entry is
    // refused as well. Decoding failures use the same text as a missing path.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
        return std::unexpected(std::string("not found"));
    }
    return out;
}

std::vector<std::string_view> list_assets(const asset_set & set) {
    // The views borrow the path text of the set, and index i here belongs to entries[i].
    std::vector<std::string_view> paths;
    for (const auto & a : set.entries) {
        paths.push_back(a.path);
    }
    return paths;
}

std::string_view content_type_for(std::string_view path) {
    struct mapping {
        std::string_view ext;
        std::string_view type;
    };
    // The order of rows does not matter: each suffix includes its dot, so ".js" cannot match a
    // name ending in ".mjs".
    static constexpr mapping table[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},    {".webp", "image/webp"},       {".bmp", "image/bmp"},
        {".tif", "image/tiff"},   {".tiff", "image/tiff"},       {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".txt", "text/plain"},
    };
    for (const auto & m : table) {
        if (ends_with_ci(path, m.ext)) {
            return m.type;
        }
    }
    return "application/octet-stream";
}

const window_config * context::find_window(std::string_view label) const {
    for (const auto & w : windows) {
        if (w.label == label) {
            // The pointer refers into the windows vector and holds only while that vector is
            // unchanged.
            return &w;
        }
    }
    return nullptr;
}

std::string context::served_csp() const {
    // Without hashes the base policy is enough, since its default-src 'self' also governs scripts.
    if (assets.script_hashes.empty()) {
        return csp;
    }
    // A script-src directive replaces default-src for scripts, so 'self' has to be repeated or the
    // page's own script files would be blocked. The base text must keep having no script-src,
    // because browsers ignore a second directive of the same name.
    std::string out = csp + "; script-src 'self'";
    for (const auto & h : assets.script_hashes) {
        out += ' ';
        out += h;
    }
    return out;
}

std::array<std::uint8_t, icon_size * icon_size * 4> default_icon_rgba() {
    std::array<std::uint8_t, icon_size * icon_size * 4> out{};
    const auto                                          pixels = render_icon(icon_size);
    // The copy is not bounded by the array: it relies on render_icon returning size * size * 4
    // bytes, here 32 * 32 * 4 = 4096.
    std::copy(pixels.begin(), pixels.end(), out.begin());
    return out;
}

std::expected<context, std::string> build_app_context(asset_set assets) {
    context ctx;
    ctx.app.product_name = product_name;
    ctx.app.version_text = version_text;
    auto v               = parse_semver(version_text);
    if (!v) {
        return std::unexpected("the version \"" + std::string(version_text) + "\" is not a semantic version");
    }
    ctx.app.version      = *v;
    ctx.app.identifier   = identifier;
    ctx.app.description  = description;
    ctx.app.package_name = package_name;

    window_config w;
    w.label      = window_label;
    w.url        = "index.html";
    w.title      = product_name;
    w.width      = 1100;
    w.height     = 760;
    w.min_width  = 760;
    w.min_height = 540;
    // The label has to be a literal name, so the characters used by glob patterns are refused
    // along with an empty label.
    if (w.label.empty() || w.label.find_first_of("*?[]") != std::string::npos) {
        return std::unexpected("the window label \"" + w.label + "\" is not a plain window pattern");
    }
    ctx.windows.push_back(std::move(w));

    ctx.csp             = base_csp;
    ctx.asset_scope     = "$APPCACHE/view/**";
    ctx.asset_scope_dir = "view";
    // build_capabilities writes "main" as its own literal. It must equal window_label, or
    // check_command would refuse the window's plugin commands.
    ctx.acl             = build_capabilities(ZORVIK_WEBSITE);
    ctx.icon            = default_icon_rgba();
    // The entries are views into a table that the context does not own, so that table must outlive
    // the context.
    ctx.assets          = std::move(assets);
    return ctx;
}

context build_context_on_thread(asset_set assets) {
    auto ctx = build_app_context(std::move(assets));
    if (!ctx) {
        // The call must not return, because the line below dereferences the result, which is
        // undefined when it holds an error.
        support::fatal(ctx.error());
    }
    return std::move(*ctx);
}

std::expected<context, std::string> build_context_on_big_stack() {
    std::optional<context> result;
    // The lambda writes to a local by reference, so the thread has to be finished before this
    // function goes on to read result or leaves.
    auto                   started = support::run_on_own_thread("app-context", 8u * 1024u * 1024u, [&result] {
        result.emplace(build_context_on_thread(embedded_assets()));
    });
    if (!started) {
        return std::unexpected("unable to create thread with 8MiB stack: " + started.error());
    }
    // The thread started but stored nothing, which is how a failed build shows up here; its
    // detailed text does not reach this caller.
    if (!result) {
        return std::unexpected(std::string("the generated application context failed during its creation"));
    }
    return std::move(*result);
}

}  // namespace app_config
