// A stand-in for the desktop session's manager, for the window tests: owns org.gnome.SessionManager on the session
// bus and takes every request to hold back the logout, printing one line per call on stdout:
//     ready                       the name is ours (start the program under test after this line)
//     inhibit <flags> <reason>    a request; its cookie counts up from 1
//     uninhibit <cookie>
// Runs until it is ended. Start it before the program: GTK looks for a session manager when the program starts.
#include <gio/gio.h>

#include <cstdio>   // std::printf, std::fflush
#include <cstdlib>  // std::exit

namespace {

constexpr const char * introspection = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/>
      <arg type="b" name="is_inhibited" direction="out"/>
    </method>
  </interface>
</node>)";

guint next_cookie = 1;
guint held        = 0;  // requests not taken back

void on_call(GDBusConnection *, const char *, const char *, const char *, const char * method, GVariant * args,
             GDBusMethodInvocation * invocation, gpointer) {
    if (g_strcmp0(method, "Inhibit") == 0) {
        const char * app_id = nullptr;
        const char * reason = nullptr;
        guint32      xid    = 0;
        guint32      flags  = 0;
        g_variant_get(args, "(&su&su)", &app_id, &xid, &reason, &flags);
        std::printf("inhibit %u %s\n", flags, reason);
        ++held;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_cookie++));
    } else if (g_strcmp0(method, "Uninhibit") == 0) {
        guint32 cookie = 0;
        g_variant_get(args, "(u)", &cookie);
        std::printf("uninhibit %u\n", cookie);
        held = held > 0 ? held - 1 : 0;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", held > 0));
    }
    std::fflush(stdout);
}

void on_bus(GDBusConnection * bus, const char *, gpointer data) {
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    auto *                            info = static_cast<GDBusNodeInfo *>(data);
    g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
}

void on_name(GDBusConnection *, const char *, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

void on_name_lost(GDBusConnection *, const char * name, gpointer) {
    std::fprintf(stderr, "fake session manager: cannot own %s\n", name);
    std::exit(1);
}

}  // namespace

int main() {
    GDBusNodeInfo * info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_name_lost, info, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
