// The connection to the X server, and what every part of the backend reads
// of it: the display, the visual and depth the windows take, the root, the
// atoms of the window manager conventions, and the one lock over Xlib.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/pm.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/Xlib.h>

namespace x11 {

// The atoms of the window manager conventions the windows follow, interned
// in one round trip.
enum AtomIndex {
    WM_PROTOCOLS_ATOM,
    WM_DELETE_WINDOW_ATOM,
    NET_WM_PING,
    NET_WM_NAME,
    UTF8_STRING_ATOM,
    NET_WM_ICON,
    NET_WM_PID,
    NET_WM_WINDOW_TYPE,
    NET_WM_WINDOW_TYPE_NORMAL,
    NET_WM_STATE,
    NET_WM_STATE_SKIP_TASKBAR,
    NET_WM_STATE_SKIP_PAGER,
    NET_ACTIVE_WINDOW,
    NET_FRAME_EXTENTS,
    MOTIF_WM_HINTS,
    ATOM_COUNT
};

// The protocol errors of the connection so far: a request whose failure
// matters (attaching shared memory) compares the count before and after.
extern std::atomic<unsigned> XErrors;

// Whether X11 is the display to use, and if so its connection (nullptr,
// and error, when it cannot be opened), with the process's error handlers.
bool ProbeX11(std::string& error, Display*& x);

// Shared memory is no use to a server on another machine.
bool LocalDisplay();

struct Connection {
    // Takes display, which it closes at its end.
    Connection(Display* display, Visual* visual, int depth);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Flushes what requests wait in the buffer; false when none did. After
    // a reply every request before it has gone out, so a present that ended
    // with a round trip, and a wait with nothing new to say, cost no flush
    // (each one reads the socket twice more).
    bool FlushPending();

    Display* const display;
    Visual* const visual;  // its pels are the stores' words as they are
    const int depth;
    ::Window root = 0;
    Colormap colormap = 0;  // for a visual other than the default one
    Atom atoms[ATOM_COUNT] = {};
    std::string className;  // WM_CLASS: the executable's name

    // Held by the window thread whenever it is not asleep in poll (events,
    // windows, the presents of dirty frames), and by a thread that shows
    // its own blit while it talks to the server: over Xlib and everything
    // the parts of the backend keep of it (the native windows, the band,
    // the segments, flushedBefore). The window thread takes the platform's
    // lock inside it; no other thread holds one of the two while it waits
    // for the other.
    std::recursive_mutex mutex;
    // XNextRequest at the last flush of FlushPending: every request before
    // it has gone out. Under mutex.
    unsigned long flushedBefore = 0;
};

}  // namespace x11
