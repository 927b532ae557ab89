// The SDL2 desktop backend, for the displays other than X11 (Wayland, or a
// driver SDL_VIDEODRIVER names); on X11 the Xlib backend (x11_backend.cpp)
// shows the windows. The platform keeps the window tree and every window's
// pels; this backend mirrors each top-level frame of the window thread as a
// native window and shows what changed in the frame's content since it was
// last shown, on the window thread only, inside WaitEvents: the changed
// rows go into the window's SDL surface. Other threads (the decoder's
// blits) only mark a frame dirty and wake the window thread through SDL's
// event queue. A window that cannot be shown (not made, no surface, a
// present that fails, the display gone) ends the program with one line on
// stderr and status 1, rather than leave it running unseen.
//
// libSDL2 is loaded only here, at run time: with the libraries it needs it
// costs megabytes of memory and tens of milliseconds to start, which the
// viewer on X11 has no use for.
#include "platform/sdl/sdl_backend.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <strings.h>

#include "platform/desktop.h"
#include "platform/mirror/native_frames.h"
#include "platform/x11/x11_backend.h"

namespace {

constexpr const char* SDL_LIBRARY = "libSDL2-2.0.so.0";

// The SDL functions the backend calls, taken from the library once it is
// loaded: Sdl.CreateWindow is SDL_CreateWindow.
#define SDL_FUNCTIONS(F)                                                                                      \
    F(SetHint) F(InitSubSystem) F(QuitSubSystem) F(GetError) F(GetCurrentVideoDriver) F(CreateWindow)        \
    F(GetWindowID) F(DestroyWindow) F(CreateRGBSurfaceWithFormatFrom) F(SetWindowIcon) F(FreeSurface)         \
    F(SetWindowTitle) F(SetWindowSize) F(SetWindowMinimumSize) F(SetWindowMaximumSize) F(SetWindowPosition)  \
    F(ShowWindow) F(HideWindow) F(RaiseWindow)                                                                \
    F(GetWindowFlags) F(GetWindowBordersSize) F(GetDisplayBounds) F(RegisterEvents) F(PushEvent)             \
    F(WaitEvent) F(PollEvent) F(GetWindowSurface) F(LockSurface) F(UnlockSurface) F(FillRect) F(MapRGB)      \
    F(ConvertPixels) F(UpdateWindowSurface) F(UpdateWindowSurfaceRects)

struct SdlFunctions {
#define SDL_FUNCTION_POINTER(name) decltype(&::SDL_##name) name = nullptr;
    SDL_FUNCTIONS(SDL_FUNCTION_POINTER)
#undef SDL_FUNCTION_POINTER
};
SdlFunctions Sdl;

// Loads libSDL2 and fills Sdl, once; it stays loaded for the process's
// life. False, and error, when the library or one of its functions is
// missing.
bool LoadSdl(std::string& error)
{
    static void* const library = dlopen(SDL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = std::string(SDL_LIBRARY) + " cannot be loaded" + (why != nullptr ? std::string(": ") + why : "");
        return false;
    }
#define SDL_FUNCTION_LOAD(name)                                                                         \
    Sdl.name = reinterpret_cast<decltype(Sdl.name)>(dlsym(library, "SDL_" #name));                    \
    if (Sdl.name == nullptr) {                                                                          \
        error = std::string(SDL_LIBRARY) + " has no SDL_" #name;                                        \
        return false;                                                                                   \
    }
    SDL_FUNCTIONS(SDL_FUNCTION_LOAD)
#undef SDL_FUNCTION_LOAD
    return true;
}

struct NativeWindow : platform::FrameMirror::Mirrored {
    SDL_Window* window = nullptr;
    Uint32 id = 0;
    // The SDL surface last drawn whole.
    SDL_Surface* surface = nullptr;
    int surfaceCx = 0, surfaceCy = 0;
};

// The program cannot show its window: it says so and ends at once, as the
// Xlib backend does when its display goes away (the decoding thread may be
// in the middle of a blit, so nothing is torn down).
[[noreturn]] void EndUnshown(const std::string& what)
{
    std::fprintf(stderr, "%s: the window cannot be shown (%s)\n", program_invocation_short_name, what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

[[noreturn]] void EndUnshownSdl(const char* call)
{
    const char* why = Sdl.GetError();
    EndUnshown(std::string(call) + " failed" + (why != nullptr && *why != '\0' ? std::string(": ") + why : ""));
}

bool RequestedDriver(const char* name)
{
    const char* wanted = std::getenv("SDL_VIDEODRIVER");
    return wanted != nullptr && strcasecmp(wanted, name) == 0;
}

// SDL falls back to drivers that show nothing when no display is there.
bool DriverShowsWindows()
{
    const char* driver = Sdl.GetCurrentVideoDriver();
    if (driver == nullptr)
        return false;
    for (const char* invisible : {"offscreen", "dummy", "evdev"})
        if (strcasecmp(driver, invisible) == 0 && !RequestedDriver(invisible))
            return false;
    return true;
}

bool OpenVideo(std::string& error)
{
    // Only the desktop sessions that show windows are tried, in SDL's own
    // order, unless SDL_VIDEODRIVER names drivers itself: probing the
    // others prints their complaints and ends on a driver that shows
    // nothing. Without any, SDL is not even loaded.
    std::string drivers;
    if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
        if (std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0')
            drivers = "x11";
        if (std::getenv("WAYLAND_DISPLAY") != nullptr && *std::getenv("WAYLAND_DISPLAY") != '\0')
            drivers += drivers.empty() ? "wayland" : ",wayland";
        if (drivers.empty()) {
            error = "neither DISPLAY nor WAYLAND_DISPLAY is set";
            return false;
        }
    }
    if (!LoadSdl(error))
        return false;
    if (!drivers.empty())
        Sdl.SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    // Ctrl-C and friends keep their ordinary meaning.
    Sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A viewer is an ordinary desktop window: it neither turns the screen
    // saver off nor asks the compositor to step aside.
    Sdl.SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    Sdl.SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Closing the last window is a close request like any other.
    Sdl.SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (Sdl.InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = Sdl.GetError();
        return false;
    }
    // The window surface is written directly where the driver has one of its
    // own: an accelerated one would have SDL recreate the native window,
    // which the window manager then places anew. SDL2's Wayland driver has
    // none; there the surface is shown through a renderer's texture, which
    // this hint would forbid, leaving the window without any buffer.
    if (strcasecmp(Sdl.GetCurrentVideoDriver(), "wayland") != 0)
        Sdl.SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (!DriverShowsWindows()) {
        error = std::string("only SDL's ") + Sdl.GetCurrentVideoDriver() + " driver is available";
        Sdl.QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    return true;
}

class SdlBackend final : public platform::NativeFrames<NativeWindow> {
public:
    // SDL's video is up.
    SdlBackend() { StartVideo(); }
    ~SdlBackend() override { Close(); }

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
            DestroyNative(native);
        windows_.clear();
        SetVideo(false);
        Sdl.QuitSubSystem(SDL_INIT_VIDEO);
    }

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
        native.window = Sdl.CreateWindow(native.title.c_str(), c.x, c.y, c.cx, c.cy, sdlFlags);
        if (native.window == nullptr)
            EndUnshownSdl("SDL_CreateWindow");
        native.id = Sdl.GetWindowID(native.window);
        native.x = c.x;
        native.y = c.y;
        native.cx = c.cx;
        native.cy = c.cy;
        native.placed = true;
        if ((flags & FCF_ICON) != 0)
            SetIcon(frame, native.window);
        Sync(frame, windows_[frame] = native);
    }

    bool WaitEvents() override
    {
        // SDL's windows and events belong to the thread that opened video;
        // with no window SDL could only poll, so the platform waits instead.
        if (!StartWait())
            return false;
        SDL_Event event;
        if (Sdl.WaitEvent(&event) == 0)
            EndUnshownSdl("SDL_WaitEvent");
        do
            Handle(event);
        while (Sdl.PollEvent(&event) != 0);
        LearnTitleBar();
        PresentDirty();
        return true;
    }

    void Wake() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // One wake event in SDL's queue at a time: the decoder may blit far
        // faster than the window thread takes events.
        if (!video_ || wakePending_.exchange(true))
            return;
        SDL_Event event{};
        event.type = wakeEvent_;
        if (Sdl.PushEvent(&event) != 1)
            wakePending_ = false;
    }

private:
    void StartVideo()
    {
        wakeEvent_ = Sdl.RegisterEvents(1);
        if (wakeEvent_ == Uint32(-1))
            wakeEvent_ = SDL_USEREVENT;
        ReadScreenSize();
        SetVideo(true);
        wakePending_ = false;
    }

    void DestroyNative(NativeWindow& native) override
    {
        if (native.window != nullptr)
            Sdl.DestroyWindow(native.window);
        native.window = nullptr;
    }

    void ReadScreenSize()
    {
        SDL_Rect bounds{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
        if (Sdl.GetDisplayBounds(0, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0)
            bounds = SDL_Rect{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
        SetScreen(bounds.x, bounds.y, bounds.w, bounds.h);
    }

    static void SetIcon(HWND frame, SDL_Window* window)
    {
        IconImage icon;
        if (!DesktopFrameIcon(frame, icon) || icon.width <= 0 || icon.height <= 0 ||
            icon.rgba.size() < std::size_t(icon.width) * std::size_t(icon.height) * 4)
            return;
        SDL_Surface* surface = Sdl.CreateRGBSurfaceWithFormatFrom(icon.rgba.data(), icon.width, icon.height, 32,
                                                                  icon.width * 4, SDL_PIXELFORMAT_RGBA32);
        if (surface == nullptr)
            return;
        Sdl.SetWindowIcon(window, surface);
        Sdl.FreeSurface(surface);
    }

    // Brings the native window to the frame's state: title, size, position,
    // visibility and whether it is the top frame; it is shown by ShowDue.
    void Sync(HWND frame, NativeWindow& native) override
    {
        const Follow f = FollowFrame(frame, native);
        if (f.retitle)
            Sdl.SetWindowTitle(native.window, native.title.c_str());
        if (f.resized) {
            Sdl.SetWindowSize(native.window, native.cx, native.cy);
            if (native.shown)
                FixSize(native);
        }
        if (f.moved)
            Sdl.SetWindowPosition(native.window, native.x, native.y);
        if (f.hide)
            Sdl.HideWindow(native.window);
        if (f.raise)
            Sdl.RaiseWindow(native.window);
    }

    // Shows the frames that became visible, at the place and size they have
    // now; the content is drawn right after.
    void ShowDue() override
    {
        for (auto& [frame, native] : windows_) {
            if (!native.showDue)
                continue;
            native.showDue = false;
            native.shown = true;
            Sdl.ShowWindow(native.window);
            FixSize(native);
            MarkDirty(frame, true);
        }
    }

    // The native window keeps the frame's size, as on X11: a tiling
    // compositor then floats it at that size rather than stretching it over
    // a tile. Wayland's compositor hears of the limits only once the window
    // is shown. The minimum goes down first, so that neither limit is ever
    // refused for crossing the other.
    static void FixSize(const NativeWindow& native)
    {
        Sdl.SetWindowMinimumSize(native.window, 1, 1);
        Sdl.SetWindowMaximumSize(native.window, native.cx, native.cy);
        Sdl.SetWindowMinimumSize(native.window, native.cx, native.cy);
    }

    // SDL tells the height of the window manager's title bar in the border
    // sizes of a decorated window, once it knows them.
    void LearnTitleBar()
    {
        if (!TitleBarUnknown())
            return;
        for (auto& [frame, native] : windows_) {
            if (!native.shown || (Sdl.GetWindowFlags(native.window) & SDL_WINDOW_BORDERLESS) != 0)
                continue;
            int top = 0;
            if (Sdl.GetWindowBordersSize(native.window, &top, nullptr, nullptr, nullptr) != 0 || top <= 0)
                continue;
            std::vector<HWND> frames;
            for (const auto& entry : windows_)
                frames.push_back(entry.first);
            FrameMirror::LearnTitleBar(top, frames);
            return;
        }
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
        // With SDL's signal handlers off and closing the last window not a
        // quit, SDL quits only when the connection to the display is lost.
        if (event.type == SDL_QUIT)
            EndUnshown(std::string("the connection to the ") + Sdl.GetCurrentVideoDriver() + " display was lost");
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

    void PresentDirty() override
    {
        for (auto& [frame, all] : TakeDirty()) {
            auto it = windows_.find(frame);
            if (it != windows_.end() && it->second.shown)
                PresentSurface(frame, it->second, all);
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
        Sdl.ConvertPixels(cx, 1, SDL_PIXELFORMAT_RGB888, pels, cx * 4, surface->format->format,
                          row + std::size_t(x) * surface->format->BytesPerPixel, surface->pitch);
    }

    // The changed rows into the window's SDL surface; the surface follows
    // the window's size, so it is all drawn again when it changes.
    void PresentSurface(HWND frame, NativeWindow& native, bool all)
    {
        SDL_Surface* surface = Sdl.GetWindowSurface(native.window);
        if (surface == nullptr)
            EndUnshownSdl("SDL_GetWindowSurface");
        if (surface != native.surface || surface->w != native.surfaceCx || surface->h != native.surfaceCy) {
            all = true;
            native.surface = surface;
            native.surfaceCx = surface->w;
            native.surfaceCy = surface->h;
        }
        if (SDL_MUSTLOCK(surface))
            Sdl.LockSurface(surface);
        if (all) {
            const ULONG bg = DESKTOP_WINDOW_BACKGROUND;
            Sdl.FillRect(surface, nullptr, Sdl.MapRGB(surface->format, Uint8(bg >> 16), Uint8(bg >> 8), Uint8(bg)));
        }
        SurfaceRows rows{surface};
        RECTL area{0, 0, 0, 0};
        const bool any = platform::TakeFrameChanges(frame, all, surface->w, surface->h, &PutRowSurface, &rows, area);
        if (SDL_MUSTLOCK(surface))
            Sdl.UnlockSurface(surface);
        if (all) {
            if (Sdl.UpdateWindowSurface(native.window) != 0)
                EndUnshownSdl("SDL_UpdateWindowSurface");
        } else if (any) {
            const SDL_Rect r{int(area.xLeft), int(area.yBottom), int(area.xRight - area.xLeft),
                             int(area.yTop - area.yBottom)};
            if (Sdl.UpdateWindowSurfaceRects(native.window, &r, 1) != 0)
                EndUnshownSdl("SDL_UpdateWindowSurfaceRects");
        }
    }

    Uint32 wakeEvent_ = SDL_USEREVENT;
    std::atomic<bool> wakePending_{false};
};

}  // namespace

std::unique_ptr<platform::Backend> CreateSdlBackend(std::string& error)
{
    std::unique_ptr<platform::Backend> backend;
    if (CreateX11Backend(backend, error))
        return backend;
    if (!OpenVideo(error))
        return nullptr;
    return std::make_unique<SdlBackend>();
}
