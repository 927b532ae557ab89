// The Xlib desktop backend. The platform keeps the window tree and every
// window's pels; this backend mirrors each top-level frame of the window
// thread as an X window and shows what changed in the frame's content since
// it was last shown, mostly on the window thread, inside WaitEvents. Another
// thread's blit (the decoder's) into a frame that two requests carry is
// shown by that thread at once, so that steady playback of such an
// animation wakes no other thread; otherwise it marks the frame dirty and
// wakes the window thread through an eventfd that it polls beside the X
// connection. Every use of Xlib and of what the presents keep is under one
// lock of the backend's (Connection::mutex).
//
// The parts, one file each: the connection (x11_connection.cpp), the
// screen and its monitors (x11_screens.cpp), the native windows
// (x11_windows.cpp), the event loop and its wake-up (x11_events.cpp), and
// the present path (x11_present.cpp). This class ties them: it keeps the
// native windows of the frames and answers what the parts ask of them.
#include "platform/x11/x11_backend.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/eventfd.h>

#include "platform/desktop.h"
#include "platform/mirror/native_frames.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_events.h"
#include "platform/x11/x11_present.h"
#include "platform/x11/x11_screens.h"
#include "platform/x11/x11_windows.h"

namespace {

using x11::NativeWindow;

class X11Backend final : public platform::NativeFrames<NativeWindow>,
                         private x11::EventTarget,
                         private x11::PresentTarget {
public:
    X11Backend(Display* display, Visual* visual, int depth, int wakeFd)
        : x_(display, visual, depth), screens_(display, x_.root), events_(x_, screens_, *this, wakeFd),
          present_(x_, *this)
    {
        ScreenChanged();
        SetVideo(true);
    }
    ~X11Backend() override { Close(); }

    // The display stays open from the backend's creation to its end.
    bool Open() override
    {
        std::lock_guard<std::recursive_mutex> x(x_.mutex);
        SetVideo(true);
        present_.Open();
        return true;
    }

    void Close() override
    {
        std::lock_guard<std::recursive_mutex> x(x_.mutex);
        for (auto& [frame, native] : windows_)
            DestroyNative(native);
        windows_.clear();
        SetVideo(false);
        present_.Close();
        XFlush(x_.display);
    }

    void FrameCreated(HWND frame) override
    {
        if (!OnWindowThread())
            return;
        std::lock_guard<std::recursive_mutex> x(x_.mutex);
        if (windows_.count(frame) == 0)
            CreateNative(frame);
    }

    void FrameDestroyed(HWND frame) override
    {
        std::lock_guard<std::recursive_mutex> x(x_.mutex);
        NativeFrames::FrameDestroyed(frame);
    }

    void FrameChanged(HWND frame) override
    {
        std::lock_guard<std::recursive_mutex> x(x_.mutex);
        NativeFrames::FrameChanged(frame);
    }

    void FramePelsChanged(HWND frame) override
    {
        if (OnWindowThread() || platform::PlatformLockHeldHere() || !present_.Here(frame))
            FrameMirror::FramePelsChanged(frame);
    }

    bool WaitEvents() override
    {
        std::unique_lock<std::recursive_mutex> x(x_.mutex);
        // With no window there is nothing of the X server's to wait for, so
        // the platform waits instead.
        if (!StartWait())
            return false;
        events_.Wait(x);
        LearnTitleBar();
        PresentDirty();
        return true;
    }

    void Wake() override { events_.Wake(); }

private:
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
        x11::MakeWindow(x_, frame, flags, native);
        if (native.xwindow == 0)
            return;
        native.placed = true;
        present_.PrepareStore(native);
        Sync(frame, windows_[frame] = native);
    }

    void DestroyNative(NativeWindow& native) override { x11::DestroyWindow(x_, native); }

    // Brings the native window to the frame's state: title, size, position,
    // visibility and whether it is the top frame; it is mapped by ShowDue.
    void Sync(HWND frame, NativeWindow& native) override
    {
        if (native.xwindow == 0)
            return;
        const Follow f = FollowFrame(frame, native);
        if (f.retitle)
            x11::SetTitle(x_, native.xwindow, native.title);
        if (f.resized || f.moved)
            x11::PlaceWindow(x_, native);
        if (f.resized)
            present_.PrepareStore(native);
        if (f.hide)
            x11::Withdraw(x_, native);
        if (f.raise)
            x11::Raise(x_, native);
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
            x11::Map(x_, native);
            mapped = true;
            MarkDirty(frame, true);
        }
        if (mapped)
            XFlush(x_.display);
    }

    void PresentDirty() override { present_.Dirty(TakeDirty()); }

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

    // x11::EventTarget
    NativeWindow* FindWindow(::Window window, HWND& frame) override
    {
        for (auto& [h, native] : windows_)
            if (native.xwindow == window) {
                frame = h;
                return &native;
            }
        return nullptr;
    }

    void Exposed(HWND frame) override
    {
        MarkDirty(frame, true);
        const HWND client = DesktopFrameClient(frame);
        WinInvalidateRect(client != NULLHANDLE ? client : frame, nullptr, TRUE);
    }

    void ScreenChanged() override
    {
        const x11::Bounds bounds = screens_.FirstMonitor();
        SetScreen(bounds.x, bounds.y, bounds.cx, bounds.cy);
    }

    bool DoDue() override { return present_.PrepareDueStore(); }

    // x11::PresentTarget
    NativeWindow* Shown(HWND frame, int& cx, int& cy) override
    {
        auto it = windows_.find(frame);
        if (it == windows_.end() || !it->second.shown || it->second.gc == nullptr)
            return nullptr;
        NativeWindow& n = it->second;
        cx = n.givenCx > 0 ? n.givenCx : n.cx;
        cy = n.givenCy > 0 ? n.givenCy : n.cy;
        return &n;
    }

    void ShowLater(HWND frame) override
    {
        MarkDirty(frame, true);
        Wake();
    }

    void WakeWindowThread() override { Wake(); }

    // Declared first, so that it goes last: the display closes after the
    // parts are done with it.
    x11::Connection x_;
    x11::Screens screens_;
    x11::Events events_;
    x11::Present present_;
    // windows_ (NativeFrames): changed on the window thread alone, always
    // under Connection::mutex; read there, and by a thread that shows its
    // own blit (Present::Here, through Shown) under Connection::mutex.
};

}  // namespace

bool CreateX11Backend(std::unique_ptr<platform::Backend>& backend, std::string& error)
{
    Display* display = nullptr;
    if (!x11::ProbeX11(error, display))
        return false;
    if (display == nullptr)
        return true;
    Visual* visual = nullptr;
    int depth = 0;
    if (!x11::FindX11(display, visual, depth)) {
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
