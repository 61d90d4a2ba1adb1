// The page scheme and the asset scheme.
#include "desktop/uri_schemes.h"

#include "app-config/app_config.h"
#include "desktop/asset_scope.h"
#include "desktop/folders.h"
#include "desktop/host_state.h"

#include <gio/gunixinputstream.h>

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace desktop::detail {

namespace {

constexpr std::string_view asset_prefix = "asset://localhost/";

// The null test comes first because building a string_view from null is undefined; a null address
// simply matches nothing.
bool starts_with(const char * s, std::string_view prefix) {
    return s != nullptr && std::string_view(s).starts_with(prefix);
}

// The one page the view may show: the embedded application page.
std::string app_page_uri() {
    // Reads g_host unchecked, so callers must test it first. Without a window `main` in the
    // configuration the result is the bare origin.
    const app_config::window_config * cfg = g_host->ctx->find_window("main");
    return std::string(page_origin) + (cfg != nullptr ? cfg->url : std::string());
}

// The headers every answer of the page scheme carries: a page that is not the application's (a "not found") runs
// under the same policy, so nothing the scheme serves is ever without it.
void set_page_headers(WebKitURISchemeResponse * resp) {
    SoupMessageHeaders * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // libsoup copies the header text, so the policy string need only last through this call.
    soup_message_headers_append(headers, "Content-Security-Policy", g_host->ctx->served_csp().c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
}

// Answers with the same short text whatever the status. Leave page_headers false when g_host is
// null, since set_page_headers reads the policy through it.
void finish_status(WebKitURISchemeRequest * req, guint status, const char * reason, bool page_headers = false) {
    static const char         body[] = "not found";
    // The stream points at body without copying it and may be read after this function returns,
    // hence the static array. The length is 9: sizeof gives 10, less the closing zero.
    GInputStream *            stream = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
    WebKitURISchemeResponse * resp   = webkit_uri_scheme_response_new(stream, sizeof body - 1);
    webkit_uri_scheme_response_set_status(resp, status, reason);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    if (page_headers) {
        set_page_headers(resp);
    }
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // The request and the response hold their own references, so both of ours are dropped once the
    // answer is handed over.
    g_object_unref(resp);
    g_object_unref(stream);
}

// Serves pages from the assets held in the host's context, looked up by path; no file is opened
// here.
void on_page_request(WebKitURISchemeRequest * req, gpointer) {
    if (g_host == nullptr) {
        finish_status(req, 404, "Not Found");
        return;
    }
    const char * uri = webkit_uri_scheme_request_get_uri(req);
    // The handler is registered for the whole scheme, so addresses with another host arrive here
    // too and are turned away.
    if (!starts_with(uri, page_origin)) {
        finish_status(req, 404, "Not Found", /*page_headers=*/true);
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(req);
    // Only the bare root is mapped; a path such as "/docs/" is looked up as it stands. The changed
    // path also decides the content type below, so "/" is served with the type of index.html.
    if (path == "/") {
        path = "/index.html";
    }
    auto bytes = app_config::find_asset(g_host->ctx->assets, path);
    if (!bytes) {
        finish_status(req, 404, "Not Found", /*page_headers=*/true);
        return;
    }
    const auto     size   = static_cast<gint64>(bytes->size());
    // Copies the asset, so the stream does not depend on how long bytes lives. The stream then
    // takes its own reference to gb, and ours can go at once.
    GBytes *       gb     = g_bytes_new(bytes->data(), bytes->size());
    GInputStream * stream = g_memory_input_stream_new_from_bytes(gb);
    g_bytes_unref(gb);
    WebKitURISchemeResponse * resp = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, std::string(app_config::content_type_for(path)).c_str());
    set_page_headers(resp);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// ---- the asset scheme: previews under the cache folder's view/ ----------------------------------------------------
void on_asset_request(WebKitURISchemeRequest * req, gpointer) {
    // Every refusal is the same 404, so the page cannot probe which files exist outside the scope.
    const char * uri = webkit_uri_scheme_request_get_uri(req);
    if (g_host == nullptr || !starts_with(uri, asset_prefix)) {
        finish_status(req, 404, "Not Found");
        return;
    }
    std::string_view tail = std::string_view(uri).substr(asset_prefix.size());
    // Drops the query and fragment: "a.png?v=2" becomes "a.png", and a tail with neither stays
    // whole. Percent escapes are not decoded here.
    tail                  = tail.substr(0, tail.find_first_of("?#"));
    auto cache            = cache_dir();
    if (!cache) {
        finish_status(req, 404, "Not Found");
        return;
    }
    // The request is confined to the scope folder inside the cache folder. What comes back is an
    // open descriptor, and that is what gets served; the path is used only to choose the content
    // type.
    auto file = open_scoped_file(tail, *cache / g_host->ctx->asset_scope_dir);
    if (!file) {
        finish_status(req, 404, "Not Found");
        return;
    }
    // TRUE makes the stream the owner of the descriptor, which it closes itself, so this function
    // must not close it.
    GInputStream *            stream = g_unix_input_stream_new(file->fd, TRUE);
    WebKitURISchemeResponse * resp   = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp,
                                                std::string(app_config::content_type_for(file->path.string())).c_str());
    SoupMessageHeaders * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The asset scheme is a different origin from the page, so a CORS check on a preview passes
    // only if this header names the page's origin.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "zorvik://localhost");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

}  // namespace

// Compares the whole address apart from its fragment: adding "#top" to the page's address still
// matches, while adding "?x=1" does not. Null, or no host, counts as not the page.
bool is_app_page(const char * uri) {
    if (uri == nullptr || g_host == nullptr) {
        return false;
    }
    std::string_view u(uri);
    return u.substr(0, u.find('#')) == app_page_uri();
}

// Call this before the first page loads, or its address has no handler. The handlers get no user
// data because they read g_host.
void register_uri_schemes(WebKitWebContext * context) {
    webkit_web_context_register_uri_scheme(context, "zorvik", on_page_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
    WebKitSecurityManager * security = webkit_web_context_get_security_manager(context);
    // Marks both schemes as secure, as https is, so previews in the page do not count as mixed
    // content.
    webkit_security_manager_register_uri_scheme_as_secure(security, "zorvik");
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zorvik");
}

}  // namespace desktop::detail
