// The Xlib desktop backend. The platform keeps the window tree and every
// window's pels; this backend mirrors each top-level frame of the window
// thread as an X window and shows what changed in the frame's content since
// it was last shown, mostly on the window thread, inside WaitEvents. Another
// thread's blit (the decoder's) into a frame that two requests carry is
// shown by that thread at once, so that steady playback of such an
// animation wakes no other thread; otherwise it marks the frame dirty and
// wakes the window thread
// through an eventfd that it polls beside the X connection. Every use of
// Xlib and of what the presents keep is under one lock of the backend's.
//
// The pels go from the windows' stores to the X server as images, small ones
// in the requests, larger ones through shared memory on a local server; long runs of one colour that blits left
// unwritten in the stores go as fills. A window is made at its final place and
// size and mapped without waiting for the window manager; what it tells
// later (the frame it put around the window, a size of its own) comes as
// events.
#include "platform/x11/x11_backend.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/desktop.h"
#include "platform/x11/x11_stores.h"
#include "platform/mirror/native_frames.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcbext.h>

namespace {

// Rows go to the X server in images of at most this many pels.
constexpr std::size_t BAND_PELS = 32768;
// An image of at most this many pels goes in the request itself, even where
// a shared segment could carry it: the server reads it with the request, so
// the band is free again at once, with no round trip to wait for its read.
// Small animations then cost one write a frame.
constexpr std::size_t SOCKET_IMAGE_PELS = 8192;
// A PutImage request of the core protocol: its opcode, and its fields in
// words before the pels. (Xproto.h, which has them, clashes with pm.h.)
constexpr std::uint8_t PUT_IMAGE_OPCODE = 72;
constexpr std::size_t PUT_IMAGE_HEAD_WORDS = 6;
// One request carries at most this many pels (its length in words has 16
// bits), fewer where the server takes shorter requests. A change of a
// frame that fits DIRECT_REQUESTS requests of its rows is shown by the
// thread that made it, the requests in one write; larger ones go through
// shared memory, which copies nothing, on the window thread.
constexpr std::size_t REQUEST_PELS = 65535 - PUT_IMAGE_HEAD_WORDS;
constexpr std::size_t DIRECT_REQUESTS = 2;
constexpr std::size_t DIRECT_PELS = DIRECT_REQUESTS * REQUEST_PELS;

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

struct NativeWindow : platform::FrameMirror::Mirrored {
    ::Window xwindow = 0;
    GC gc = nullptr;
    bool decorated = false;  // with the window manager's title bar
    // The size the X server last told, and the size the window manager
    // gave the window, when it said (0: as asked).
    int toldCx = 0, toldCy = 0;
    int givenCx = 0, givenCy = 0;
    // The height of the window manager's frame above the content, once it
    // tells it (0 until then).
    LONG frameTop = 0;
};

struct Bounds {
    int x, y, cx, cy;  // top-left origin
};

// Xlib's own handlers end the process with status 1 on a protocol error
// (another client destroyed our window, a wake-up raced a destroy) or when
// the display goes away. The viewer ends with status 0 in every case: a
// protocol error costs at most one request, and a lost display ends it.
// Counted, so that a request whose failure matters (attaching shared
// memory) can tell it failed.
std::atomic<unsigned> XErrors{0};
int IgnoreXError(Display*, XErrorEvent*)
{
    XErrors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int EndOnLostDisplay(Display*) { std::_Exit(0); }

// The platform's screen is the first monitor, as SDL counts them: the
// primary one, else the first; the whole screen without RandR's monitors.
Bounds FirstMonitor(Display* x)
{
    const int screen = DefaultScreen(x);
    Bounds bounds{0, 0, DisplayWidth(x, screen), DisplayHeight(x, screen)};
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(x, RootWindow(x, screen), True, &count)) {
        int pick = -1;
        for (int i = 0; i < count; i++)
            if (monitors[i].primary != 0 && pick < 0)
                pick = i;
        if (pick < 0 && count > 0)
            pick = 0;
        if (pick >= 0 && monitors[pick].width > 0 && monitors[pick].height > 0)
            bounds = Bounds{monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
        XRRFreeMonitors(monitors);
    }
    if (bounds.cx <= 0 || bounds.cy <= 0)
        bounds = Bounds{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
    return bounds;
}

// Whether X11 is the display to use, and if so its connection (nullptr,
// and error, when it cannot be opened).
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

// A visual whose pels are the stores' 0x00RRGGBB words as they are, one
// 32-bit word each, so that rows go to the X server unconverted: the
// default one when it is such, else the usual 24-bit true colour one.
bool TakesWords(Display* x, Visual* v, int depth)
{
    if (v == nullptr || v->c_class != TrueColor || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
        v->blue_mask != 0xFF || (depth != 24 && depth != 32))
        return false;
    XImage* probe = XCreateImage(x, v, unsigned(depth), ZPixmap, 0, nullptr, 1, 1, 32, 4);
    const bool words = probe != nullptr && probe->bits_per_pixel == 32;
    if (probe != nullptr)
        XDestroyImage(probe);
    return words;
}

bool FindX11(Display* x, Visual*& visual, int& depth)
{
    const int screen = DefaultScreen(x);
    visual = DefaultVisual(x, screen);
    depth = DefaultDepth(x, screen);
    if (TakesWords(x, visual, depth))
        return true;
    XVisualInfo info{};
    if (XMatchVisualInfo(x, screen, 24, TrueColor, &info) != 0 && TakesWords(x, info.visual, info.depth)) {
        visual = info.visual;
        depth = info.depth;
        return true;
    }
    return false;
}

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

class X11Backend final : public platform::NativeFrames<NativeWindow> {
public:
    X11Backend(Display* display, Visual* visual, int depth, int wakeFd)
        : wakeFd_(wakeFd), display_(display), visual_(visual), depth_(depth)
    {
        const int screen = DefaultScreen(display_);
        root_ = RootWindow(display_, screen);
        ReadScreenSize();
        XInternAtoms(display_, const_cast<char**>(ATOM_NAMES), ATOM_COUNT, False, atoms_);
        if (visual_ != DefaultVisual(display_, screen))
            colormap_ = XCreateColormap(display_, root_, visual_, AllocNone);
        int error = 0;
        if (XRRQueryExtension(display_, &rrEvents_, &error) != False)
            XRRSelectInput(display_, root_, RRScreenChangeNotifyMask);
        else
            rrEvents_ = -1;
        className_ = ProgramName();
        rawImages_ = ImageByteOrder(display_) == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
        const long longest = std::min<long>(XMaxRequestSize(display_), 65535);
        requestPels_ = longest > long(PUT_IMAGE_HEAD_WORDS) ? std::size_t(longest) - PUT_IMAGE_HEAD_WORDS : 0;
        SetVideo(true);
    }
    ~X11Backend() override
    {
        Close();
        if (colormap_ != 0)
            XFreeColormap(display_, colormap_);
        XCloseDisplay(display_);
        close(wakeFd_);
    }

    // The display stays open from the backend's creation to its end.
    bool Open() override
    {
        std::lock_guard<std::recursive_mutex> x(xMutex_);
        SetVideo(true);
        // Flat runs go to the server as fills, not as pels to read.
        platform::SetStoreFills(true);
        // On a local server, large window stores lie in memory it shares,
        // and it reads their rows where they are.
        if (LocalDisplay() && XShmQueryExtension(display_) != False) {
            platform::SetStoreMemory(&x11stores::Take, &x11stores::Give);
            sharedStores_ = true;
        }
        return true;
    }

    void Close() override
    {
        std::lock_guard<std::recursive_mutex> x(xMutex_);
        for (auto& [frame, native] : windows_)
            DestroyNative(native);
        windows_.clear();
        SetVideo(false);
        platform::SetStoreFills(false);
        DetachShm();
        if (socketImage_ != nullptr) {
            XDestroyImage(socketImage_);  // its data is never its own
            socketImage_ = nullptr;
        }
        if (sharedStores_) {
            platform::SetStoreMemory(nullptr, nullptr);
            x11stores::DetachAll(display_);
            sharedStores_ = false;
        }
        XFlush(display_);
    }

    void FrameCreated(HWND frame) override
    {
        if (!OnWindowThread())
            return;
        std::lock_guard<std::recursive_mutex> x(xMutex_);
        if (windows_.count(frame) == 0)
            CreateNative(frame);
    }

    void FrameDestroyed(HWND frame) override
    {
        std::lock_guard<std::recursive_mutex> x(xMutex_);
        NativeFrames::FrameDestroyed(frame);
    }

    void FrameChanged(HWND frame) override
    {
        std::lock_guard<std::recursive_mutex> x(xMutex_);
        NativeFrames::FrameChanged(frame);
    }

    void FramePelsChanged(HWND frame) override
    {
        if (OnWindowThread() || platform::PlatformLockHeldHere() || !PresentHere(frame))
            FrameMirror::FramePelsChanged(frame);
    }

    bool WaitEvents() override
    {
        std::unique_lock<std::recursive_mutex> x(xMutex_);
        // With no window there is nothing of the X server's to wait for, so
        // the platform waits instead.
        if (!StartWait())
            return false;
        // Once no event is left, the socket is read again only when poll
        // says it holds something, and the wake counter only when poll says
        // it was counted up.
        // A flush reads the socket as well: events it took in are handled
        // now, not left in the queue while poll sleeps on an empty socket.
        // Right after a flush of ours with no request since, Xlib has read
        // all there was and nothing can have read on (no reply was waited
        // for): what it queued is all, and poll tells the rest.
        const bool flushedLast = XNextRequest(display_) == flushedBefore_;
        if (!HandleEvents(flushedLast ? QueuedAlready : QueuedAfterReading) &&
            !(FlushPending() && HandleEvents(QueuedAlready)) && !PrepareDueStore()) {
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // Asleep, the window thread leaves Xlib to a thread that shows
            // its own blit; that one wakes it for events its flush read in.
            x.unlock();
            while (poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            x.lock();
            if (fds[0].revents != 0)
                HandleEvents();
            if (fds[1].revents != 0) {
                // One read takes the whole count and clears it.
                std::uint64_t wakes = 0;
                [[maybe_unused]] const ssize_t got = read(wakeFd_, &wakes, sizeof wakes);
            }
        }
        LearnTitleBar();
        PresentDirty();
        return true;
    }

    void Wake() override
    {
        const std::uint64_t one = 1;
        // A full counter wakes the poll as well; nothing to do then.
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }

private:
    // The window is made where and as large as the frame's content, with
    // what the window manager reads before it manages it: size hints, title,
    // class, icon, decorations and taskbar entry, and the close protocol.
    void CreateNative(HWND frame)
    {
        const ULONG flags = DesktopFrameFlags(frame);
        const Content c = ContentOf(frame);
        NativeWindow native;
        native.decorated = (flags & FCF_TITLEBAR) != 0;
        native.x = c.x;
        native.y = c.y;
        native.cx = c.cx;
        native.cy = c.cy;
        native.toldCx = c.cx;
        native.toldCy = c.cy;
        XSetWindowAttributes attributes{};
        // No background: what the window showed stays until its pels come,
        // rather than a flash of some colour.
        attributes.background_pixmap = None;
        attributes.border_pixel = 0;
        attributes.colormap = colormap_ != 0 ? colormap_ : DefaultColormap(display_, DefaultScreen(display_));
        attributes.event_mask = ExposureMask | StructureNotifyMask | PropertyChangeMask;
        native.xwindow = XCreateWindow(display_, root_, c.x, c.y, unsigned(c.cx), unsigned(c.cy), 0, depth_,
                                       InputOutput, visual_, CWBackPixmap | CWBorderPixel | CWColormap | CWEventMask,
                                       &attributes);
        if (native.xwindow == 0)
            return;
        native.gc = XCreateGC(display_, native.xwindow, 0, nullptr);

        XWMHints* wmHints = XAllocWMHints();
        XClassHint* classHint = XAllocClassHint();
        if (wmHints != nullptr) {
            wmHints->flags = InputHint | StateHint;
            wmHints->input = True;
            wmHints->initial_state = NormalState;
        }
        if (classHint != nullptr) {
            classHint->res_name = className_.data();
            classHint->res_class = className_.data();
        }
        // Set one by one rather than through XSetWMProperties, which loads
        // Xlib's locale tables (milliseconds before the first picture) to
        // tell a locale nothing here reads.
        if (wmHints != nullptr)
            XSetWMHints(display_, native.xwindow, wmHints);
        if (classHint != nullptr)
            XSetClassHint(display_, native.xwindow, classHint);
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
            XChangeProperty(display_, native.xwindow, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(host), int(std::strlen(host)));
        if (wmHints != nullptr)
            XFree(wmHints);
        if (classHint != nullptr)
            XFree(classHint);

        Atom protocols[] = {atoms_[WM_DELETE_WINDOW_ATOM], atoms_[NET_WM_PING]};
        XSetWMProtocols(display_, native.xwindow, protocols, 2);
        const long pid = long(getpid());
        XChangeProperty(display_, native.xwindow, atoms_[NET_WM_PID], XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XChangeProperty(display_, native.xwindow, atoms_[NET_WM_WINDOW_TYPE], XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&atoms_[NET_WM_WINDOW_TYPE_NORMAL]), 1);
        // Motif's hints: the decorations field alone, all of them or none.
        const long motif[5] = {2, 0, native.decorated ? 1 : 0, 0, 0};
        XChangeProperty(display_, native.xwindow, atoms_[MOTIF_WM_HINTS], atoms_[MOTIF_WM_HINTS], 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
        if ((flags & FCF_TASKLIST) == 0) {
            const Atom skip[] = {atoms_[NET_WM_STATE_SKIP_TASKBAR], atoms_[NET_WM_STATE_SKIP_PAGER]};
            XChangeProperty(display_, native.xwindow, atoms_[NET_WM_STATE], XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(skip), 2);
        }
        native.title = native.decorated ? DesktopWindowTitle(frame) : std::string();
        SetTitle(native.xwindow, native.title);
        if ((flags & FCF_ICON) != 0)
            SetIcon(frame, native.xwindow);
        PlaceX11(native);
        native.placed = true;
        PrepareStore(native);
        Sync(frame, windows_[frame] = native);
    }

    void DestroyNative(NativeWindow& native) override
    {
        if (native.gc != nullptr)
            XFreeGC(display_, native.gc);
        native.gc = nullptr;
        if (native.xwindow != 0)
            XDestroyWindow(display_, native.xwindow);
        native.xwindow = 0;
    }

    // Where and how large the window's content is, told to the window
    // manager as the content's own place (static gravity): it puts its
    // decorations around it, and the content lands where it was asked
    // whatever their size. Fixed size, as the frame cannot be resized.
    void PlaceX11(const NativeWindow& native)
    {
        XSizeHints* hints = XAllocSizeHints();
        if (hints != nullptr) {
            long supplied = 0;
            XGetWMNormalHints(display_, native.xwindow, hints, &supplied);
            hints->flags |= USPosition | USSize | PMinSize | PMaxSize | PWinGravity;
            hints->x = native.x;
            hints->y = native.y;
            hints->width = hints->min_width = hints->max_width = native.cx;
            hints->height = hints->min_height = hints->max_height = native.cy;
            hints->win_gravity = StaticGravity;
            XSetWMNormalHints(display_, native.xwindow, hints);
            XFree(hints);
        }
        XMoveResizeWindow(display_, native.xwindow, native.x, native.y, unsigned(native.cx), unsigned(native.cy));
    }

    // Both names: WM_NAME for older window managers (plain text as it is,
    // else compound text, whose conversion loads Xlib's locale tables),
    // _NET_WM_NAME in UTF-8.
    void SetTitle(::Window window, const std::string& title)
    {
        const bool ascii = std::all_of(title.begin(), title.end(), [](char c) { return (c & 0x80) == 0; });
        if (ascii) {
            XChangeProperty(display_, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        } else {
            char* text = const_cast<char*>(title.c_str());
            XTextProperty property{};
            if (Xutf8TextListToTextProperty(display_, &text, 1, XStdICCTextStyle, &property) >= Success) {
                XSetWMName(display_, window, &property);
                XFree(property.value);
            }
        }
        XChangeProperty(display_, window, atoms_[NET_WM_NAME], atoms_[UTF8_STRING_ATOM], 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    }

    // _NET_WM_ICON: width, height, then one ARGB word per pel, each in a
    // long as Xlib hands 32-bit properties.
    void SetIcon(HWND frame, ::Window window)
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
        XChangeProperty(display_, window, atoms_[NET_WM_ICON], XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(words.data()), int(words.size()));
    }

    void ReadScreenSize()
    {
        const Bounds bounds = FirstMonitor(display_);
        SetScreen(bounds.x, bounds.y, bounds.cx, bounds.cy);
    }

    // Brings the native window to the frame's state: title, size, position,
    // visibility and whether it is the top frame; it is mapped by ShowDue.
    void Sync(HWND frame, NativeWindow& native) override
    {
        if (native.xwindow == 0)
            return;
        const Follow f = FollowFrame(frame, native);
        if (f.retitle)
            SetTitle(native.xwindow, native.title);
        if (f.resized || f.moved)
            PlaceX11(native);
        if (f.resized)
            PrepareStore(native);
        if (f.hide)
            XWithdrawWindow(display_, native.xwindow, DefaultScreen(display_));
        if (f.raise)
            Raise(native);
    }

    // On top, and active as the window manager sees it (it may keep a
    // window from raising itself otherwise).
    void Raise(const NativeWindow& native)
    {
        XRaiseWindow(display_, native.xwindow);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = native.xwindow;
        event.xclient.message_type = atoms_[NET_ACTIVE_WINDOW];
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // from an application
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, root_, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
        XFlush(display_);
    }

    // Maps the frames that became visible, at the place and size they have
    // now, without waiting for the window manager to map them: the content
    // is drawn when the window is exposed.
    void ShowDue() override
    {
        bool mapped = false;
        for (auto& [frame, native] : windows_) {
            if (!native.showDue)
                continue;
            native.showDue = false;
            native.shown = true;
            XMapRaised(display_, native.xwindow);
            mapped = true;
            MarkDirty(frame, true);
        }
        if (mapped)
            XFlush(display_);
    }

    // The window manager tells the height of its title bar in the frame
    // extents of a decorated window, which come after the window is mapped.
    void LearnTitleBar()
    {
        if (!TitleBarUnknown())
            return;
        for (auto& [frame, native] : windows_) {
            if (!native.shown || !native.decorated || native.frameTop <= 0)
                continue;
            std::vector<HWND> frames;
            for (const auto& entry : windows_)
                frames.push_back(entry.first);
            FrameMirror::LearnTitleBar(native.frameTop, frames);
            return;
        }
    }

    NativeWindow* FindNative(::Window window, HWND& frame)
    {
        for (auto& [h, native] : windows_)
            if (native.xwindow == window) {
                frame = h;
                return &native;
            }
        return nullptr;
    }

    // Flushes what requests wait in the buffer; false when none did. After
    // a reply every request before it has gone out, so a present that ended
    // with a round trip, and a wait with nothing new to say, cost no flush
    // (each one reads the socket twice more).
    bool FlushPending()
    {
        const unsigned long next = XNextRequest(display_);
        if (next - 1 == XLastKnownRequestProcessed(display_) || next == flushedBefore_)
            return false;
        XFlush(display_);
        flushedBefore_ = next;
        return true;
    }

    // Handles every event the X server has sent; false when there was none.
    // Each look reads the socket and takes what xcb holds already (a reply's
    // wait, also inside a handler, reads the events that came before it);
    // unlike XPending it does not flush first. QueuedAlready: only what Xlib
    // has queued, without reading the socket.
    bool HandleEvents(int mode = QueuedAfterReading)
    {
        bool handled = false;
        while (XEventsQueued(display_, mode) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            Handle(event);
            handled = true;
        }
        return handled;
    }

    void Handle(XEvent& event)
    {
        if (rrEvents_ >= 0 && event.type == rrEvents_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            ReadScreenSize();
            return;
        }
        HWND frame = NULLHANDLE;
        NativeWindow* native = FindNative(event.xany.window, frame);
        if (native == nullptr)
            return;
        switch (event.type) {
        case ConfigureNotify:
            if (event.xconfigure.width == native->toldCx && event.xconfigure.height == native->toldCy)
                break;
            native->toldCx = native->givenCx = event.xconfigure.width;
            native->toldCy = native->givenCy = event.xconfigure.height;
            Exposed(frame);
            break;
        case Expose:
            // The last of a series covers them all.
            if (event.xexpose.count == 0)
                Exposed(frame);
            break;
        case PropertyNotify:
            if (event.xproperty.atom == atoms_[NET_FRAME_EXTENTS] && event.xproperty.state == PropertyNewValue)
                ReadFrameExtents(*native);
            break;
        case ClientMessage:
            if (event.xclient.message_type != atoms_[WM_PROTOCOLS_ATOM] || event.xclient.format != 32)
                break;
            if (Atom(event.xclient.data.l[0]) == atoms_[WM_DELETE_WINDOW_ATOM]) {
                DesktopPressClose(frame);
            } else if (Atom(event.xclient.data.l[0]) == atoms_[NET_WM_PING]) {
                // Alive: the ping goes back to the root window.
                event.xclient.window = root_;
                XSendEvent(display_, root_, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
            }
            break;
        default:
            break;
        }
    }

    // The platform's pels are still good: show them now, and let the
    // program repaint as after any exposure.
    void Exposed(HWND frame)
    {
        MarkDirty(frame, true);
        const HWND client = DesktopFrameClient(frame);
        WinInvalidateRect(client != NULLHANDLE ? client : frame, nullptr, TRUE);
    }

    // Left, right, top and bottom of the window manager's frame.
    void ReadFrameExtents(NativeWindow& native)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, native.xwindow, atoms_[NET_FRAME_EXTENTS], 0, 4, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) != Success)
            return;
        if (type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr)
            native.frameTop = LONG(reinterpret_cast<const long*>(data)[2]);
        if (data != nullptr)
            XFree(data);
    }

    // The native window that shows frame, when it is shown, and the size
    // that its content has there.
    NativeWindow* Shown(HWND frame, int& cx, int& cy)
    {
        auto it = windows_.find(frame);
        if (it == windows_.end() || !it->second.shown || it->second.gc == nullptr)
            return nullptr;
        NativeWindow& n = it->second;
        cx = n.givenCx > 0 ? n.givenCx : n.cx;
        cy = n.givenCy > 0 ? n.givenCy : n.cy;
        return &n;
    }

    // What changed in a shown frame that the direct requests can carry,
    // shown by the calling thread: false for a change the window thread
    // must show.
    // The rows are copied out under the platform's lock, straight into the
    // request, and sent under the backend's lock, never one lock taken
    // inside the other, since the window thread takes the platform's
    // inside the backend's.
    bool PresentHere(HWND frame)
    {
        std::lock_guard<std::mutex> hold(directMutex_);
        ::Window xwindow = 0;
        int cx = 0, cy = 0;
        {
            // Busy (the window thread presents, or handles events): it
            // takes this change too, and the decoding never waits for it.
            std::unique_lock<std::recursive_mutex> x(xMutex_, std::try_to_lock);
            if (!x.owns_lock())
                return false;
            const NativeWindow* n = Shown(frame, cx, cy);
            if (n == nullptr)
                return false;
            xwindow = n->xwindow;
        }
        // Made at the first such present, kept for the others.
        if (request_.empty())
            request_.resize(DIRECT_REQUESTS * PUT_IMAGE_HEAD_WORDS + DIRECT_PELS);
        Gathered rows{this};
        RECTL area{0, 0, 0, 0};
        if (!platform::TakeFrameChanges(frame, false, cx, cy, &GatherRowX11, &rows, area, nullptr, nullptr,
                                        &FitsX11))
            return area.xLeft == area.xRight;  // a change too large stays for the window thread
        std::lock_guard<std::recursive_mutex> x(xMutex_);
        int nowCx = 0, nowCy = 0;
        const NativeWindow* n = Shown(frame, nowCx, nowCy);
        // A window made since is shown whole by the window thread.
        if (n == nullptr || n->xwindow != xwindow)
            return true;
        if (!rows.regular) {
            MarkDirty(frame, true);
            Wake();
            return true;
        }
        if (WriteImageRequests(*n, rows))
            return true;
        for (LONG first = 0; first < rows.rows; first += rows.perRequest)
            PutSocketImage(*n, request_.data() + rows.Start(first), rows.x, rows.y + first, rows.cx,
                           std::min(rows.perRequest, rows.rows - first));
        FlushPending();
        // The flush read what the server had sent, which the window
        // thread's poll no longer sees on the socket.
        if (XQLength(display_) > 0)
            Wake();
        return true;
    }

    // Whether rows of cx pels, cy of them, fit DIRECT_REQUESTS requests.
    bool FitsRequests(LONG cx, LONG cy) const
    {
        if (cx <= 0 || cy <= 0 || std::size_t(cx) > requestPels_)
            return false;
        const std::size_t perRequest = requestPels_ / std::size_t(cx);
        return (std::size_t(cy) + perRequest - 1) / perRequest <= DIRECT_REQUESTS;
    }

    // Rows as TakeFrameChanges gives them without fills: one span, row
    // after row downwards, gathered where PutImage requests of perRequest
    // rows each have their pels, each request's fields before its rows.
    // Rows that break the pattern (none should) leave the frame to be
    // shown whole by the window thread.
    struct Gathered {
        X11Backend* self;
        LONG x = 0, y = 0, cx = 0, rows = 0, perRequest = 1;
        bool regular = true;
        // The word where row r's pels start, and its request's fields.
        std::size_t Start(LONG r) const
        {
            return std::size_t(r / perRequest + 1) * PUT_IMAGE_HEAD_WORDS + std::size_t(r) * std::size_t(cx);
        }
        std::size_t Head(LONG r) const { return Start(r) - PUT_IMAGE_HEAD_WORDS; }
    };
    static bool FitsX11(void* context, LONG cx, LONG cy)
    {
        return static_cast<Gathered*>(context)->self->FitsRequests(cx, cy);
    }
    static void GatherRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels)
    {
        Gathered& g = *static_cast<Gathered*>(context);
        if (g.rows == 0) {
            g.x = x;
            g.y = y;
            g.cx = cx;
            g.perRequest = std::max<LONG>(1, LONG(g.self->requestPels_ / std::size_t(std::max<LONG>(cx, 1))));
        } else if (x != g.x || cx != g.cx || y != g.y + g.rows) {
            g.regular = false;
        }
        // (The change fits the requests, so this guards only the buffer.)
        if (!g.regular || g.Start(g.rows) + std::size_t(cx) > g.self->request_.size())
            return void(g.regular = false);
        std::copy_n(pels, std::size_t(cx), g.self->request_.data() + g.Start(g.rows));
        g.rows++;
    }

    // The rows gathered as PutImage requests that this thread writes to the
    // server's socket itself, taken from xcb for the purpose: one write,
    // where Xlib's flush polls before it and reads the socket twice after
    // it. Nothing is read, so events stay on the socket for the window
    // thread's poll. False where the requests cannot go so (the server
    // wants other byte orders, or the socket is lost).
    bool WriteImageRequests(const NativeWindow& n, const Gathered& rows)
    {
        if (!rawImages_)
            return false;
        // Fields in the client's byte order (native, as Xlib set up the
        // connection); pels in the server's image byte order, which must
        // then be the same.
        const std::uint32_t drawable = std::uint32_t(n.xwindow), gc = std::uint32_t(XGContextFromGC(n.gc));
        std::uint64_t requests = 0;
        for (LONG first = 0; first < rows.rows; first += rows.perRequest, requests++) {
            const LONG count = std::min(rows.perRequest, rows.rows - first);
            std::uint8_t* head = reinterpret_cast<std::uint8_t*>(request_.data() + rows.Head(first));
            head[0] = PUT_IMAGE_OPCODE;
            head[1] = ZPixmap;
            const std::uint16_t length =
                std::uint16_t(PUT_IMAGE_HEAD_WORDS + std::size_t(rows.cx) * std::size_t(count));
            std::memcpy(head + 2, &length, 2);
            std::memcpy(head + 4, &drawable, 4);
            std::memcpy(head + 8, &gc, 4);
            const std::uint16_t size[2] = {std::uint16_t(rows.cx), std::uint16_t(count)};
            const std::int16_t at[2] = {std::int16_t(rows.x), std::int16_t(rows.y + first)};
            std::memcpy(head + 12, size, 4);
            std::memcpy(head + 16, at, 4);
            head[20] = 0;  // left pad
            head[21] = std::uint8_t(depth_);
            head[22] = head[23] = 0;
        }
        // Its GC as Xlib last changed it; what Xlib holds goes out first.
        XFlushGC(display_, n.gc);
        xcb_connection_t* c = XGetXCBConnection(display_);
        std::uint64_t sent = 0;
        if (!xcb_take_socket(c, &KeepNothing, this, 0, &sent)) {
            rawImages_ = false;
            return false;
        }
        const char* bytes = reinterpret_cast<const char*>(request_.data());
        std::size_t left = (rows.Start(rows.rows - 1) + std::size_t(rows.cx)) * 4;
        const int fd = xcb_get_file_descriptor(c);
        while (left > 0) {
            // A server gone must not end the program by a signal: Xlib's
            // next call finds the display lost and ends it as always.
            const ssize_t wrote = send(fd, bytes, left, MSG_NOSIGNAL);
            if (wrote > 0) {
                bytes += wrote;
                left -= std::size_t(wrote);
            } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd out{fd, POLLOUT, 0};
                poll(&out, 1, -1);
            } else {
                break;  // the connection is gone: Xlib's next call says so
            }
        }
        // The requests are counted, so that the sequence numbers that the
        // replies and errors carry stay right for Xlib.
        xcb_writev(c, nullptr, 0, requests);
        return true;
    }
    // xcb takes the socket back: every write of ours is whole by then.
    static void KeepNothing(void*) {}

    void PresentDirty() override
    {
        bool put = false;
        for (auto& [frame, all] : TakeDirty()) {
            int cx = 0, cy = 0;
            if (NativeWindow* native = Shown(frame, cx, cy)) {
                PresentX11(frame, *native, all, cx, cy);
                put = true;
            }
        }
        if (put)
            FlushPending();
    }

    // Rows for the X server, gathered into bands of whole rows of one span.
    struct Band {
        X11Backend* self;
        NativeWindow* native;
        LONG x = 0, y = 0, cx = 0, rows = 0;
        // Rows straight from a shared store: the first, the words from one
        // row to the next (known from the second row on), the segment.
        bool direct = false;
        const ULONG* first = nullptr;
        std::ptrdiff_t stride = 0;
        XShmSegmentInfo segment{};
        std::size_t segmentBytes = 0;
        bool putDirect = false;  // some were put: wait for the server to read them
        // Fills of runs, each grown downwards while the rows below give the
        // same run: a picture's flat block is one request, not one a row.
        struct Fill {
            LONG x, y, cx, rows;
            ULONG pel;
        };
        static constexpr int OPEN_FILLS = 8;
        Fill fills[OPEN_FILLS] = {};
        int fillCount = 0;
    };

    // The store that will show the content is most likely its size: its
    // segment is made ahead of the first blit, rather than in it, once the
    // window thread would sleep. Making it (its pages, the server's attach)
    // takes milliseconds that the program's start does not wait for then.
    void PrepareStore(const NativeWindow& native)
    {
        const std::size_t bytes = std::size_t(native.cx) * std::size_t(native.cy) * sizeof(ULONG);
        if (sharedStores_ && bytes >= platform::SHARED_STORE_BYTES) {
            storeDue_ = bytes;
            storeDueTakes_ = x11stores::Taken();
        }
    }

    // Makes the segment PrepareStore asked for; false when none was due. A
    // store taken since went without it, and needs no spare any more.
    bool PrepareDueStore()
    {
        if (storeDue_ == 0)
            return false;
        const std::size_t bytes = storeDue_;
        storeDue_ = 0;
        if (sharedStores_ && x11stores::Taken() == storeDueTakes_)
            x11stores::Prepare(display_, XErrors, bytes);
        return true;
    }

    // Shared memory is no use to a server on another machine.
    static bool LocalDisplay()
    {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && (display[0] == ':' || std::strncmp(display, "unix:", 5) == 0);
    }

    // On a local X server the band lies in shared memory (MIT-SHM): the
    // server reads the pels where they are instead of through the socket.
    // One segment of BAND_PELS, attached at the first present; the band is
    // written again only after the server has read it.
    void AttachShm()
    {
        shmTried_ = true;
        if (!LocalDisplay())
            return;
        if (XShmQueryExtension(display_) == False)
            return;
        const int id = shmget(IPC_PRIVATE, BAND_PELS * sizeof(ULONG), IPC_CREAT | 0600);
        if (id < 0)
            return;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return;
        }
        shm_.shmid = id;
        shm_.shmaddr = static_cast<char*>(at);
        shm_.readOnly = True;
        const unsigned errors = XErrors.load(std::memory_order_relaxed);
        const bool attached = XShmAttach(display_, &shm_) != False;
        XSync(display_, False);
        // Gone once both sides have let go of it, also if the process ends
        // without detaching.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached || XErrors.load(std::memory_order_relaxed) != errors) {
            shmdt(shm_.shmaddr);
            shm_ = XShmSegmentInfo{};
            return;
        }
        shmPels_ = reinterpret_cast<ULONG*>(shm_.shmaddr);
    }

    void DetachShm()
    {
        if (shmPels_ == nullptr)
            return;
        XShmDetach(display_, &shm_);
        XSync(display_, False);
        shmdt(shm_.shmaddr);
        shm_ = XShmSegmentInfo{};
        shmPels_ = nullptr;
        shmBusy_ = false;
    }

    // Where the next band is gathered, and how many pels it holds.
    ULONG* BandPels() { return shmPels_ != nullptr ? shmPels_ : band_.data(); }
    std::size_t BandSize() const { return shmPels_ != nullptr ? BAND_PELS : band_.size(); }

    // Before the band is written again: the server must have read it.
    void AwaitBand()
    {
        if (shmBusy_) {
            XSync(display_, False);
            shmBusy_ = false;
        }
    }

    // Rows straight from the store's segment: the image spans whole store
    // rows from the first one given, as far as the segment reaches.
    void PutDirect(Band& band)
    {
        NativeWindow& n = *band.native;
        const char* end = band.segment.shmaddr + band.segmentBytes;
        LONG rows = band.rows;
        const std::ptrdiff_t stride = band.rows > 1 ? band.stride : band.cx;
        const char* first = reinterpret_cast<const char*>(band.first);
        // The last row's own words end inside the segment; its whole stride
        // may not, and the server wants all of it there.
        if (first + std::size_t(rows) * std::size_t(stride) * sizeof(ULONG) > end)
            rows--;
        if (rows > 0)
            PutSegmentImage(n, band, band.first, stride, band.y, rows);
        if (rows < band.rows)
            PutSegmentImage(n, band, band.first + std::ptrdiff_t(rows) * band.stride, band.cx, band.y + rows, 1);
        band.putDirect = true;
        band.direct = false;
        band.rows = 0;
    }

    void PutSegmentImage(NativeWindow& n, Band& band, const ULONG* first, std::ptrdiff_t stride, LONG y, LONG rows)
    {
        XImage* image = XShmCreateImage(display_, visual_, unsigned(depth_), ZPixmap,
                                        const_cast<char*>(reinterpret_cast<const char*>(first)), &band.segment,
                                        unsigned(stride), unsigned(rows));
        if (image == nullptr)
            return;
        XShmPutImage(display_, n.xwindow, n.gc, image, 0, 0, band.x, y, unsigned(band.cx), unsigned(rows), False);
        image->data = nullptr;  // the store's, not the image's
        XDestroyImage(image);
    }

    void PutBand(Band& band)
    {
        if (band.rows == 0)
            return;
        if (band.direct)
            return PutDirect(band);
        NativeWindow& n = *band.native;
        if (std::size_t(band.rows) * std::size_t(band.cx) <= SOCKET_IMAGE_PELS) {
            PutSocketImage(n, BandPels(), band.x, band.y, band.cx, band.rows);
            band.rows = 0;
            return;
        }
        if (shmPels_ != nullptr) {
            XImage* image = XShmCreateImage(display_, visual_, unsigned(depth_), ZPixmap, shm_.shmaddr, &shm_,
                                            unsigned(band.cx), unsigned(band.rows));
            if (image != nullptr) {
                XShmPutImage(display_, n.xwindow, n.gc, image, 0, 0, band.x, band.y, unsigned(band.cx),
                             unsigned(band.rows), False);
                shmBusy_ = true;
                image->data = nullptr;  // the segment's, not the image's
                XDestroyImage(image);
            }
            band.rows = 0;
            return;
        }
        PutSocketImage(n, band_.data(), band.x, band.y, band.cx, band.rows);
        band.rows = 0;
    }

    // Rows of cx pels from pels, in the request: Xlib has copied them out
    // when it returns. One image header serves every put, so none is made
    // (allocated) a frame.
    void PutSocketImage(const NativeWindow& n, ULONG* pels, LONG x, LONG y, LONG cx, LONG rows, LONG stride = 0)
    {
        if (socketImage_ == nullptr) {
            socketImage_ = XCreateImage(display_, visual_, unsigned(depth_), ZPixmap, 0, nullptr, 1, 1, 32, 4);
            if (socketImage_ == nullptr)
                return;
        }
        XImage& image = *socketImage_;
        image.width = cx;
        image.height = rows;
        image.bytes_per_line = (stride > 0 ? stride : cx) * 4;
        image.data = reinterpret_cast<char*>(pels);
        XPutImage(display_, n.xwindow, n.gc, &image, 0, 0, x, y, unsigned(cx), unsigned(rows));
        image.data = nullptr;
    }

    static void PutRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels)
    {
        Band& band = *static_cast<Band*>(context);
        X11Backend& self = *band.self;
        if (band.direct) {
            // The next row of the same span, further on in the same segment.
            const bool next = x == band.x && cx == band.cx && y == band.y + band.rows && pels > band.first &&
                              reinterpret_cast<const char*>(pels + cx) <=
                                  band.segment.shmaddr + band.segmentBytes &&
                              (band.rows == 1 ? pels - band.first >= cx : pels == band.first + band.stride * band.rows);
            if (next) {
                if (band.rows == 1)
                    band.stride = pels - band.first;
                band.rows++;
                return;
            }
            self.PutBand(band);
        }
        if (band.rows == 0 && self.sharedStores_ &&
            x11stores::Find(self.display_, XErrors, pels, std::size_t(cx) * sizeof(ULONG), band.segment,
                            band.segmentBytes)) {
            band.direct = true;
            band.first = pels;
            band.stride = 0;
            band.x = x;
            band.y = y;
            band.cx = cx;
            band.rows = 1;
            return;
        }
        if (band.rows > 0 && (x != band.x || cx != band.cx || y != band.y + band.rows ||
                              std::size_t(band.rows + 1) * std::size_t(cx) > self.BandSize()))
            self.PutBand(band);
        if (band.rows == 0) {
            band.x = x;
            band.y = y;
            band.cx = cx;
            self.AwaitBand();
            if (self.BandSize() < std::size_t(cx)) {
                // Wider than the segment (not for any screen shown): by socket.
                self.DetachShm();
                self.band_.resize(std::max<std::size_t>(BAND_PELS, std::size_t(cx)));
            }
        }
        std::copy_n(pels, std::size_t(cx), self.BandPels() + std::size_t(band.rows) * std::size_t(cx));
        band.rows++;
    }

    void SendFill(Band& band, const Band::Fill& f)
    {
        NativeWindow& n = *band.native;
        XSetForeground(display_, n.gc, f.pel);
        XFillRectangle(display_, n.xwindow, n.gc, f.x, f.y, unsigned(f.cx), unsigned(f.rows));
    }

    // Sends the fills that stop above row y (all with y INT_MAX).
    void SendFillsAbove(Band& band, LONG y)
    {
        int kept = 0;
        for (int i = 0; i < band.fillCount; i++) {
            if (band.fills[i].y + band.fills[i].rows < y)
                SendFill(band, band.fills[i]);
            else
                band.fills[kept++] = band.fills[i];
        }
        band.fillCount = kept;
    }

    static void FillX11(void* context, LONG x, LONG y, LONG cx, ULONG pel)
    {
        Band& band = *static_cast<Band*>(context);
        X11Backend& self = *band.self;
        self.SendFillsAbove(band, y);
        for (int i = 0; i < band.fillCount; i++) {
            Band::Fill& f = band.fills[i];
            if (f.x == x && f.cx == cx && f.pel == pel && f.y + f.rows == y) {
                f.rows++;
                return;
            }
        }
        if (band.fillCount == Band::OPEN_FILLS) {
            self.SendFill(band, band.fills[0]);
            std::copy(band.fills + 1, band.fills + Band::OPEN_FILLS, band.fills);
            band.fillCount--;
        }
        band.fills[band.fillCount++] = Band::Fill{x, y, cx, 1, pel};
    }

    // Still under the platform's lock: what came straight from stores is
    // read by the server before any blit may change it.
    static void EndX11(void* context)
    {
        Band& band = *static_cast<Band*>(context);
        band.self->SendFillsAbove(band, INT_MAX);
        band.self->PutBand(band);
        if (band.putDirect) {
            XSync(band.self->display_, False);
            band.putDirect = false;
        }
    }

    // The changed part of the content straight from the windows' pels; what
    // the native window has beyond the content (a window manager that sized
    // it otherwise) shows the window background.
    // cx x cy: the content's size in the native window (Shown).
    void PresentX11(HWND frame, NativeWindow& native, bool all, int cx, int cy)
    {
        if (!shmTried_)
            AttachShm();
        if (shmPels_ == nullptr && band_.empty())
            band_.resize(BAND_PELS);
        Band band{this, &native};
        RECTL area{0, 0, 0, 0};
        if (sharedStores_)
            x11stores::DetachGiven(display_);
        platform::TakeFrameChanges(frame, all, cx, cy, &PutRowX11, &band, area, &EndX11, &FillX11);
        PutBand(band);
        if (all) {
            XSetForeground(display_, native.gc, DESKTOP_WINDOW_BACKGROUND);
            if (cx > native.cx)
                XFillRectangle(display_, native.xwindow, native.gc, native.cx, 0, unsigned(cx - native.cx),
                               unsigned(cy));
            if (cy > native.cy)
                XFillRectangle(display_, native.xwindow, native.gc, 0, native.cy, unsigned(cx),
                               unsigned(cy - native.cy));
        }
    }

    // Written by Wake, read by the window thread's poll; open for the
    // backend's life, as threads that outlive the window may still wake.
    const int wakeFd_;
    Display* const display_;
    Visual* const visual_;
    const int depth_;
    ::Window root_ = 0;
    Colormap colormap_ = 0;  // for a visual other than the default one
    int rrEvents_ = -1;      // RandR's first event number; -1 without it
    Atom atoms_[ATOM_COUNT] = {};
    std::string className_;

    // Held by the window thread whenever it is not asleep in poll, and by a
    // thread that shows its own blit while it talks to the server: over
    // Xlib, the native windows and everything below.
    std::recursive_mutex xMutex_;
    // A thread that shows its own blit: one at a time, with the request it
    // gathers the rows into, and whether the server takes it written so.
    std::mutex directMutex_;
    std::vector<std::uint32_t> request_;
    bool rawImages_ = false;
    std::size_t requestPels_ = 0;  // the pels of the longest request the server takes

    std::vector<ULONG> band_;
    XShmSegmentInfo shm_{};
    ULONG* shmPels_ = nullptr;
    bool shmTried_ = false;
    bool sharedStores_ = false;  // large stores lie in segments the server reads
    std::size_t storeDue_ = 0;      // bytes of a store segment to make ahead; 0: none
    unsigned long storeDueTakes_ = 0;  // stores taken when it was asked for
    bool shmBusy_ = false;  // an image of the segment may still be read
    XImage* socketImage_ = nullptr;  // the header of images sent in requests
    // XNextRequest at the last flush of FlushPending: every request before
    // it has gone out.
    unsigned long flushedBefore_ = 0;
};

}  // namespace

bool CreateX11Backend(std::unique_ptr<platform::Backend>& backend, std::string& error)
{
    Display* display = nullptr;
    if (!ProbeX11(error, display))
        return false;
    if (display == nullptr)
        return true;
    Visual* visual = nullptr;
    int depth = 0;
    if (!FindX11(display, visual, depth)) {
        XCloseDisplay(display);
        return false;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        error = std::string("no eventfd for the window thread: ") + std::strerror(errno);
        XCloseDisplay(display);
        return true;
    }
    backend = std::make_unique<X11Backend>(display, visual, depth, wakeFd);
    return true;
}
