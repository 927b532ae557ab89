// The SDL2 desktop backend. The platform keeps the window tree and every
// window's pels; this backend mirrors each top-level frame of the window
// thread as a native window and copies the frame's client pels into the
// native window's surface, on the window thread only, inside WaitEvents.
// Other threads (the decoder's blits) only mark a frame dirty and wake the
// window thread: on X11 through an eventfd that the window thread polls
// beside the X connection, so that no other thread talks to the X server;
// elsewhere through SDL's event queue.
#include "platform/sdl/sdl_backend.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/desktop.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <SDL_syswm.h>

namespace {

// Used for SV_CYTITLEBAR until the window manager has told the real height,
// and where it never does (no window manager, or an undecorated one).
constexpr LONG FALLBACK_TITLEBAR_HEIGHT = DESKTOP_TITLEBAR_HEIGHT;
// How long a first shown frame waits for the window manager to say how high
// its title bar is: once per process.
constexpr Uint32 TITLEBAR_WAIT_MS = 200;

struct NativeWindow {
    SDL_Window* window = nullptr;
    Uint32 id = 0;
    // The state last given to the native window (top-left origin, content
    // area), to tell what a FrameChanged changed.
    int x = 0, y = 0, cx = 0, cy = 0;
    bool placed = false;
    bool shown = false;
    bool top = false;
    std::string title;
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
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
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

class SdlBackend final : public platform::Backend {
public:
    SdlBackend() : thread_(std::this_thread::get_id()), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        StartVideo();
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
        return true;
    }

    void Close() override
    {
        if (!video_)
            return;
        for (auto& [frame, native] : windows_)
            SDL_DestroyWindow(native.window);
        windows_.clear();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            video_ = false;
            dirty_.clear();
        }
        xConnection_ = -1;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    SIZEL ScreenSize() const override { return SIZEL{screenCx_.load(), screenCy_.load()}; }
    LONG TitleBarHeight() const override { return titleBar_.load(); }

    void FrameCreated(HWND frame) override
    {
        if (!OnWindowThread() || windows_.count(frame) != 0)
            return;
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
        native.placed = true;
        if ((flags & FCF_ICON) != 0)
            SetIcon(frame, native.window);
        if (xConnection_ < 0)
            FindXConnection(native.window);
        Sync(frame, windows_[frame] = native);
    }

    void FrameDestroyed(HWND frame) override
    {
        auto it = windows_.find(frame);
        if (it == windows_.end() || !OnWindowThread())
            return;
        SDL_DestroyWindow(it->second.window);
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
            Sync(h, native);
    }

    void FramePelsChanged(HWND frame) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!video_)
                return;
            dirty_.insert(frame);
        }
        Wake();
    }

    bool WaitEvents() override
    {
        // SDL's windows and events belong to the thread that opened video;
        // with no window SDL could only poll, so the platform waits instead.
        if (!OnWindowThread() || !video_ || windows_.empty())
            return false;
        PresentDirty();
        SDL_Event event;
        if (xConnection_ < 0) {
            if (SDL_WaitEvent(&event) == 0)
                return true;
            do
                Handle(event);
            while (SDL_PollEvent(&event) != 0);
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
        PresentDirty();
        return true;
    }

    void Wake() override
    {
        if (xConnection_ >= 0) {
            const std::uint64_t one = 1;
            // A full counter wakes the poll as well; nothing to do then.
            [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
            return;
        }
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

    // On X11 the window thread waits on the X connection itself. SDL's own
    // wake-up, from another thread, sends an X event to one of the windows,
    // which the window thread may be destroying at that moment: the X
    // server's error then ends the process.
    void FindXConnection(SDL_Window* window)
    {
        if (wakeFd_ < 0)
            return;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11 &&
            info.info.x11.display != nullptr)
            xConnection_ = ConnectionNumber(info.info.x11.display);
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
    // visibility and whether it is the top frame.
    void Sync(HWND frame, NativeWindow& native)
    {
        const ULONG flags = DesktopFrameFlags(frame);
        const std::string title = (flags & FCF_TITLEBAR) != 0 ? DesktopWindowTitle(frame) : std::string();
        if (title != native.title) {
            SDL_SetWindowTitle(native.window, title.c_str());
            native.title = title;
        }
        const Content c = ContentOf(frame);
        if (c.cx != native.cx || c.cy != native.cy) {
            SDL_SetWindowSize(native.window, c.cx, c.cy);
            native.cx = c.cx;
            native.cy = c.cy;
            MarkDirty(frame);
        }
        if (!native.placed || c.x != native.x || c.y != native.y) {
            SDL_SetWindowPosition(native.window, c.x, c.y);
            native.x = c.x;
            native.y = c.y;
            native.placed = true;
        }
        const bool visible = DesktopWindowVisible(frame);
        if (visible && !native.shown) {
            SDL_ShowWindow(native.window);
            native.shown = true;
            if (LearnTitleBar(native))
                SDL_SetWindowPosition(native.window, native.x, native.y);
            MarkDirty(frame);
        } else if (!visible && native.shown) {
            SDL_HideWindow(native.window);
            native.shown = false;
        }
        const std::vector<HWND> frames = DesktopFrames();
        const bool top = !frames.empty() && frames.back() == frame;
        if (top && visible && !native.top)
            SDL_RaiseWindow(native.window);
        native.top = top;
    }

    // Once: the height of the window manager's title bar, read from the
    // first decorated window shown. True when it became known just now,
    // since the window was placed before its decoration was known.
    bool LearnTitleBar(NativeWindow& native)
    {
        if (titleBarKnown_ || (SDL_GetWindowFlags(native.window) & SDL_WINDOW_BORDERLESS) != 0)
            return false;
        titleBarKnown_ = true;
        const Uint32 start = SDL_GetTicks();
        do {
            SDL_PumpEvents();
            int top = 0;
            if (SDL_GetWindowBordersSize(native.window, &top, nullptr, nullptr, nullptr) == 0 && top > 0) {
                titleBar_ = top;
                return true;
            }
            SDL_Delay(5);
        } while (SDL_GetTicks() - start < TITLEBAR_WAIT_MS);
        return false;
    }

    void MarkDirty(HWND frame)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        dirty_.insert(frame);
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
        if (FindNative(event.window.windowID, frame) == nullptr)
            return;
        switch (event.window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            // The platform's pels are still good: show them now, and let the
            // program repaint as after any exposure.
            MarkDirty(frame);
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
        std::set<HWND> dirty;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            dirty.swap(dirty_);
        }
        for (HWND frame : dirty) {
            auto it = windows_.find(frame);
            if (it != windows_.end() && it->second.shown)
                Present(frame, it->second);
        }
    }

    // Copies the client's composed pels into the window surface; what the
    // native window has beyond the client (a window manager that sized it
    // otherwise) shows the window background.
    void Present(HWND frame, NativeWindow& native)
    {
        const HWND client = DesktopFrameClient(frame);
        if (!DesktopCaptureWindow(client != NULLHANDLE ? client : frame, picture_))
            return;
        SDL_Surface* surface = SDL_GetWindowSurface(native.window);
        if (surface == nullptr)
            return;
        const int cx = std::min<int>(surface->w, picture_.width);
        const int cy = std::min<int>(surface->h, picture_.height);
        if (cx < surface->w || cy < surface->h) {
            const ULONG bg = DESKTOP_WINDOW_BACKGROUND;
            SDL_FillRect(surface, nullptr,
                         SDL_MapRGB(surface->format, Uint8(bg >> 16), Uint8(bg >> 8), Uint8(bg)));
        }
        if (cx > 0 && cy > 0) {
            if (SDL_MUSTLOCK(surface))
                SDL_LockSurface(surface);
            SDL_ConvertPixels(cx, cy, SDL_PIXELFORMAT_RGB24, picture_.rgb.data(), picture_.width * 3,
                              surface->format->format, surface->pixels, surface->pitch);
            if (SDL_MUSTLOCK(surface))
                SDL_UnlockSurface(surface);
        }
        SDL_UpdateWindowSurface(native.window);
    }

    std::thread::id thread_;
    // Written by Wake, read by the window thread's poll; open for the
    // backend's life, as threads that outlive the window may still wake.
    const int wakeFd_;
    // The X connection's descriptor, once a window tells it; -1 otherwise
    // (another video driver: SDL's own wait and wake-up then).
    std::atomic<int> xConnection_{-1};
    Uint32 wakeEvent_ = SDL_USEREVENT;
    std::atomic<bool> wakePending_{false};
    std::atomic<int> screenX_{0};
    std::atomic<int> screenY_{0};
    std::atomic<LONG> screenCx_{DESKTOP_DEFAULT_CX};
    std::atomic<LONG> screenCy_{DESKTOP_DEFAULT_CY};
    std::atomic<LONG> titleBar_{FALLBACK_TITLEBAR_HEIGHT};
    bool titleBarKnown_ = false;

    // Window thread only.
    std::map<HWND, NativeWindow> windows_;
    DesktopPicture picture_;

    // Guards video_ (read by Wake and FramePelsChanged from any thread) and
    // the frames whose pels changed since they were last shown. Never held
    // while calling the platform, which calls in with its own lock held.
    std::mutex mutex_;
    bool video_ = false;
    std::set<HWND> dirty_;
};

}  // namespace

std::unique_ptr<platform::Backend> CreateSdlBackend(std::string& error)
{
    if (!OpenVideo(error))
        return nullptr;
    return std::make_unique<SdlBackend>();
}
