// The SDL2 desktop backend. The platform keeps the window tree and every
// window's pels; this backend mirrors each top-level frame of the window
// thread as a native window and shows what changed in the frame's content
// since it was last shown, on the window thread only, inside WaitEvents.
// Other threads (the decoder's blits) only mark a frame dirty and wake the
// window thread: on X11 through an eventfd that the window thread polls
// beside the X connection, so that no other thread talks to the X server;
// elsewhere through SDL's event queue.
//
// On X11 the pels go from the windows' stores to the X server as images,
// and the native window is placed, sized and mapped through Xlib: SDL's own
// calls for these wait for the window manager, up to 100 ms each. Elsewhere
// the window's SDL surface takes the changed rows.
#include "platform/sdl/sdl_backend.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "platform/desktop.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace {

// Used for SV_CYTITLEBAR until the window manager has told the real height,
// and where it never does (no window manager, or an undecorated one).
constexpr LONG FALLBACK_TITLEBAR_HEIGHT = DESKTOP_TITLEBAR_HEIGHT;
// Rows go to the X server in images of at most this many pels.
constexpr std::size_t BAND_PELS = 32768;

struct NativeWindow {
    SDL_Window* window = nullptr;
    Uint32 id = 0;
    // The state last given to the native window (top-left origin, content
    // area), to tell what a FrameChanged changed.
    int x = 0, y = 0, cx = 0, cy = 0;
    bool placed = false;
    bool shown = false;
    bool showDue = false;  // mapped once the program's queue is empty
    bool top = false;
    std::string title;
    // X11: the window and how its pels are put; xwindow 0 elsewhere. The
    // size the window manager gave it, when it said (0: as asked).
    ::Window xwindow = 0;
    int givenCx = 0, givenCy = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
    // Elsewhere: the SDL surface last drawn whole.
    SDL_Surface* surface = nullptr;
    int surfaceCx = 0, surfaceCy = 0;
};

struct Content {
    int x, y, cx, cy;  // top-left origin
};

bool RequestedDriver(const char* name)
{
    const char* wanted = std::getenv("SDL_VIDEODRIVER");
    return wanted != nullptr && SDL_strcasecmp(wanted, name) == 0;
}

// SDL falls back to drivers that show nothing when no display is there.
bool DriverShowsWindows()
{
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr)
        return false;
    for (const char* invisible : {"offscreen", "dummy", "evdev"})
        if (SDL_strcasecmp(driver, invisible) == 0 && !RequestedDriver(invisible))
            return false;
    return true;
}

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

bool OpenVideo(std::string& error)
{
    // Ctrl-C and friends keep their ordinary meaning.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A viewer is an ordinary desktop window: it neither turns the screen
    // saver off nor asks the compositor to step aside.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The window surface is written directly: an accelerated one would have
    // SDL recreate the native window, which the window manager then places
    // anew.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Closing the last window is a close request like any other.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // Only the desktop sessions that show windows are tried, in SDL's own
    // order, unless SDL_VIDEODRIVER names drivers itself: probing the
    // others prints their complaints and ends on a driver that shows
    // nothing.
    if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
        std::string drivers;
        if (std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0')
            drivers = "x11";
        if (std::getenv("WAYLAND_DISPLAY") != nullptr && *std::getenv("WAYLAND_DISPLAY") != '\0')
            drivers += drivers.empty() ? "wayland" : ",wayland";
        if (drivers.empty()) {
            error = "neither DISPLAY nor WAYLAND_DISPLAY is set";
            return false;
        }
        SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = SDL_GetError();
        return false;
    }
    if (!DriverShowsWindows()) {
        error = std::string("only SDL's ") + SDL_GetCurrentVideoDriver() + " driver is available";
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    if (SDL_strcasecmp(SDL_GetCurrentVideoDriver(), "x11") == 0) {
        XSetErrorHandler(IgnoreXError);
        XSetIOErrorHandler(EndOnLostDisplay);
    }
    return true;
}

// On X11, what start-up needs before any window exists: that the display
// opens, and the first monitor's place and size. SDL itself starts later,
// once the program first waits for events: loading its drivers and their
// libraries costs tens of milliseconds that the program can spend on its
// own start in the meantime. False when X11 is not the display to use.
bool ProbeX11(std::string& error, SDL_Rect& bounds)
{
    const char* wanted = std::getenv("SDL_VIDEODRIVER");
    const char* display = std::getenv("DISPLAY");
    if ((wanted != nullptr && SDL_strcasecmp(wanted, "x11") != 0) || display == nullptr || *display == '\0')
        return false;
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        error = std::string("the X display ") + display + " cannot be opened";
        return true;
    }
    const int screen = DefaultScreen(x);
    bounds = SDL_Rect{0, 0, DisplayWidth(x, screen), DisplayHeight(x, screen)};
    // SDL's first display is the primary monitor, else the first.
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(x, RootWindow(x, screen), True, &count)) {
        int pick = -1;
        for (int i = 0; i < count; i++)
            if (monitors[i].primary != 0 && pick < 0)
                pick = i;
        if (pick < 0 && count > 0)
            pick = 0;
        if (pick >= 0 && monitors[pick].width > 0 && monitors[pick].height > 0)
            bounds = SDL_Rect{monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
        XRRFreeMonitors(monitors);
    }
    XCloseDisplay(x);
    return true;
}

class SdlBackend final : public platform::Backend {
public:
    // started: SDL's video is up; else it starts at the first WaitEvents,
    // and until then the screen is bounds.
    SdlBackend(bool started, SDL_Rect bounds)
        : thread_(std::this_thread::get_id()), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (started) {
            StartVideo();
            return;
        }
        screenX_ = bounds.x;
        screenY_ = bounds.y;
        screenCx_ = bounds.w;
        screenCy_ = bounds.h;
        std::lock_guard<std::mutex> hold(mutex_);
        video_ = true;
    }
    ~SdlBackend() override
    {
        Close();
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    bool Open() override
    {
        if (video_)
            return true;
        std::string error;
        if (!OpenVideo(error))
            return false;
        thread_ = std::this_thread::get_id();
        StartVideo();
        sdl_ = true;
        return true;
    }

    void Close() override
    {
        if (!video_)
            return;
        for (auto& [frame, native] : windows_)
            DestroyNative(native);
        windows_.clear();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            video_ = false;
            dirty_.clear();
        }
        DetachShm();
        xConnection_ = -1;
        xDisplay_ = nullptr;
        if (sdl_.exchange(false))
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    SIZEL ScreenSize() const override { return SIZEL{screenCx_.load(), screenCy_.load()}; }
    LONG TitleBarHeight() const override { return titleBar_.load(); }

    void FrameCreated(HWND frame) override
    {
        if (!OnWindowThread() || windows_.count(frame) != 0)
            return;
        if (!sdl_) {
            windows_[frame] = NativeWindow{};  // made once SDL is up
            return;
        }
        CreateNative(frame);
    }

    void CreateNative(HWND frame)
    {
        const ULONG flags = DesktopFrameFlags(frame);
        Uint32 sdlFlags = SDL_WINDOW_HIDDEN;
        if ((flags & FCF_TITLEBAR) == 0)
            sdlFlags |= SDL_WINDOW_BORDERLESS;
        if ((flags & FCF_TASKLIST) == 0)
            sdlFlags |= SDL_WINDOW_SKIP_TASKBAR;
        const Content c = ContentOf(frame);
        NativeWindow native;
        native.title = (flags & FCF_TITLEBAR) != 0 ? DesktopWindowTitle(frame) : std::string();
        native.window = SDL_CreateWindow(native.title.c_str(), c.x, c.y, c.cx, c.cy, sdlFlags);
        if (native.window == nullptr)
            return;
        native.id = SDL_GetWindowID(native.window);
        native.x = c.x;
        native.y = c.y;
        native.cx = c.cx;
        native.cy = c.cy;
        if ((flags & FCF_ICON) != 0)
            SetIcon(frame, native.window);
        FindX11(native);
        if (native.xwindow != 0)
            PlaceX11(native);
        native.placed = true;
        Sync(frame, windows_[frame] = native);
    }

    // Starts SDL's video and makes the native windows of the frames that
    // came before it. A display that went away in between ends the program
    // as a lost one does.
    void StartSdl()
    {
        std::string error;
        if (!OpenVideo(error))
            std::_Exit(0);
        StartVideo();
        sdl_ = true;
        std::vector<HWND> frames;
        for (auto& [frame, native] : windows_)
            if (native.window == nullptr)
                frames.push_back(frame);
        for (HWND frame : frames) {
            windows_.erase(frame);
            CreateNative(frame);
        }
        // Wakes before now reached only the eventfd, which SDL's own wait
        // does not see.
        if (xConnection_ < 0)
            Wake();
    }

    void FrameDestroyed(HWND frame) override
    {
        auto it = windows_.find(frame);
        if (it == windows_.end() || !OnWindowThread())
            return;
        DestroyNative(it->second);
        windows_.erase(it);
        std::lock_guard<std::mutex> hold(mutex_);
        dirty_.erase(frame);
    }

    void FrameChanged(HWND) override
    {
        if (!OnWindowThread())
            return;
        // A raise changes the z-order of the others too.
        for (auto& [h, native] : windows_)
            if (native.window != nullptr)
                Sync(h, native);
    }

    void FramePelsChanged(HWND frame) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!video_)
                return;
            dirty_.emplace(frame, false);
        }
        Wake();
    }

    bool WaitEvents() override
    {
        // SDL's windows and events belong to the thread that opened video;
        // with no window SDL could only poll, so the platform waits instead.
        if (!OnWindowThread() || !video_ || windows_.empty())
            return false;
        if (!sdl_)
            StartSdl();
        ShowDue();
        PresentDirty();
        SDL_Event event;
        if (xConnection_ < 0) {
            if (SDL_WaitEvent(&event) == 0)
                return true;
            do
                Handle(event);
            while (SDL_PollEvent(&event) != 0);
            LearnTitleBar();
            PresentDirty();
            return true;
        }
        // SDL_PollEvent reads everything the X server has sent, so once it
        // finds nothing, only new input or a wake can bring more.
        bool handled = false;
        while (SDL_PollEvent(&event) != 0) {
            Handle(event);
            handled = true;
        }
        if (!handled) {
            pollfd fds[2] = {{xConnection_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            while (poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            while (SDL_PollEvent(&event) != 0)
                Handle(event);
        }
        std::uint64_t wakes = 0;
        while (read(wakeFd_, &wakes, sizeof wakes) > 0) {
        }
        LearnTitleBar();
        PresentDirty();
        return true;
    }

    void Wake() override
    {
        // Always counted, so that a wake while SDL starts is not lost: the
        // poll on the X connection sees it once it begins.
        const std::uint64_t one = 1;
        // A full counter wakes the poll as well; nothing to do then.
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
        if (xConnection_ >= 0 || !sdl_)
            return;
        std::lock_guard<std::mutex> hold(mutex_);
        // One wake event in SDL's queue at a time: the decoder may blit far
        // faster than the window thread takes events.
        if (!video_ || wakePending_.exchange(true))
            return;
        SDL_Event event{};
        event.type = wakeEvent_;
        if (SDL_PushEvent(&event) != 1)
            wakePending_ = false;
    }

private:
    bool OnWindowThread() const { return std::this_thread::get_id() == thread_; }

    void StartVideo()
    {
        wakeEvent_ = SDL_RegisterEvents(1);
        if (wakeEvent_ == Uint32(-1))
            wakeEvent_ = SDL_USEREVENT;
        ReadScreenSize();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            video_ = true;
        }
        wakePending_ = false;
    }

    void DestroyNative(NativeWindow& native)
    {
        if (native.window == nullptr)
            return;
        if (native.gc != nullptr && xDisplay_ != nullptr)
            XFreeGC(xDisplay_, native.gc);
        native.gc = nullptr;
        SDL_DestroyWindow(native.window);
    }

    // On X11 the window thread waits on the X connection itself. SDL's own
    // wake-up, from another thread, sends an X event to one of the windows,
    // which the window thread may be destroying at that moment: the X
    // server's error then ends the process. The window's pels go to the X
    // server directly when its visual takes the stores' 0x00RRGGBB words
    // as they are, the usual 24-bit one.
    void FindX11(NativeWindow& native)
    {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(native.window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
            info.info.x11.display == nullptr)
            return;
        Display* display = info.info.x11.display;
        if (xConnection_ < 0 && wakeFd_ >= 0)
            xConnection_ = ConnectionNumber(display);
        xDisplay_ = display;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, info.info.x11.window, &attributes) == 0 || attributes.visual == nullptr)
            return;
        const Visual* v = attributes.visual;
        // SDL may pick a direct colour visual; it loads its colour map with
        // the identity, so its pels are the same words.
        if ((v->c_class != TrueColor && v->c_class != DirectColor) || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF ||
            (attributes.depth != 24 && attributes.depth != 32))
            return;
        XImage* probe = XCreateImage(display, attributes.visual, unsigned(attributes.depth), ZPixmap, 0, nullptr, 1,
                                     1, 32, 4);
        const bool words = probe != nullptr && probe->bits_per_pixel == 32;
        if (probe != nullptr)
            XDestroyImage(probe);
        if (!words)
            return;
        native.gc = XCreateGC(display, info.info.x11.window, 0, nullptr);
        if (native.gc == nullptr)
            return;
        native.xwindow = info.info.x11.window;
        native.visual = attributes.visual;
        native.depth = attributes.depth;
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
            XGetWMNormalHints(xDisplay_, native.xwindow, hints, &supplied);
            hints->flags |= USPosition | USSize | PMinSize | PMaxSize | PWinGravity;
            hints->x = native.x;
            hints->y = native.y;
            hints->width = hints->min_width = hints->max_width = native.cx;
            hints->height = hints->min_height = hints->max_height = native.cy;
            hints->win_gravity = StaticGravity;
            XSetWMNormalHints(xDisplay_, native.xwindow, hints);
            XFree(hints);
        }
        XMoveResizeWindow(xDisplay_, native.xwindow, native.x, native.y, unsigned(native.cx), unsigned(native.cy));
    }

    void ReadScreenSize()
    {
        SDL_Rect bounds{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
        if (SDL_GetDisplayBounds(0, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0)
            bounds = SDL_Rect{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
        screenX_ = bounds.x;
        screenY_ = bounds.y;
        screenCx_ = bounds.w;
        screenCy_ = bounds.h;
    }

    // The client area in the desktop's top-left coordinates; the platform's
    // screen is the first display. Native windows cannot be empty, so a
    // frame too small for its title bar shows one row.
    Content ContentOf(HWND frame) const
    {
        RECTL r{0, 0, 0, 0};
        const HWND client = DesktopFrameClient(frame);
        if (client == NULLHANDLE || !DesktopWindowRect(client, r)) {
            DesktopWindowRect(frame, r);
            if ((DesktopFrameFlags(frame) & FCF_TITLEBAR) != 0)
                r.yTop = std::max(r.yBottom, r.yTop - TitleBarHeight());
        }
        const int cx = std::max<int>(1, r.xRight - r.xLeft);
        const int cy = std::max<int>(1, r.yTop - r.yBottom);
        return Content{screenX_.load() + int(r.xLeft), screenY_.load() + int(screenCy_.load() - r.yTop), cx, cy};
    }

    static void SetIcon(HWND frame, SDL_Window* window)
    {
        IconImage icon;
        if (!DesktopFrameIcon(frame, icon) || icon.width <= 0 || icon.height <= 0 ||
            icon.rgba.size() < std::size_t(icon.width) * std::size_t(icon.height) * 4)
            return;
        SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon.rgba.data(), icon.width, icon.height, 32,
                                                                  icon.width * 4, SDL_PIXELFORMAT_RGBA32);
        if (surface == nullptr)
            return;
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }

    // Brings the native window to the frame's state: title, size, position,
    // visibility and whether it is the top frame. A frame that becomes
    // visible is shown once the program's queue is empty (ShowDue), so that
    // the size and place it takes on its way there are never seen.
    void Sync(HWND frame, NativeWindow& native)
    {
        const ULONG flags = DesktopFrameFlags(frame);
        const std::string title = (flags & FCF_TITLEBAR) != 0 ? DesktopWindowTitle(frame) : std::string();
        if (title != native.title) {
            SDL_SetWindowTitle(native.window, title.c_str());
            native.title = title;
        }
        const Content c = ContentOf(frame);
        const bool resized = c.cx != native.cx || c.cy != native.cy;
        const bool moved = !native.placed || c.x != native.x || c.y != native.y;
        native.x = c.x;
        native.y = c.y;
        native.cx = c.cx;
        native.cy = c.cy;
        native.placed = true;
        if (native.xwindow != 0) {
            if (resized || moved)
                PlaceX11(native);
        } else {
            if (resized)
                SDL_SetWindowSize(native.window, c.cx, c.cy);
            if (moved)
                SDL_SetWindowPosition(native.window, c.x, c.y);
        }
        if (resized)
            MarkDirty(frame, true);
        const bool visible = DesktopWindowVisible(frame);
        if (visible && !native.shown) {
            native.showDue = true;
        } else if (!visible) {
            native.showDue = false;
            if (native.shown) {
                SDL_HideWindow(native.window);
                native.shown = false;
            }
        }
        const std::vector<HWND> frames = DesktopFrames();
        const bool top = !frames.empty() && frames.back() == frame;
        if (top && visible && !native.top && native.shown)
            SDL_RaiseWindow(native.window);
        native.top = top;
    }

    // Maps the frames that became visible, at the place and size they have
    // now, without waiting for the window manager to map them: the content
    // is drawn when the window is exposed.
    void ShowDue()
    {
        bool mapped = false;
        for (auto& [frame, native] : windows_) {
            if (!native.showDue)
                continue;
            native.showDue = false;
            native.shown = true;
            if (native.xwindow != 0) {
                XMapRaised(xDisplay_, native.xwindow);
                mapped = true;
            } else {
                SDL_ShowWindow(native.window);
            }
            MarkDirty(frame, true);
        }
        if (mapped)
            XFlush(xDisplay_);
    }

    // The height of the window manager's title bar, once it tells it for a
    // decorated window (on X11 in its frame extents, which come after the
    // window is mapped). Frames were fitted with the height used until then:
    // each decorated frame is sized anew so that its client keeps its size
    // and place, and nothing on the screen moves.
    void LearnTitleBar()
    {
        if (titleBarKnown_)
            return;
        for (auto& [frame, native] : windows_) {
            if (!native.shown || (SDL_GetWindowFlags(native.window) & SDL_WINDOW_BORDERLESS) != 0)
                continue;
            int top = 0;
            if (SDL_GetWindowBordersSize(native.window, &top, nullptr, nullptr, nullptr) != 0 || top <= 0)
                continue;
            titleBarKnown_ = true;
            const LONG old = titleBar_.exchange(top);
            if (old != top)
                Refit(old);
            return;
        }
    }

    void Refit(LONG oldTitleBar)
    {
        std::vector<HWND> frames;
        for (auto& [frame, native] : windows_)
            frames.push_back(frame);
        for (HWND frame : frames) {
            RECTL r{0, 0, 0, 0};
            if ((DesktopFrameFlags(frame) & FCF_TITLEBAR) == 0 || !DesktopWindowRect(frame, r))
                continue;
            const LONG clientCy = std::max<LONG>(0, r.yTop - r.yBottom - oldTitleBar);
            WinSetWindowPos(frame, HWND_TOP, 0, 0, r.xRight - r.xLeft, clientCy + titleBar_.load(), SWP_SIZE);
        }
    }

    void MarkDirty(HWND frame, bool all)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto [it, added] = dirty_.emplace(frame, all);
        if (!added)
            it->second = it->second || all;
    }

    NativeWindow* FindNative(Uint32 id, HWND& frame)
    {
        for (auto& [h, native] : windows_)
            if (native.id == id) {
                frame = h;
                return &native;
            }
        return nullptr;
    }

    void Handle(const SDL_Event& event)
    {
        if (event.type == wakeEvent_) {
            wakePending_ = false;
            return;
        }
        if (event.type == SDL_DISPLAYEVENT) {
            ReadScreenSize();
            return;
        }
        if (event.type != SDL_WINDOWEVENT)
            return;
        HWND frame = NULLHANDLE;
        NativeWindow* native = FindNative(event.window.windowID, frame);
        if (native == nullptr)
            return;
        switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            native->givenCx = event.window.data1;
            native->givenCy = event.window.data2;
            [[fallthrough]];
        case SDL_WINDOWEVENT_EXPOSED: {
            // The platform's pels are still good: show them now, and let the
            // program repaint as after any exposure.
            MarkDirty(frame, true);
            const HWND client = DesktopFrameClient(frame);
            WinInvalidateRect(client != NULLHANDLE ? client : frame, nullptr, TRUE);
            break;
        }
        case SDL_WINDOWEVENT_CLOSE:
            DesktopPressClose(frame);
            break;
        default:
            break;
        }
    }

    void PresentDirty()
    {
        std::map<HWND, bool> dirty;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            dirty.swap(dirty_);
        }
        bool putX11 = false;
        for (auto& [frame, all] : dirty) {
            auto it = windows_.find(frame);
            if (it == windows_.end() || !it->second.shown)
                continue;
            if (it->second.xwindow != 0) {
                PresentX11(frame, it->second, all);
                putX11 = true;
            } else {
                PresentSurface(frame, it->second, all);
            }
        }
        if (putX11)
            XFlush(xDisplay_);
    }

    // Rows for the X server, gathered into bands of whole rows of one span.
    struct Band {
        SdlBackend* self;
        NativeWindow* native;
        LONG x = 0, y = 0, cx = 0, rows = 0;
    };

    // On a local X server the band lies in shared memory (MIT-SHM): the
    // server reads the pels where they are instead of through the socket.
    // One segment of BAND_PELS, attached at the first present; the band is
    // written again only after the server has read it.
    void AttachShm()
    {
        shmTried_ = true;
        const char* display = std::getenv("DISPLAY");
        // Shared memory is no use to a server on another machine.
        if (display == nullptr || (display[0] != ':' && std::strncmp(display, "unix:", 5) != 0))
            return;
        if (XShmQueryExtension(xDisplay_) == False)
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
        const bool attached = XShmAttach(xDisplay_, &shm_) != False;
        XSync(xDisplay_, False);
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
        if (xDisplay_ != nullptr) {
            XShmDetach(xDisplay_, &shm_);
            XSync(xDisplay_, False);
        }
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
            XSync(xDisplay_, False);
            shmBusy_ = false;
        }
    }

    void PutBand(Band& band)
    {
        if (band.rows == 0)
            return;
        NativeWindow& n = *band.native;
        if (shmPels_ != nullptr) {
            XImage* image = XShmCreateImage(xDisplay_, n.visual, unsigned(n.depth), ZPixmap, shm_.shmaddr, &shm_,
                                            unsigned(band.cx), unsigned(band.rows));
            if (image != nullptr) {
                XShmPutImage(xDisplay_, n.xwindow, n.gc, image, 0, 0, band.x, band.y, unsigned(band.cx),
                             unsigned(band.rows), False);
                shmBusy_ = true;
                image->data = nullptr;  // the segment's, not the image's
                XDestroyImage(image);
            }
            band.rows = 0;
            return;
        }
        XImage* image = XCreateImage(xDisplay_, n.visual, unsigned(n.depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(band_.data()), unsigned(band.cx), unsigned(band.rows), 32,
                                     band.cx * 4);
        if (image != nullptr) {
            XPutImage(xDisplay_, n.xwindow, n.gc, image, 0, 0, band.x, band.y, unsigned(band.cx),
                      unsigned(band.rows));
            image->data = nullptr;  // the band's, not the image's
            XDestroyImage(image);
        }
        band.rows = 0;
    }

    static void PutRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels)
    {
        Band& band = *static_cast<Band*>(context);
        SdlBackend& self = *band.self;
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

    // The changed part of the content straight from the windows' pels; what
    // the native window has beyond the content (a window manager that sized
    // it otherwise) shows the window background.
    void PresentX11(HWND frame, NativeWindow& native, bool all)
    {
        if (!shmTried_)
            AttachShm();
        if (shmPels_ == nullptr && band_.empty())
            band_.resize(BAND_PELS);
        const int cx = native.givenCx > 0 ? native.givenCx : native.cx;
        const int cy = native.givenCy > 0 ? native.givenCy : native.cy;
        Band band{this, &native};
        RECTL area{0, 0, 0, 0};
        platform::TakeFrameChanges(frame, all, cx, cy, &PutRowX11, &band, area);
        PutBand(band);
        if (all) {
            XSetForeground(xDisplay_, native.gc, DESKTOP_WINDOW_BACKGROUND);
            if (cx > native.cx)
                XFillRectangle(xDisplay_, native.xwindow, native.gc, native.cx, 0, unsigned(cx - native.cx),
                               unsigned(cy));
            if (cy > native.cy)
                XFillRectangle(xDisplay_, native.xwindow, native.gc, 0, native.cy, unsigned(cx),
                               unsigned(cy - native.cy));
        }
    }

    struct SurfaceRows {
        SDL_Surface* surface;
    };

    static void PutRowSurface(void* context, LONG x, LONG y, LONG cx, const ULONG* pels)
    {
        SDL_Surface* surface = static_cast<SurfaceRows*>(context)->surface;
        auto* row = static_cast<std::uint8_t*>(surface->pixels) + std::size_t(y) * std::size_t(surface->pitch);
        if (surface->format->format == SDL_PIXELFORMAT_RGB888) {
            std::copy_n(pels, std::size_t(cx), reinterpret_cast<Uint32*>(row) + x);
            return;
        }
        SDL_ConvertPixels(cx, 1, SDL_PIXELFORMAT_RGB888, pels, cx * 4, surface->format->format,
                          row + std::size_t(x) * surface->format->BytesPerPixel, surface->pitch);
    }

    // Without X11: the changed rows into the window's SDL surface.
    void PresentSurface(HWND frame, NativeWindow& native, bool all)
    {
        SDL_Surface* surface = SDL_GetWindowSurface(native.window);
        if (surface == nullptr)
            return;
        if (surface != native.surface || surface->w != native.surfaceCx || surface->h != native.surfaceCy) {
            all = true;
            native.surface = surface;
            native.surfaceCx = surface->w;
            native.surfaceCy = surface->h;
        }
        if (SDL_MUSTLOCK(surface))
            SDL_LockSurface(surface);
        if (all) {
            const ULONG bg = DESKTOP_WINDOW_BACKGROUND;
            SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, Uint8(bg >> 16), Uint8(bg >> 8), Uint8(bg)));
        }
        SurfaceRows rows{surface};
        RECTL area{0, 0, 0, 0};
        const bool any = platform::TakeFrameChanges(frame, all, surface->w, surface->h, &PutRowSurface, &rows, area);
        if (SDL_MUSTLOCK(surface))
            SDL_UnlockSurface(surface);
        if (all) {
            SDL_UpdateWindowSurface(native.window);
        } else if (any) {
            const SDL_Rect r{int(area.xLeft), int(area.yBottom), int(area.xRight - area.xLeft),
                             int(area.yTop - area.yBottom)};
            SDL_UpdateWindowSurfaceRects(native.window, &r, 1);
        }
    }

    std::thread::id thread_;
    // Written by Wake, read by the window thread's poll; open for the
    // backend's life, as threads that outlive the window may still wake.
    const int wakeFd_;
    // The X connection's descriptor, once a window tells it; -1 otherwise
    // (another video driver: SDL's own wait and wake-up then).
    std::atomic<int> xConnection_{-1};
    Display* xDisplay_ = nullptr;
    Uint32 wakeEvent_ = SDL_USEREVENT;
    std::atomic<bool> wakePending_{false};
    std::atomic<int> screenX_{0};
    std::atomic<int> screenY_{0};
    std::atomic<LONG> screenCx_{DESKTOP_DEFAULT_CX};
    std::atomic<LONG> screenCy_{DESKTOP_DEFAULT_CY};
    std::atomic<LONG> titleBar_{FALLBACK_TITLEBAR_HEIGHT};
    bool titleBarKnown_ = false;
    std::atomic<bool> sdl_{false};  // SDL's video started

    // Window thread only.
    std::map<HWND, NativeWindow> windows_;
    std::vector<ULONG> band_;
    XShmSegmentInfo shm_{};
    ULONG* shmPels_ = nullptr;
    bool shmTried_ = false;
    bool shmBusy_ = false;  // an image of the segment may still be read

    // Guards video_ (read by Wake and FramePelsChanged from any thread) and
    // the frames whose pels changed since they were last shown (true: show
    // all of the frame, not just what changed). Never held while calling
    // the platform, which calls in with its own lock held.
    std::mutex mutex_;
    bool video_ = false;
    std::map<HWND, bool> dirty_;
};

}  // namespace

std::unique_ptr<platform::Backend> CreateSdlBackend(std::string& error)
{
    SDL_Rect bounds{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
    if (ProbeX11(error, bounds)) {
        if (!error.empty())
            return nullptr;
        return std::make_unique<SdlBackend>(false, bounds);
    }
    if (!OpenVideo(error))
        return nullptr;
    return std::make_unique<SdlBackend>(true, bounds);
}
