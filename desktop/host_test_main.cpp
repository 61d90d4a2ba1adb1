// zorvik-host-test: the real desktop host with a handful of test commands instead of the application's, so the
// window tests can drive the window before (and independently of) the application shell.
//
//   echo {..}              -> answers its arguments
//   fail {message}         -> rejects with the message
//   reply_later {..}       -> answers its arguments from another thread, 50 ms later
//   emit_burst {event, n}  -> emits n events {seq: i} from a worker thread, in order; answers null at once
//   folders                -> the resolved per-user folders
//   clipboard_write {w, h} -> writes a w x h image from a worker thread (marshalled), answers null or the error
//   clipboard_read         -> the clipboard's image as {width, height, rgba0}, or null
//   native_drop {uris,x,y} -> drags a text/uri-list from a window of its own onto window `main` (XTest)
//   quit                   -> closes the window
//   ask_before_close {ask} -> desktop::ask_before_close
//   answer_close {close}   -> desktop::answer_close_request: null or the error
// The set-up hook sends zorvik:status "ready" before the page has loaded; the exit hook appends a line to the file
// named by ZORVIK_TEST_EXIT_MARKER.
#include "app-config/app_config.h"
#include "desktop/desktop.h"
#include "support/fatal.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using json = nlohmann::json;

json folder_json(const desktop::path_result & p) {
    return p ? json(p->string()) : json({{"error", p.error()}});
}

void start_native_drop(const json & args, desktop::reply r);

void handle(std::string_view name, std::string args_json, desktop::reply r) {
    const json args = json::parse(args_json, nullptr, false);
    if (name == "echo") {
        r.resolve(args_json);
    } else if (name == "fail") {
        r.reject(args.value("message", std::string("failed")));
    } else if (name == "reply_later") {
        std::thread([r, args_json] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.resolve(args_json);
        }).detach();
    } else if (name == "emit_burst") {
        const std::string event = args.value("event", std::string("test:burst"));
        const int         n     = args.value("n", 10);
        std::thread([event, n] {
            for (int i = 0; i < n; ++i) {
                (void)desktop::emit(event, json({{"seq", i}}).dump());
            }
        }).detach();
        r.resolve("null");
    } else if (name == "folders") {
        r.resolve(json({{"config", folder_json(desktop::config_dir())},
                        {"data", folder_json(desktop::data_dir())},
                        {"cache", folder_json(desktop::cache_dir())},
                        {"userConfig", folder_json(desktop::user_config_base())},
                        {"exe", folder_json(desktop::executable_dir())}})
                      .dump());
    } else if (name == "clipboard_write") {
        const auto w = args.value("w", 3u);
        const auto h = args.value("h", 2u);
        std::thread([r, w, h] {
            std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                rgba[i]     = 200;
                rgba[i + 1] = 30;
                rgba[i + 2] = 60;
                rgba[i + 3] = 255;
            }
            auto done = desktop::write_clipboard_image(rgba, w, h);
            if (done) {
                r.resolve("null");
            } else {
                r.reject(done.error());
            }
        }).detach();
    } else if (name == "clipboard_read") {
        GdkPixbuf * pb = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (pb == nullptr) {
            r.resolve("null");
            return;
        }
        const guchar * px  = gdk_pixbuf_read_pixels(pb);
        json           out = {{"width", gdk_pixbuf_get_width(pb)},
                              {"height", gdk_pixbuf_get_height(pb)},
                              {"rgb0", {px[0], px[1], px[2]}}};
        g_object_unref(pb);
        r.resolve(out.dump());
    } else if (name == "native_drop") {
        start_native_drop(args, std::move(r));
    } else if (name == "ask_before_close") {
        desktop::ask_before_close(args.value("ask", false));
        r.resolve("null");
    } else if (name == "answer_close") {
        if (auto answered = desktop::answer_close_request(args.value("close", false)); !answered) {
            r.reject(answered.error());
            return;
        }
        r.resolve("null");
    } else if (name == "quit") {
        r.resolve("null");
        g_idle_add(
            +[](gpointer) -> gboolean {
                for (GList * w = gtk_window_list_toplevels(); w != nullptr; w = w->next) {
                    gtk_widget_destroy(GTK_WIDGET(w->data));
                }
                return G_SOURCE_REMOVE;
            },
            nullptr);
    } else {
        r.reject("unknown command " + std::string(name));
    }
}

// A real drag and drop through the X server: a small source window offers a text/uri-list, and XTest presses
// the button on it, moves the pointer over window `main` and releases it there, as a user dropping files from a
// file manager does.
struct native_drop_job {
    GtkWidget *    source;
    std::string    uris;
    int            x, y;  // in window `main`
    desktop::reply answer;
    int            step = 0;
};

GtkWindow * main_window() {
    GtkWindow * found = nullptr;
    GList *     all   = gtk_window_list_toplevels();
    for (GList * l = all; l != nullptr; l = l->next) {
        if (GTK_IS_APPLICATION_WINDOW(l->data)) {
            found = GTK_WINDOW(l->data);
        }
    }
    g_list_free(all);
    return found;
}

gboolean native_drop_step(gpointer data) {
    auto *      job    = static_cast<native_drop_job *>(data);
    GtkWindow * target = main_window();
    Display *   x11    = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    if (target == nullptr) {
        job->answer.reject("no main window");
        gtk_widget_destroy(job->source);
        delete job;
        return G_SOURCE_REMOVE;
    }
    int tx = 0, ty = 0, sx = 0, sy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(target)), &tx, &ty);
    gdk_window_get_origin(gtk_widget_get_window(job->source), &sx, &sy);
    const int step = job->step++;
    if (step == 0) {
        XTestFakeMotionEvent(x11, -1, sx + 20, sy + 20, CurrentTime);
        XTestFakeButtonEvent(x11, 1, True, CurrentTime);
    } else if (step <= 3) {
        // Past the drag threshold on the source, then onto window `main` in two moves.
        const int px = step == 1 ? sx + 45 : tx + job->x - 10 * (3 - step);
        const int py = step == 1 ? sy + 45 : ty + job->y;
        XTestFakeMotionEvent(x11, -1, px, py, CurrentTime);
    } else if (step == 4) {
        XTestFakeButtonEvent(x11, 1, False, CurrentTime);
    } else {
        job->answer.resolve("null");
        gtk_widget_destroy(job->source);
        delete job;
        return G_SOURCE_REMOVE;
    }
    XFlush(x11);
    return G_SOURCE_CONTINUE;
}

void start_native_drop(const json & args, desktop::reply r) {
    auto * job  = new native_drop_job{nullptr, args.value("uris", std::string()), args.value("x", 100),
                                     args.value("y", 100), std::move(r)};
    job->source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(job->source), 60, 60);
    gtk_window_move(GTK_WINDOW(job->source), 1250, 20);
    GtkTargetList * targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(job->source, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(job->source, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(job->source, "drag-data-get",
                     G_CALLBACK(
                         +[](GtkWidget *, GdkDragContext *, GtkSelectionData * data, guint, guint, gpointer user) {
                             const auto * j = static_cast<native_drop_job *>(user);
                             gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                                    reinterpret_cast<const guchar *>(j->uris.data()),
                                                    static_cast<gint>(j->uris.size()));
                         }),
                     job);
    gtk_widget_show_all(job->source);
    g_timeout_add(200, native_drop_step, job);
}

}  // namespace

int main() {
    support::mark_main_thread();
    auto ctx = app_config::build_context_on_big_stack();
    if (!ctx) {
        std::fprintf(stderr, "zorvik-host-test: error: %s\n", ctx.error().c_str());
        return 101;
    }
    desktop::app_hooks hooks;
    // Sent before the page has loaded: it must still reach the page's listeners.
    hooks.setup   = [] { (void)desktop::emit("zorvik:status", R"({"state":"ready","message":null,"device":"Cpu"})"); };
    hooks.command = handle;
    hooks.exit    = [] {
        // The window tests read this file to see that the exit hook ran, and ran once.
        if (const char * marker = std::getenv("ZORVIK_TEST_EXIT_MARKER")) {
            if (std::FILE * f = std::fopen(marker, "a")) {
                std::fputs("exit\n", f);
                std::fclose(f);
            }
        }
    };
    auto code = desktop::run_app(*ctx, std::move(hooks));
    if (!code) {
        std::fprintf(stderr, "zorvik-host-test: error: %s\n", code.error().c_str());
        return 101;
    }
    return *code;
}
