// What the real-window backends (Xlib on X11, SDL2 elsewhere) share: the
// platform's screen is the first monitor of the native one, the title bar
// is as high as the window manager says, and the frames whose pels changed
// are kept until the window thread shows them.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/desktop.h"

namespace platform {

class FrameMirror : public Backend {
public:
    SIZEL ScreenSize() const override { return SIZEL{screenCx_.load(), screenCy_.load()}; }
    LONG TitleBarHeight() const override { return titleBar_.load(); }

    void FramePelsChanged(HWND frame) override;

    // What a backend keeps of each frame's native window: the state last
    // given to it (top-left origin, content area), to tell what a
    // FrameChanged changed.
    struct Mirrored {
        int x = 0, y = 0, cx = 0, cy = 0;
        bool placed = false;
        bool shown = false;
        bool showDue = false;  // shown once the program's queue is empty
        bool top = false;
        std::string title;
    };

protected:
    struct Content {
        int x, y, cx, cy;  // top-left origin
    };

    // What the native window must do to follow its frame.
    struct Follow {
        bool retitle = false;  // to m.title
        bool resized = false, moved = false;
        bool hide = false, raise = false;
    };
    // Takes the frame's title, content place and size, visibility and
    // place in the z-order into m, and tells what the native window must
    // do. A frame that becomes visible is only marked showDue, so that the
    // size and place it takes on its way there are never seen; a resized
    // one is marked dirty whole.
    Follow FollowFrame(HWND frame, Mirrored& m);

    // The first monitor's place and size, top-left origin.
    void SetScreen(int x, int y, LONG cx, LONG cy);

    // The client area in the desktop's top-left coordinates. Native windows
    // cannot be empty, so a frame too small for its title bar shows one row.
    Content ContentOf(HWND frame) const;

    // The height of the window manager's title bar, once it tells it for a
    // decorated window; false once it was told (nothing more to learn).
    // Frames were fitted with the height used until then: each decorated
    // frame of frames is sized anew so that its client keeps its size and
    // place, and nothing on the screen moves.
    bool TitleBarUnknown() const { return !titleBarKnown_; }
    void LearnTitleBar(LONG top, const std::vector<HWND>& frames);

    // Backend open: FramePelsChanged records (and wakes) only while it is.
    void SetVideo(bool open);

    // all: show all of the frame, not just what changed.
    void MarkDirty(HWND frame, bool all);
    void ForgetDirty(HWND frame);
    // The frames marked since the last take, each with its all; window
    // thread only, valid until the next take. Both lists keep their room,
    // so that steady playback allocates nothing.
    using DirtyFrames = std::vector<std::pair<HWND, bool>>;
    const DirtyFrames& TakeDirty();

    // Guards video_ (read by Wake and FramePelsChanged from any thread) and
    // the frames whose pels changed since they were last shown. Never held
    // while calling the platform, which calls in with its own lock held.
    std::mutex mutex_;
    bool video_ = false;

private:
    void MarkLocked(HWND frame, bool all);  // with mutex_ held
    void Refit(LONG oldTitleBar, const std::vector<HWND>& frames);

    std::atomic<int> screenX_{0};
    std::atomic<int> screenY_{0};
    std::atomic<LONG> screenCx_{DESKTOP_DEFAULT_CX};
    std::atomic<LONG> screenCy_{DESKTOP_DEFAULT_CY};
    // Used for SV_CYTITLEBAR until the window manager has told the real
    // height, and where it never does (no window manager, or an undecorated
    // one).
    std::atomic<LONG> titleBar_{DESKTOP_TITLEBAR_HEIGHT};
    bool titleBarKnown_ = false;  // window thread only
    DirtyFrames dirty_;
    DirtyFrames taken_;  // window thread only
    // A wake is on its way for what dirty_ holds: changes after it need none.
    bool wakeDue_ = false;
};

}  // namespace platform
