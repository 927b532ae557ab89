// The window manager's objects: message queues, window classes and windows
// with their pels, and what the rest of the platform asks of them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/blit.h"
#include "platform/desktop.h"
#include "platform/lock.h"
#include "platform/pm.h"
#include "platform/store.h"

namespace platform {

struct State;

// The part of a top-level frame (its own coordinates) whose pels changed
// since the backend last took them (TakeFrameChanges): every change of a pel
// of the frame or of a descendant adds to it (MarkChanged), and only a
// present empties it. One bounding rectangle; empty when xLeft >= xRight.
class ChangedArea {
public:
    void Add(const RECTL& r)
    {
        RECTL& c = area_;
        if (c.xLeft >= c.xRight || c.yBottom >= c.yTop)
            c = r;
        else
            c = RECTL{std::min(c.xLeft, r.xLeft), std::min(c.yBottom, r.yBottom), std::max(c.xRight, r.xRight),
                      std::max(c.yTop, r.yTop)};
    }
    // What changed since the last Take, left in place.
    RECTL Peek() const { return area_; }
    // What changed since the last Take.
    RECTL Take()
    {
        const RECTL c = area_;
        area_ = RECTL{0, 0, 0, 0};
        return c;
    }

private:
    RECTL area_{0, 0, 0, 0};
};

struct Queue {
    HMQ handle = NULLHANDLE;
    std::thread::id thread;
    std::deque<QMSG> messages;
    std::condition_variable_any wake;
    bool waiting = false;  // blocked in WinGetMsg
};

struct WindowClass {
    PFNWP proc = nullptr;
    ULONG style = 0;
};

struct Window {
    HWND handle = NULLHANDLE;
    HWND parent = NULLHANDLE;  // HWND_DESKTOP for top-level frames
    std::vector<HWND> children;  // bottom of the z-order first
    bool frame = false;
    ULONG frameFlags = 0;
    HWND client = NULLHANDLE;
    std::string title;
    std::string className;
    PFNWP proc = nullptr;  // nullptr for frames: default processing
    ULONG classStyle = 0;
    ULONG id = 0;
    LONG x = 0, y = 0, cx = 0, cy = 0;
    bool visible = false;
    bool destroying = false;
    HMQ queue = NULLHANDLE;
    std::thread::id thread;

    // Update region as a bounding rectangle; empty when xLeft >= xRight.
    RECTL update{0, 0, 0, 0};
    std::uint64_t invalidations = 0;  // tells WinEndPaint whether paint came in between

    // Own pels, 0x00RRGGBB, top row first (as a display takes them);
    // storeCx x storeCy of cx x cy. Row(y) is the row y from the bottom.
    // Frames keep none: their title bar and background are drawn when
    // pictures are composed. Until something other than an erase is drawn,
    // pels stays empty and every pel shows DESKTOP_WINDOW_BACKGROUND: a
    // window that is only ever erased (or sized huge and never drawn) takes
    // no memory. Drawing calls StorePels first.
    LONG storeCx = 0, storeCy = 0;
    PelStore pels;
    // The last blit from a bitmap into pels (see ShownBitmap).
    ShownBitmap shown;
    // Runs a blit left unwritten in pels (see StoreRuns): Row writes a row's
    // runs before giving it, so everything but the blit and the present
    // sees the pels.
    mutable StoreRuns runs;

    // Row top (from the top) as it is, runs left unwritten.
    ULONG* RowAsIs(std::size_t top) const
    {
        return const_cast<ULONG*>(pels.data()) + top * std::size_t(storeCx);
    }
    void WriteAllRuns() const
    {
        if (runs.Any())
            runs.WriteAll(RowAsIs(0), std::size_t(storeCx));
    }

    bool Flat() const { return pels.empty(); }
    // The store row (from the top) of row y from the bottom.
    std::size_t Top(LONG y) const { return std::size_t(storeCy - 1 - y); }
    ULONG* Row(LONG y)
    {
        const std::size_t top = Top(y);
        if (runs.In(top))
            runs.Write(top, RowAsIs(top));
        return RowAsIs(top);
    }
    const ULONG* Row(LONG y) const { return const_cast<Window*>(this)->Row(y); }
    // The pel at (x, y) of the store.
    ULONG PelAt(LONG x, LONG y) const { return Flat() ? DESKTOP_WINDOW_BACKGROUND : Row(y)[x]; }

    HDC dc = NULLHANDLE;

    // Top-level frames: what the backend has yet to present.
    ChangedArea changed;

    bool NeedsPaint() const { return update.xLeft < update.xRight && update.yBottom < update.yTop; }
};

// Top-level frame that holds the window (itself for a top-level frame).
HWND TopLevelOf(State& s, HWND hwnd);
// Window rectangle in screen coordinates.
RECTL ScreenRect(State& s, const Window& w);
// Shown, with every ancestor shown.
bool IsShown(State& s, const Window& w);

// The part of a window that has pels: its size within the store limits.
SIZEL ViewSize(const Window& w);
// Sizes the window's pel store to its size, keeping the pels that stay.
void ResizeStore(Window& w);
// The window's pels for drawing (Row), taken (all background) if it had none.
void StorePels(Window& w);
// The same for a caller that writes every pel: a store taken now is not
// filled with the background first.
void TakeStoreUnfilled(Window& w);
LONG TitleBarHeight(State& s);

// Adds the rectangle (window coordinates; nullptr: all) to the update region.
void InvalidateWindow(State& s, Window& w, const RECTL* rect, bool children);
// Wakes the thread of the queue (and the backend's native wait).
void WakeQueue(State& s, Queue& q);
void NotifyIdleChanged(State& s);
// A posted message or a shown window needing paint waits for the queue.
bool QueueHasWork(State& s, const Queue& q);

// Composes the window with its visible children into dst (bottom row first,
// dstCx x dstCy), the window's lower-left corner at (ox, oy) of dst.
void ComposeWindow(State& s, const Window& w, ULONG* dst, LONG dstCx, LONG dstCy, LONG ox, LONG oy,
                   const RECTL& clip);

// Notes that the pels of rect (the window's coordinates, cut to it) changed,
// in the changed area of its top-level frame; nullptr: all of the window.
void MarkChanged(State& s, Window& w, const RECTL* rect);
// Tells the backend that the window's pels changed, leaving the lock first.
void NotifyPels(Guard& g, State& s, HWND window);

}  // namespace platform
