/*
 * Keeps desktop windows in step with the frames they mirror and gathers the frames whose pels
 * changed. FramePelsChanged marks a frame and wakes the window thread, which collects the marks
 * through TakeDirty. FollowFrame compares a frame's title, place, visibility and stacking with
 * what Mirrored remembers and returns the differences. One mutex guards the marks, the video flag
 * and the pending wake.
 */
#include "platform/mirror/frame_mirror.h"

#include <algorithm>
#include <string>
#include <utility>

namespace platform {

void FrameMirror::FramePelsChanged(HWND frame)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!video_)
            return;
        MarkLocked(frame, false);
        // The window thread takes every frame marked before it runs.
        if (wakeDue_)
            return;
        // Marks for frames A, B and A before the next TakeDirty cost one wake and leave two
        // entries.
        wakeDue_ = true;
    }
    // Called with the mutex released, so the woken thread can take the marks at once.
    Wake();
}

void FrameMirror::SetScreen(int x, int y, LONG cx, LONG cy)
{
    screenX_ = x;
    screenY_ = y;
    screenCx_ = cx;
    screenCy_ = cy;
}

FrameMirror::Follow FrameMirror::FollowFrame(HWND frame, Mirrored& m)
{
    Follow f;
    const ULONG flags = DesktopFrameFlags(frame);
    std::string title = (flags & FCF_TITLEBAR) != 0 ? DesktopWindowTitle(frame) : std::string();
    if (title != m.title) {
        m.title = std::move(title);
        f.retitle = true;
    }
    const Content c = ContentOf(frame);
    f.resized = c.cx != m.cx || c.cy != m.cy;
    // Until the first placement this reports a move, even if the position equals the stored one.
    f.moved = !m.placed || c.x != m.x || c.y != m.y;
    m.x = c.x;
    m.y = c.y;
    m.cx = c.cx;
    m.cy = c.cy;
    m.placed = true;
    if (f.resized)
        MarkDirty(frame, true);
    const bool visible = DesktopWindowVisible(frame);
    if (visible && !m.shown) {
        m.showDue = true;
    } else if (!visible) {
        m.showDue = false;
        f.hide = m.shown;
        m.shown = false;
    }
    const std::vector<HWND> frames = DesktopFrames();
    const bool top = !frames.empty() && frames.back() == frame;
    // Raises only on the change to topmost, not on every call while the frame stays there.
    f.raise = top && visible && !m.top && m.shown;
    m.top = top;
    return f;
}

FrameMirror::Content FrameMirror::ContentOf(HWND frame) const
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
    // Flips the bottom-up y: on a screen 768 high, a top edge at 700 lands 68 below screenY_.
    return Content{screenX_.load() + int(r.xLeft), screenY_.load() + int(screenCy_.load() - r.yTop), cx, cy};
}

void FrameMirror::LearnTitleBar(LONG top, const std::vector<HWND>& frames)
{
    titleBarKnown_ = true;
    const LONG old = titleBar_.exchange(top);
    if (old != top)
        Refit(old, frames);
}

void FrameMirror::Refit(LONG oldTitleBar, const std::vector<HWND>& frames)
{
    for (HWND frame : frames) {
        RECTL r{0, 0, 0, 0};
        if ((DesktopFrameFlags(frame) & FCF_TITLEBAR) == 0 || !DesktopWindowRect(frame, r))
            continue;
        // A 320-high frame with an old bar of 20 keeps its 300 client rows; a new bar of 28 makes
        // it 328.
        const LONG clientCy = std::max<LONG>(0, r.yTop - r.yBottom - oldTitleBar);
        WinSetWindowPos(frame, HWND_TOP, 0, 0, r.xRight - r.xLeft, clientCy + titleBar_.load(), SWP_SIZE);
    }
}

void FrameMirror::SetVideo(bool open)
{
    std::lock_guard<std::mutex> hold(mutex_);
    video_ = open;
    if (!open) {
        dirty_.clear();
        // Otherwise the first mark after reopening would find a wake pending and send none.
        wakeDue_ = false;
    }
}

void FrameMirror::MarkLocked(HWND frame, bool all)
{
    for (auto& [marked, whole] : dirty_)
        if (marked == frame) {
            // A later partial mark never weakens a whole one.
            whole = whole || all;
            return;
        }
    dirty_.emplace_back(frame, all);
}

void FrameMirror::MarkDirty(HWND frame, bool all)
{
    std::lock_guard<std::mutex> hold(mutex_);
    MarkLocked(frame, all);
}

void FrameMirror::ForgetDirty(HWND frame)
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(dirty_, [frame](const auto& marked) { return marked.first == frame; });
}

const FrameMirror::DirtyFrames& FrameMirror::TakeDirty()
{
    // Emptied first so the swap leaves dirty_ empty; the returned list lasts until the next call.
    taken_.clear();
    std::lock_guard<std::mutex> hold(mutex_);
    taken_.swap(dirty_);
    wakeDue_ = false;
    return taken_;
}

}  // namespace platform
