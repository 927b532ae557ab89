#include "platform/x11/x11_connection.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>
#include <unistd.h>

namespace x11 {

namespace {

constexpr const char* ATOM_NAMES[ATOM_COUNT] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "_NET_WM_PING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_ICON",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_SKIP_PAGER",
    "_NET_ACTIVE_WINDOW",
    "_NET_FRAME_EXTENTS",
    "_MOTIF_WM_HINTS",
};

// Xlib's own handlers end the process with status 1 on a protocol error
// (another client destroyed our window, a wake-up raced a destroy) or when
// the display goes away. The viewer ends with status 0 in every case: a
// protocol error costs at most one request, and a lost display ends it.
// Counted, so that a request whose failure matters (attaching shared
// memory) can tell it failed.
int IgnoreXError(Display*, XErrorEvent*)
{
    XErrors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int EndOnLostDisplay(Display*) { std::_Exit(0); }

// What WM_CLASS names the program by: its executable's name.
std::string ProgramName()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "bildora";
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

std::atomic<unsigned> XErrors{0};

bool ProbeX11(std::string& error, Display*& x)
{
    const char* wanted = std::getenv("SDL_VIDEODRIVER");
    const char* display = std::getenv("DISPLAY");
    if ((wanted != nullptr && strcasecmp(wanted, "x11") != 0) || display == nullptr || *display == '\0')
        return false;
    x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        error = std::string("the X display ") + display + " cannot be opened";
        return true;
    }
    XSetErrorHandler(IgnoreXError);
    XSetIOErrorHandler(EndOnLostDisplay);
    return true;
}

bool LocalDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && (display[0] == ':' || std::strncmp(display, "unix:", 5) == 0);
}

Connection::Connection(Display* d, Visual* v, int dep) : display(d), visual(v), depth(dep)
{
    const int screen = DefaultScreen(display);
    root = RootWindow(display, screen);
    XInternAtoms(display, const_cast<char**>(ATOM_NAMES), ATOM_COUNT, False, atoms);
    if (visual != DefaultVisual(display, screen))
        colormap = XCreateColormap(display, root, visual, AllocNone);
    className = ProgramName();
}

Connection::~Connection()
{
    if (colormap != 0)
        XFreeColormap(display, colormap);
    XCloseDisplay(display);
}

bool Connection::FlushPending()
{
    const unsigned long next = XNextRequest(display);
    if (next - 1 == XLastKnownRequestProcessed(display) || next == flushedBefore)
        return false;
    XFlush(display);
    flushedBefore = next;
    return true;
}

}  // namespace x11
