#include "platform/x11/x11_windows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "platform/desktop.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace x11 {

namespace {

// _NET_WM_ICON: width, height, then one ARGB word per pel, each in a
// long as Xlib hands 32-bit properties.
void SetIcon(Connection& x, HWND frame, ::Window window)
{
    IconImage icon;
    if (!DesktopFrameIcon(frame, icon) || icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() < std::size_t(icon.width) * std::size_t(icon.height) * 4)
        return;
    const std::size_t pels = std::size_t(icon.width) * std::size_t(icon.height);
    std::vector<unsigned long> words(2 + pels);
    words[0] = static_cast<unsigned long>(icon.width);
    words[1] = static_cast<unsigned long>(icon.height);
    for (std::size_t i = 0; i < pels; i++) {
        const std::uint8_t* p = &icon.rgba[i * 4];
        words[2 + i] = static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[0]) << 16 |
                       static_cast<unsigned long>(p[1]) << 8 | p[2];
    }
    XChangeProperty(x.display, window, x.atoms[NET_WM_ICON], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(words.data()), int(words.size()));
}

}  // namespace

void MakeWindow(Connection& x, HWND frame, ULONG flags, NativeWindow& native)
{
    Display* const display = x.display;
    XSetWindowAttributes attributes{};
    // No background: what the window showed stays until its pels come,
    // rather than a flash of some colour.
    attributes.background_pixmap = None;
    attributes.border_pixel = 0;
    attributes.colormap = x.colormap != 0 ? x.colormap : DefaultColormap(display, DefaultScreen(display));
    attributes.event_mask = ExposureMask | StructureNotifyMask | PropertyChangeMask;
    native.xwindow = XCreateWindow(display, x.root, native.x, native.y, unsigned(native.cx), unsigned(native.cy),
                                   0, x.depth, InputOutput, x.visual,
                                   CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask, &attributes);
    if (native.xwindow == 0)
        return;
    native.gc = XCreateGC(display, native.xwindow, 0, nullptr);

    XWMHints* wmHints = XAllocWMHints();
    XClassHint* classHint = XAllocClassHint();
    if (wmHints != nullptr) {
        wmHints->flags = InputHint | StateHint;
        wmHints->input = True;
        wmHints->initial_state = NormalState;
    }
    if (classHint != nullptr) {
        classHint->res_name = x.className.data();
        classHint->res_class = x.className.data();
    }
    // Set one by one rather than through XSetWMProperties, which loads
    // Xlib's locale tables (milliseconds before the first picture) to
    // tell a locale nothing here reads.
    if (wmHints != nullptr)
        XSetWMHints(display, native.xwindow, wmHints);
    if (classHint != nullptr)
        XSetClassHint(display, native.xwindow, classHint);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        XChangeProperty(display, native.xwindow, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(host), int(std::strlen(host)));
    if (wmHints != nullptr)
        XFree(wmHints);
    if (classHint != nullptr)
        XFree(classHint);

    Atom protocols[] = {x.atoms[WM_DELETE_WINDOW_ATOM], x.atoms[NET_WM_PING]};
    XSetWMProtocols(display, native.xwindow, protocols, 2);
    const long pid = long(getpid());
    XChangeProperty(display, native.xwindow, x.atoms[NET_WM_PID], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(display, native.xwindow, x.atoms[NET_WM_WINDOW_TYPE], XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&x.atoms[NET_WM_WINDOW_TYPE_NORMAL]), 1);
    // Motif's hints: the decorations field alone, all of them or none.
    const long motif[5] = {2, 0, native.decorated ? 1 : 0, 0, 0};
    XChangeProperty(display, native.xwindow, x.atoms[MOTIF_WM_HINTS], x.atoms[MOTIF_WM_HINTS], 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
    if ((flags & FCF_TASKLIST) == 0) {
        const Atom skip[] = {x.atoms[NET_WM_STATE_SKIP_TASKBAR], x.atoms[NET_WM_STATE_SKIP_PAGER]};
        XChangeProperty(display, native.xwindow, x.atoms[NET_WM_STATE], XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(skip), 2);
    }
    native.title = native.decorated ? DesktopWindowTitle(frame) : std::string();
    SetTitle(x, native.xwindow, native.title);
    if ((flags & FCF_ICON) != 0)
        SetIcon(x, frame, native.xwindow);
    PlaceWindow(x, native);
}

void DestroyWindow(Connection& x, NativeWindow& native)
{
    if (native.gc != nullptr)
        XFreeGC(x.display, native.gc);
    native.gc = nullptr;
    if (native.xwindow != 0)
        XDestroyWindow(x.display, native.xwindow);
    native.xwindow = 0;
}

void PlaceWindow(Connection& x, const NativeWindow& native)
{
    XSizeHints* hints = XAllocSizeHints();
    if (hints != nullptr) {
        long supplied = 0;
        XGetWMNormalHints(x.display, native.xwindow, hints, &supplied);
        hints->flags |= USPosition | USSize | PMinSize | PMaxSize | PWinGravity;
        hints->x = native.x;
        hints->y = native.y;
        hints->width = hints->min_width = hints->max_width = native.cx;
        hints->height = hints->min_height = hints->max_height = native.cy;
        hints->win_gravity = StaticGravity;
        XSetWMNormalHints(x.display, native.xwindow, hints);
        XFree(hints);
    }
    XMoveResizeWindow(x.display, native.xwindow, native.x, native.y, unsigned(native.cx), unsigned(native.cy));
}

void SetTitle(Connection& x, ::Window window, const std::string& title)
{
    const bool ascii = std::all_of(title.begin(), title.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
        XChangeProperty(x.display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    } else {
        char* text = const_cast<char*>(title.c_str());
        XTextProperty property{};
        if (Xutf8TextListToTextProperty(x.display, &text, 1, XStdICCTextStyle, &property) >= Success) {
            XSetWMName(x.display, window, &property);
            XFree(property.value);
        }
    }
    XChangeProperty(x.display, window, x.atoms[NET_WM_NAME], x.atoms[UTF8_STRING_ATOM], 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
}

void Raise(Connection& x, const NativeWindow& native)
{
    XRaiseWindow(x.display, native.xwindow);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = native.xwindow;
    event.xclient.message_type = x.atoms[NET_ACTIVE_WINDOW];
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.display, x.root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
    XFlush(x.display);
}

void Withdraw(Connection& x, const NativeWindow& native)
{
    XWithdrawWindow(x.display, native.xwindow, DefaultScreen(x.display));
}

void Map(Connection& x, const NativeWindow& native) { XMapRaised(x.display, native.xwindow); }

void ReadFrameExtents(Connection& x, NativeWindow& native)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.display, native.xwindow, x.atoms[NET_FRAME_EXTENTS], 0, 4, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) != Success)
        return;
    if (type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr)
        native.frameTop = LONG(reinterpret_cast<const long*>(data)[2]);
    if (data != nullptr)
        XFree(data);
}

}  // namespace x11
