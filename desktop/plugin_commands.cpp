// The "plugin:" commands, answered by the host itself.
#include "desktop/plugin_commands.h"

#include "app-config/app_config.h"
#include "desktop/dialogs.h"
#include "desktop/host_state.h"
#include "desktop/opener.h"

#include <nlohmann/json.hpp>

#include <cstdint>  // std::uint64_t
#include <string>   // std::string

namespace desktop::detail {

namespace {

using json = nlohmann::json;

// Grows by one with each listen and is never reset here, so the first id is 1 and no two listens
// in a run share one. It has no lock, so calls must come one at a time.
std::uint64_t next_listener_id = 1;

std::string json_text(const json & j) {
    return j.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

// Works as a gate followed by a chain of names. A path that returns normally has either answered r
// or moved it into a dialog function.
void run_plugin_command(const std::string & name, const std::string & args_json, reply r) {
    // Comes before the arguments are parsed, so a refused command has no effect beyond its
    // rejection.
    auto admitted = app_config::check_command(g_host->ctx->acl, "main", /*local_page=*/true, name);
    if (!admitted) {
        r.reject(admitted.error());
        return;
    }
    // Malformed text does not throw here; it gives a discarded value. Lookups in that find
    // nothing, so "{oops" sent to open_url ends in the "expected a string" rejection.
    const json   args = json::parse(args_json, nullptr, false);
    const auto & app  = g_host->ctx->app;

    if (name == "plugin:dialog|open") {
        // The dialog functions get the raw argument text, not the parsed value. r is moved away
        // and must not be used afterwards.
        show_file_dialog(false, "plugin:dialog|open", args_json, std::move(r));
    } else if (name == "plugin:dialog|save") {
        show_file_dialog(true, "plugin:dialog|save", args_json, std::move(r));
    } else if (name == "plugin:dialog|message") {
        show_message_dialog(args_json, std::move(r));
    } else if (name == "plugin:opener|open_url") {
        auto url = args.find("url");
        // A missing url and one of another type are refused alike, which keeps the get below from
        // throwing.
        if (url == args.end() || !url->is_string()) {
            r.reject("invalid args `url` for command `open_url`: expected a string");
            return;
        }
        const std::string u = url->get<std::string>();
        // Must stay ahead of open_url, which launches whatever address it is given.
        if (auto ok = app_config::check_opener_url(g_host->ctx->acl, u); !ok) {
            r.reject(ok.error());
            return;
        }
        if (auto opened = open_url(u); !opened) {
            r.reject(opened.error());
            return;
        }
        r.resolve("null");
    } else if (name == "plugin:event|listen") {
        // Listeners live in the page (window.__ZORVIK__.__dispatch); the host only hands out an id.
        r.resolve(std::to_string(next_listener_id++));
    } else if (name == "plugin:event|unlisten") {
        // The host keeps no record of the ids it gave out, so there is nothing to remove.
        r.resolve("null");
    } else if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
        auto event = args.find("event");
        if (event == args.end() || !event->is_string()) {
            r.reject("invalid args `event` for command `emit`: expected a string");
            return;
        }
        // The contains test is needed because args is const: indexing a missing key would not
        // insert a null. An event without a payload is sent with null.
        const auto payload = args.contains("payload") ? args["payload"] : json(nullptr);
        if (auto sent = emit(event->get<std::string>(), json_text(payload)); !sent) {
            r.reject(sent.error());
            return;
        }
        r.resolve("null");
    } else if (name == "plugin:app|name") {
        r.resolve(json_text(app.product_name));
    } else if (name == "plugin:app|version") {
        r.resolve(json_text(app.version_text));
    } else if (name == "plugin:app|identifier") {
        r.resolve(json_text(app.identifier));
    } else if (name == "plugin:app|host_version") {
        // These functions report the WebKit library loaded at run time, not the headers compiled
        // against. Parts 2, 44 and 1 give "2.44.1".
        r.resolve(json_text(std::to_string(webkit_get_major_version()) + "." +
                            std::to_string(webkit_get_minor_version()) + "." +
                            std::to_string(webkit_get_micro_version())));
    } else if (name == "plugin:app|supports_multiple_windows") {
        r.resolve("false");
    } else if (name == "plugin:window|title") {
        r.resolve(json_text(std::string(gtk_window_get_title(GTK_WINDOW(g_host->window)))));
    } else if (name == "plugin:window|is_focused") {
        r.resolve(gtk_window_is_active(GTK_WINDOW(g_host->window)) ? "true" : "false");
    } else if (name == "plugin:window|inner_size" || name == "plugin:window|outer_size") {
        // GTK counts in logical pixels: at scale factor 2, a window of 800 by 600 still answers
        // 800 and 600.
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(g_host->window), &w, &h);
        r.resolve(json_text({{"width", w}, {"height", h}}));
    } else {
        r.reject("Command " + name + " is not available on this platform");
    }
}

}  // namespace desktop::detail
