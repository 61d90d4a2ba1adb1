// The application's name on the session bus: registration, and telling an instance that is ending from one that
// does not answer.
#include "desktop/bus_registration.h"

#include "app-config/app_config.h"

#include <csignal>  // SIGTERM, ...
#include <cstdint>  // std::uint64_t
#include <cstdlib>  // std::strtoull
#include <fstream>  // std::ifstream
#include <sstream>  // std::istringstream, std::ostringstream

namespace desktop::detail {

namespace {

// The session bus's answers while the instance holding the application's name is leaving it: it no longer
// answers, or is gone, or has taken down its objects.
bool bus_says_leaving(const GError * error) {
    if (error->domain != G_DBUS_ERROR) {
        return false;
    }
    switch (error->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE: return true;
    default: return false;
    }
}

// The process id of the name's owner, as the bus daemon knows it (it answers itself, so a stuck owner does not
// hold the question); 0 when there is none or the bus does not say.
guint32 owner_pid(const std::string & name) {
    GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return 0;
    }
    constexpr gint timeout_ms = 5000;
    GVariant *     answer =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
    g_object_unref(bus);
    if (answer == nullptr) {
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(answer, "(u)", &pid);
    g_variant_unref(answer);
    return pid;
}

// The value of a "Name:\t<hex>" line of /proc/<pid>/status (the signal masks), 0 when missing.
std::uint64_t status_mask(const std::string & status, const std::string & name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name + ":")) {
            return std::strtoull(line.c_str() + name.size() + 1, nullptr, 16);
        }
    }
    return 0;
}

// Whether process `pid` is on its way out: gone, a zombie, exiting, or holding a signal that ends it and that it
// does not ignore (a stopped process keeps a SIGTERM pending until it runs again, and then ends).
bool process_is_ending(guint32 pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream     stat_file(proc + "/stat");
    std::ifstream     status_file(proc + "/status");
    if (!stat_file || !status_file) {
        return true;
    }
    std::ostringstream stat_text;
    std::ostringstream status_text;
    stat_text << stat_file.rdbuf();
    status_text << status_file.rdbuf();
    const std::string stat     = stat_text.str();
    const auto        name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return false;
    }
    // After the command's name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    std::istringstream fields(stat.substr(name_end + 1));
    char               state   = '?';
    long long          skipped = 0;
    unsigned long      flags   = 0;
    fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
    constexpr unsigned long process_exiting = 0x4;  // PF_EXITING
    if (state == 'Z' || state == 'X' || (flags & process_exiting) != 0) {
        return true;
    }
    const std::string   status  = status_text.str();
    const std::uint64_t pending = status_mask(status, "SigPnd") | status_mask(status, "ShdPnd");
    const std::uint64_t ignored = status_mask(status, "SigIgn");
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
        const std::uint64_t bit = std::uint64_t{1} << (signal_number - 1);
        if ((pending & bit) != 0 && (ignored & bit) == 0) {
            return true;
        }
    }
    return false;
}

// Whether the refusal comes of an instance that is leaving the name: the bus says so, or the instance did not
// answer in time and its process is ending.
bool instance_is_leaving(const GError * error, const std::string & name) {
    if (bus_says_leaving(error)) {
        return true;
    }
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        return false;
    }
    const guint32 pid = owner_pid(name);
    return pid != 0 && process_is_ending(pid);
}

std::string register_failure_text(const app_config::context & ctx, const GError * error, bool leaving) {
    const std::string why = std::string(" (") + error->message + ")";
    if (leaving) {
        return "cannot open the window: another " + ctx.app.product_name +
               " on this session is ending but has not left the session bus within a second" + why;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        return "cannot open the window: another " + ctx.app.product_name + " on this session does not answer" + why;
    }
    return "cannot open the window: cannot register with the session bus" + why;
}

}  // namespace

std::expected<GtkApplication *, std::string> register_application(const app_config::context &               ctx,
                                                                  const std::function<GtkApplication *()> & make_app) {
    constexpr gint64 retry_for_us   = G_USEC_PER_SEC;
    constexpr gulong retry_after_us = 50'000;
    gint64           first_failure  = 0;  // the second is counted from it: the first try may wait long for an answer
    for (;;) {
        GtkApplication * app   = make_app();
        GError *         error = nullptr;
        if (g_application_register(G_APPLICATION(app), nullptr, &error)) {
            return app;
        }
        g_object_unref(app);  // never registered, so it holds nothing on the bus
        const gint64 now   = g_get_monotonic_time();
        first_failure      = first_failure == 0 ? now : first_failure;
        const bool leaving = instance_is_leaving(error, ctx.app.identifier);
        if (!leaving || now - first_failure >= retry_for_us) {
            std::string text = register_failure_text(ctx, error, leaving);
            g_error_free(error);
            return std::unexpected(std::move(text));
        }
        g_error_free(error);
        g_usleep(retry_after_us);
    }
}

}  // namespace desktop::detail
