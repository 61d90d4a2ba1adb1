// Closes the windows of a process as a window manager's close button does, for the window tests that cannot reach
// the page: sends WM_DELETE_WINDOW to every top-level window whose _NET_WM_PID is the given process id.
// usage: x-close-window <pid>; exits 0 when it sent the request to at least one window, 1 otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>   // std::fprintf
#include <cstdlib>  // std::strtoul

namespace {

// The _NET_WM_PID of `window`, 0 when it has none.
unsigned long pid_of(Display * display, Window window, Atom net_wm_pid) {
    Atom            type   = None;
    int             format = 0;
    unsigned long   count  = 0;
    unsigned long   after  = 0;
    unsigned char * data   = nullptr;
    unsigned long   pid    = 0;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
        pid = *reinterpret_cast<unsigned long *>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return pid;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x-close-window <pid>\n");
        return 2;
    }
    const unsigned long pid     = std::strtoul(argv[1], nullptr, 10);
    Display *           display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x-close-window: cannot open the display\n");
        return 2;
    }
    const Atom   net_wm_pid    = XInternAtom(display, "_NET_WM_PID", False);
    const Atom   protocols     = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom   delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window       root          = 0;
    Window       parent        = 0;
    Window *     children      = nullptr;
    unsigned int count         = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    int sent = 0;
    for (unsigned int k = 0; k < count; ++k) {
        if (pid_of(display, children[k], net_wm_pid) != pid) {
            continue;
        }
        XEvent event{};
        event.xclient.type         = ClientMessage;
        event.xclient.window       = children[k];
        event.xclient.message_type = protocols;
        event.xclient.format       = 32;
        event.xclient.data.l[0]    = static_cast<long>(delete_window);
        event.xclient.data.l[1]    = CurrentTime;
        XSendEvent(display, children[k], False, NoEventMask, &event);
        ++sent;
    }
    if (children != nullptr) {
        XFree(children);
    }
    XCloseDisplay(display);
    return sent > 0 ? 0 : 1;
}
