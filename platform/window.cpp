// The window manager: anchor blocks, message queues, classes, the window
// tree with frames and clients, messages, invalidation, and the windows'
// stores and pictures.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/core.h"
#include "platform/rect.h"

namespace platform {

// Keeps the window tree and the per-thread message queues in one shared State and turns calls on
// them into messages, update regions and changed areas for the backend. The public Win functions
// take the state's lock, look windows up by handle, and release the lock before running a window
// procedure, which may call back in and create or destroy windows. After such a gap a window has
// to be looked up again by handle, not reached through an old pointer. An anchor block comes
// first, then a queue, then windows, which belong to the thread of that queue. Posted messages
// wait in the queue, while paint is derived from update regions once no posted message matches.
HWND TopLevelOf(State& s, HWND hwnd)
{
    Window* w = FindIn(s.windows, hwnd);
    while (w != nullptr && w->parent != HWND_DESKTOP)
        w = FindIn(s.windows, w->parent);
    return w != nullptr ? w->handle : NULLHANDLE;
}

// Coordinates that add up past the LONG range stay at its ends.
static LONG Saturate(std::int64_t v)
{
    return LONG(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Positions are relative to the parent's lower-left corner, so the walk adds up every ancestor's
// position. A client at (0, 0) of size 300 x 180 in a top-level frame at (100, 50) gives the
// rectangle (100, 50, 400, 230).
RECTL ScreenRect(State& s, const Window& w)
{
    // The sums are kept in 64 bits and cut to the LONG range only at the end, so deep nesting or
    // extreme positions cannot wrap round.
    std::int64_t x = w.x, y = w.y;
    for (Window* p = FindIn(s.windows, w.parent); p != nullptr; p = FindIn(s.windows, p->parent)) {
        x += p->x;
        y += p->y;
    }
    return RECTL{Saturate(x), Saturate(y), Saturate(x + w.cx), Saturate(y + w.cy)};
}

// The walk starts at the window itself and goes up, so one hidden ancestor hides the whole subtree
// without changing the visible flags below it.
bool IsShown(State& s, const Window& w)
{
    for (const Window* p = &w; p != nullptr; p = FindIn(s.windows, p->parent))
        if (!p->visible)
            return false;
    return true;
}

SIZEL ViewSize(const Window& w)
{
    // Clamping first makes both sides non-negative and bounded before they are multiplied.
    LONG cx = std::clamp<LONG>(w.cx, 0, MAX_STORE_SIDE);
    LONG cy = std::clamp<LONG>(w.cy, 0, MAX_STORE_SIDE);
    // Too many pels: a short side is kept whole and the long one cut, two
    // long ones are both cut to the square.
    if (std::int64_t(cx) * cy > MAX_STORE_PELS) {
        // Neither divisor can be zero here, since the product is above the limit. With a limit of
        // 100 pels and a square side of 10, for instance, 50 x 4 becomes 25 x 4, and 50 x 40
        // becomes 10 x 10.
        if (cy <= MAX_STORE_SQUARE)
            cx = LONG(MAX_STORE_PELS / cy);
        else if (cx <= MAX_STORE_SQUARE)
            cy = LONG(MAX_STORE_PELS / cx);
        else
            cx = cy = MAX_STORE_SQUARE;
    }
    return SIZEL{cx, cy};
}

// Must run after each change of a window's size, because Row computes its address from storeCx and
// storeCy, not from cx and cy. A window that was never drawn on stays without memory; only its
// recorded store size changes.
void ResizeStore(Window& w)
{
    // A frame gets a store size of zero because ComposeWindow draws it from its flags and colours.
    const SIZEL size = w.frame ? SIZEL{0, 0} : ViewSize(w);
    const LONG cx = size.cx, cy = size.cy;
    if (cx == w.storeCx && cy == w.storeCy)
        return;
    // The remembered blit and its unwritten runs describe the old layout. The runs are written out
    // before they are dropped, or the rows copied below would lack those pels.
    w.shown.Forget();
    w.WriteAllRuns();
    w.runs.Drop();
    if (w.Flat() || cx == 0 || cy == 0) {
        // All background, before and after.
        w.pels.Release();
        w.storeCx = cx;
        w.storeCy = cy;
        return;
    }
    // The new store is built beside the old one, since Row still has to read the old pels with the
    // old storeCx and storeCy. The sizes are therefore updated only after the copy and the swap.
    PelStore pels;
    pels.Assign(std::size_t(cx) * std::size_t(cy), DESKTOP_WINDOW_BACKGROUND);
    // Rows from the bottom keep their place.
    const LONG keepCx = std::min(cx, w.storeCx), keepCy = std::min(cy, w.storeCy);
    // Rows are counted from the bottom but stored from the top. When the height grows from 3 to 5,
    // row 0 moves from stored row 2 to stored row 4, and the new space appears at the top.
    for (LONG row = 0; keepCx > 0 && row < keepCy; row++)
        std::copy_n(w.Row(row), keepCx, pels.data() + std::size_t(cy - 1 - row) * std::size_t(cx));
    w.pels.swap(pels);
    w.storeCx = cx;
    w.storeCy = cy;
}

// Call it before writing through Row: a flat window has no pels for Row to point into. A store
// that already exists keeps its contents.
void StorePels(Window& w)
{
    // The caller is about to change pels, so the remembered blit no longer describes them, even
    // when the store already exists.
    w.shown.Forget();
    if (w.Flat())
        w.pels.Assign(std::size_t(w.storeCx) * std::size_t(w.storeCy), DESKTOP_WINDOW_BACKGROUND);
}

void TakeStoreUnfilled(Window& w)
{
    w.shown.Forget();
    // Unlike StorePels, this leaves a newly taken store's contents unspecified, so a pel the
    // caller skips would show garbage.
    if (w.Flat())
        w.pels.Take(std::size_t(w.storeCx) * std::size_t(w.storeCy));
}

// Cuts the rectangle to the window, moves it up through the ancestors and adds it to the top-level
// frame's changed area. It only records the change; telling the backend is a separate step.
void MarkChanged(State& s, Window& w, const RECTL* rect)
{
    std::int64_t x0 = 0, y0 = 0, x1 = w.cx, y1 = w.cy;
    if (rect != nullptr) {
        x0 = std::max<std::int64_t>(x0, rect->xLeft);
        y0 = std::max<std::int64_t>(y0, rect->yBottom);
        x1 = std::min<std::int64_t>(x1, rect->xRight);
        y1 = std::min<std::int64_t>(y1, rect->yTop);
    }
    // An empty rectangle must not reach the changed area, where it could stretch the bounding box
    // over pels that did not change.
    if (x0 >= x1 || y0 >= y1)
        return;
    // Into the top-level frame's coordinates.
    Window* top = &w;
    // The position of each window below the top is added, but not that of the top-level frame
    // itself, so the result is in frame coordinates. A change of (0, 0, 10, 10) in a child at (20,
    // 30) of a client at (0, 0) becomes (20, 30, 30, 40).
    while (top->parent != HWND_DESKTOP) {
        x0 += top->x;
        x1 += top->x;
        y0 += top->y;
        y1 += top->y;
        top = FindIn(s.windows, top->parent);
        // With a broken parent chain there is no frame to record the change in, so it is dropped.
        if (top == nullptr)
            return;
    }
    const RECTL r{Saturate(x0), Saturate(y0), Saturate(x1), Saturate(y1)};
    top->changed.Add(r);
}

// Paints the window first and then its children over it, recursively. The window's own visible
// flag is not tested here, only those of its descendants, so the caller decides whether the root
// is drawn.
void ComposeWindow(State& s, const Window& w, ULONG* dst, LONG dstCx, LONG dstCy, LONG ox, LONG oy,
                   const RECTL& clipIn)
{
    // The clip is the overlap of the caller's clip, the destination and the window. It keeps the
    // row writes inside dst, and because it is handed on to the children, a child cannot paint
    // outside its parent.
    const RECTL clip = IntersectRect(IntersectRect(clipIn, RECTL{0, 0, dstCx, dstCy}),
                                     RECTL{ox, oy, LONG(std::int64_t(ox) + w.cx), LONG(std::int64_t(oy) + w.cy)});
    if (clip.xLeft >= clip.xRight || clip.yBottom >= clip.yTop)
        return;
    // A frame shows its background and, at its top, the title bar.
    const LONG barBottom = w.frame && (w.frameFlags & FCF_TITLEBAR) != 0 ? w.cy - TitleBarHeight(s) : w.cy;
    for (LONG y = clip.yBottom; y < clip.yTop; y++) {
        ULONG* row = dst + std::size_t(y) * std::size_t(dstCx);
        const LONG wy = y - oy;
        if (w.frame) {
            // Rows count from the bottom, so the title bar is the highest ones. For a frame 200
            // high with a bar of 20, rows 180 to 199 take the title colour.
            std::fill(row + clip.xLeft, row + clip.xRight,
                      wy >= barBottom ? DESKTOP_TITLEBAR_COLOUR : DESKTOP_WINDOW_BACKGROUND);
            continue;
        }
        if (w.Flat()) {
            std::fill(row + clip.xLeft, row + clip.xRight, DESKTOP_WINDOW_BACKGROUND);
            continue;
        }
        for (LONG x = clip.xLeft; x < clip.xRight; x++) {
            const LONG wx = x - ox;
            // The store can be smaller than the window when ViewSize cut it; pels beyond it show
            // the background. Row also writes out any pending runs of that row before it is read.
            row[x] = wx < w.storeCx && wy < w.storeCy ? w.Row(LONG(wy))[wx] : DESKTOP_WINDOW_BACKGROUND;
        }
    }
    // Children are listed from the bottom of the z-order, so later ones correctly cover earlier
    // ones.
    for (HWND h : w.children) {
        const Window* c = FindWindow(s, h);
        if (c != nullptr && c->visible)
            ComposeWindow(s, *c, dst, dstCx, dstCy, LONG(std::int64_t(ox) + c->x), LONG(std::int64_t(oy) + c->y), clip);
    }
}

// Returns with the guard unlocked, so the caller must not touch the state afterwards without
// locking again.
void NotifyPels(Guard& g, State& s, HWND window)
{
    // The frame and the backend are looked up while the lock is still held; the notification then
    // needs only these two values.
    const HWND top = TopLevelOf(s, window);
    Backend& b = CurrentBackend(s);
    g.unlock();
    if (top != NULLHANDLE)
        b.FramePelsChanged(top);
}

LONG TitleBarHeight(State& s)
{
    return CurrentBackend(s).TitleBarHeight();
}

static RECTL Intersect(const RECTL& a, const RECTL& b)
{
    RECTL r{std::max(a.xLeft, b.xLeft), std::max(a.yBottom, b.yBottom), std::min(a.xRight, b.xRight),
            std::min(a.yTop, b.yTop)};
    // Disjoint rectangles would give crossed edges; they are turned into the all-zero rectangle so
    // that callers get one form of empty.
    if (r.xLeft >= r.xRight || r.yBottom >= r.yTop)
        r = RECTL{0, 0, 0, 0};
    return r;
}

static bool IsEmpty(const RECTL& r)
{
    return r.xLeft >= r.xRight || r.yBottom >= r.yTop;
}

// Signals the condition variables only. Posting, invalidating and positioning calls wake the
// backend themselves, since a thread inside WaitEvents is not waiting on q.wake.
void WakeQueue(State& s, Queue& q)
{
    q.wake.notify_all();
    NotifyIdleChanged(s);
}

void NotifyIdleChanged(State& s)
{
    s.idleChanged.notify_all();
}

// Grows the update region from which WinGetMsg later makes WM_PAINT; nothing is painted here. The
// region is a single bounding box, so (0, 0, 10, 10) and (50, 50, 60, 60) together become (0, 0,
// 60, 60).
void InvalidateWindow(State& s, Window& w, const RECTL* rect, bool children)
{
    RECTL r = Intersect(rect != nullptr ? *rect : RECTL{0, 0, w.cx, w.cy}, RECTL{0, 0, w.cx, w.cy});
    // Frames draw themselves; only windows with a procedure take WM_PAINT.
    if (!IsEmpty(r) && w.proc != nullptr) {
        if (IsEmpty(w.update))
            w.update = r;
        else
            w.update = RECTL{std::min(w.update.xLeft, r.xLeft), std::min(w.update.yBottom, r.yBottom),
                             std::max(w.update.xRight, r.xRight), std::max(w.update.yTop, r.yTop)};
        // Counted even when the region does not grow, so that an invalidation during a paint can
        // still be noticed when the paint ends.
        w.invalidations++;
        // A window whose queue was destroyed keeps its update region but has no thread to wake.
        if (Queue* q = FindQueue(s, w.queue))
            WakeQueue(s, *q);
    }
    if (!children)
        return;
    // Children are visited even if this window takes no paint itself, which is how invalidating a
    // frame reaches its client.
    for (HWND h : w.children) {
        Window* c = FindWindow(s, h);
        if (c == nullptr)
            continue;
        const RECTL own = rect != nullptr ? *rect : RECTL{0, 0, w.cx, w.cy};
        // The rectangle is shifted into the child's coordinates and cut there by the recursive
        // call. A span of 10 to 50 in the parent becomes -10 to 30 for a child at x = 20, and then
        // 0 to 30.
        const RECTL inChild{Saturate(std::int64_t(own.xLeft) - c->x), Saturate(std::int64_t(own.yBottom) - c->y),
                            Saturate(std::int64_t(own.xRight) - c->x), Saturate(std::int64_t(own.yTop) - c->y)};
        InvalidateWindow(s, *c, &inChild, true);
    }
}

// Backend notifications leave the lock first: the backend may call back.
static void TellBackend(Guard& g, void (Backend::*what)(HWND), HWND frame)
{
    // The guard is locked again on return, but the state may have changed in between. Callers must
    // look windows up again by handle and keep no pointer across this call.
    State& s = S();
    if (frame == NULLHANDLE || s.backend == nullptr)
        return;
    Backend& b = *s.backend;
    g.unlock();
    (b.*what)(frame);
    g.lock();
}

}  // namespace platform

using namespace platform;

// ---------------------------------------------------------------- anchor blocks and queues

HAB WinInitialize(ULONG)
{
    State& s = S();
    Guard g(s.lock);
    // Only the first anchor block opens the backend. If that fails the count stays at zero, so a
    // later call tries again.
    if (s.anchors == 0) {
        if (!CurrentBackend(s).Open())
            return NULLHANDLE;
    }
    s.anchors++;
    return NewHandle(s);
}

BOOL WinTerminate(HAB hab)
{
    State& s = S();
    Guard g(s.lock);
    if (hab == NULLHANDLE || s.anchors == 0)
        return FALSE;
    // The backend closes when the count of anchor blocks returns to zero; earlier calls only lower
    // it.
    if (--s.anchors == 0)
        CurrentBackend(s).Close();
    return TRUE;
}

HMQ WinCreateMsgQueue(HAB hab, LONG)
{
    State& s = S();
    Guard g(s.lock);
    // A thread may own one queue at a time, which lets CurrentQueue find it from the thread alone.
    if (hab == NULLHANDLE || s.anchors == 0 || CurrentQueue(s) != nullptr)
        return NULLHANDLE;
    auto q = std::make_unique<Queue>();
    q->handle = NewHandle(s);
    q->thread = std::this_thread::get_id();
    // The handle is saved first because q is empty once it has been moved into the map.
    const HMQ h = q->handle;
    s.queues[h] = std::move(q);
    s.everHadQueue = true;
    NotifyIdleChanged(s);
    return h;
}

BOOL WinDestroyMsgQueue(HMQ hmq)
{
    State& s = S();
    Guard g(s.lock);
    Queue* q = FindQueue(s, hmq);
    // Only the thread that created the queue may destroy it.
    if (q == nullptr || q->thread != std::this_thread::get_id())
        return FALSE;
    // Windows of the queue stay in the tree but no longer take messages.
    for (auto& [h, w] : s.windows)
        if (w->queue == hmq)
            w->queue = NULLHANDLE;
    s.queues.erase(hmq);
    NotifyIdleChanged(s);
    return TRUE;
}

// ---------------------------------------------------------------- classes and windows

BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, ULONG)
{
    State& s = S();
    Guard g(s.lock);
    if (hab == NULLHANDLE || pszClassName == nullptr || pfnWndProc == nullptr)
        return FALSE;
    // Registering a name again replaces its entry. Windows already created are unaffected, since
    // they hold their own copies of the procedure and style.
    s.classes[pszClassName] = WindowClass{pfnWndProc, flStyle};
    return TRUE;
}

// Creates a window of size zero, hidden and at the top of its siblings. The parent must be the
// desktop or an existing window, as it is dereferenced without a check.
static Window& AddWindow(State& s, HWND parent, Queue& q)
{
    auto w = std::make_unique<Window>();
    w->handle = NewHandle(s);
    w->parent = parent;
    w->queue = q.handle;
    w->thread = q.thread;
    // The map owns the window through a pointer, so this reference stays valid after the move.
    Window& ref = *w;
    s.windows[w->handle] = std::move(w);
    if (parent == HWND_DESKTOP)
        s.topLevel.push_back(ref.handle);
    else
        FindWindow(s, parent)->children.push_back(ref.handle);
    return ref;
}

// Lays the client out in the frame: all of it, less the title bar at the top.
static void LayOutFrame(State& s, Window& frame)
{
    Window* client = FindWindow(s, frame.client);
    if (client == nullptr)
        return;
    // The origin is the lower-left corner, so the client stays at (0, 0) and only loses height. A
    // 300 x 200 frame with a bar of 20 gets a 300 x 180 client; a frame lower than its bar gets a
    // client of height 0.
    const LONG bar = (frame.frameFlags & FCF_TITLEBAR) != 0 ? TitleBarHeight(s) : 0;
    const LONG cx = frame.cx, cy = std::max<LONG>(0, frame.cy - bar);
    client->x = 0;
    client->y = 0;
    // An unchanged size skips the rest, so moving a frame does not repaint its client.
    if (client->cx != cx || client->cy != cy) {
        client->cx = cx;
        client->cy = cy;
        ResizeStore(*client);
        InvalidateWindow(s, *client, nullptr, false);
    }
}

HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass, PCSZ pszTitle,
                        ULONG styleClient, HMODULE, ULONG idResources, PHWND phwndClient)
{
    State& s = S();
    Guard g(s.lock);
    Queue* q = CurrentQueue(s);
    // Everything that can be refused is checked before the first window is added, so an early
    // failure leaves no half-built frame in the tree.
    if (q == nullptr)
        return NULLHANDLE;
    if (hwndParent != HWND_DESKTOP) {
        Window* parent = FindWindow(s, hwndParent);
        if (parent == nullptr || parent->thread != q->thread)
            return NULLHANDLE;
    }
    const WindowClass* cls = nullptr;
    // Without a class name the frame is created with no client. An unknown name fails the whole
    // call.
    if (pszClientClass != nullptr) {
        auto it = s.classes.find(pszClientClass);
        if (it == s.classes.end())
            return NULLHANDLE;
        cls = &it->second;
    }

    Window& frame = AddWindow(s, hwndParent, *q);
    frame.frame = true;
    frame.frameFlags = pflCreateFlags != nullptr ? *pflCreateFlags : 0;
    frame.title = pszTitle != nullptr ? pszTitle : "";
    frame.id = idResources;
    frame.visible = (flStyle & WS_VISIBLE) != 0;
    // Handles and the procedure are kept in locals because the frame and client may be destroyed
    // while the lock is released further down.
    const HWND hframe = frame.handle;
    HWND hclient = NULLHANDLE;
    PFNWP proc = nullptr;
    if (cls != nullptr) {
        Window& client = AddWindow(s, hframe, *q);
        client.className = pszClientClass;
        client.proc = proc = cls->proc;
        client.classStyle = cls->style;
        client.id = 0x8008;  // the old platform's client id
        client.visible = (styleClient & WS_VISIBLE) != 0;
        hclient = client.handle;
        FindWindow(s, hframe)->client = hclient;
    }
    LayOutFrame(s, *FindWindow(s, hframe));
    // Stored before WM_CREATE is sent, so the procedure can already find its window in the
    // caller's variable.
    if (phwndClient != nullptr)
        *phwndClient = hclient;

    if (hwndParent == HWND_DESKTOP) {
        TellBackend(g, &Backend::FrameCreated, hframe);
    } else {
        const HWND top = TopLevelOf(s, hframe);
        if (Window* t = FindWindow(s, top))
            MarkChanged(s, *t, nullptr);
        CurrentBackend(s).FramePelsChanged(top);
    }
    // The procedure runs without the lock because it is free to call back into these functions.
    // Its result is ignored.
    if (hclient != NULLHANDLE && proc != nullptr) {
        g.unlock();
        proc(hclient, WM_CREATE, nullptr, nullptr);
        g.lock();
    }
    if (Window* client = FindWindow(s, hclient))
        InvalidateWindow(s, *client, nullptr, true);
    // The procedure may have destroyed the frame during WM_CREATE; the caller then gets NULLHANDLE
    // rather than a dead handle.
    return FindWindow(s, hframe) != nullptr ? hframe : NULLHANDLE;
}

// Lists a window before its descendants. WinDestroyWindow reads the list forwards to notify and
// backwards to erase.
static void CollectPreOrder(State& s, HWND hwnd, std::vector<HWND>& out)
{
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return;
    out.push_back(hwnd);
    for (HWND c : std::vector<HWND>(w->children))
        CollectPreOrder(s, c, out);
}

static void Unlink(State& s, Window& w)
{
    // The parent must still be in the map, or at() throws. Erasing children before their parents
    // guarantees that.
    auto& siblings = w.parent == HWND_DESKTOP ? s.topLevel : s.windows.at(w.parent)->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), w.handle), siblings.end());
}

// Works in two passes over the subtree: the first lets each procedure hear WM_DESTROY while the
// windows still exist, the second removes them from the tree, the queues and the map.
BOOL WinDestroyWindow(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr || w->thread != std::this_thread::get_id())
        return FALSE;
    // Both facts are taken now, since w may no longer be valid once TellBackend has released the
    // lock.
    const bool topLevel = w->parent == HWND_DESKTOP;
    const HWND top = TopLevelOf(s, hwnd);
    if (topLevel)
        TellBackend(g, &Backend::FrameDestroyed, hwnd);

    // WM_DESTROY goes to the window first, then to its children depth first;
    // each is marked as going before it hears it, so calls on it fail after.
    std::vector<HWND> order;
    CollectPreOrder(s, hwnd, order);
    for (HWND h : order) {
        Window* d = FindIn(s.windows, h);
        // A handler called earlier in this loop may itself have destroyed this window, or a nested
        // call may already be taking it down.
        if (d == nullptr || d->destroying)
            continue;
        const PFNWP proc = d->proc;
        if (proc != nullptr) {
            g.unlock();
            proc(h, WM_DESTROY, nullptr, nullptr);
            g.lock();
        }
        // The lookup is repeated because the procedure ran without the lock and may have removed
        // the window.
        if ((d = FindIn(s.windows, h)) != nullptr)
            d->destroying = true;
    }
    // Backwards, so that children go before the parent whose child list they are unlinked from.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Window* d = FindIn(s.windows, *it);
        if (d == nullptr)
            continue;
        DropWindowGraphics(s, *it);
        Unlink(s, *d);
        if (Queue* q = FindQueue(s, d->queue)) {
            auto& m = q->messages;
            // Messages still queued for the window are removed, so the program is not handed
            // messages for a window that no longer exists.
            m.erase(std::remove_if(m.begin(), m.end(), [&](const QMSG& x) { return x.hwnd == *it; }), m.end());
        }
        s.windows.erase(*it);
    }
    NotifyIdleChanged(s);
    // A destroyed child uncovers what lay beneath it, so the whole surrounding frame is marked for
    // presenting.
    if (!topLevel) {
        if (Window* t = FindWindow(s, top))
            MarkChanged(s, *t, nullptr);
        CurrentBackend(s).FramePelsChanged(top);
    }
    return TRUE;
}

HWND WinQueryWindow(HWND hwnd, LONG cmd)
{
    State& s = S();
    Guard g(s.lock);
    const std::vector<HWND>* list = nullptr;
    // The desktop has no Window object, so its queries are answered from the top-level list. Lists
    // run bottom first, which makes the back the top window.
    if (hwnd == HWND_DESKTOP) {
        list = &s.topLevel;
        if (cmd == QW_TOP)
            return list->empty() ? NULLHANDLE : list->back();
        if (cmd == QW_BOTTOM)
            return list->empty() ? NULLHANDLE : list->front();
        return NULLHANDLE;
    }
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return NULLHANDLE;
    switch (cmd) {
    case QW_PARENT:
        return w->parent;
    case QW_OWNER:
        return NULLHANDLE;
    case QW_TOP:
        return w->children.empty() ? NULLHANDLE : w->children.back();
    case QW_BOTTOM:
        return w->children.empty() ? NULLHANDLE : w->children.front();
    case QW_NEXT:
    case QW_PREV: {
        const auto& siblings = w->parent == HWND_DESKTOP ? s.topLevel : FindWindow(s, w->parent)->children;
        // With siblings A, B, C from bottom to top, QW_NEXT of B is A and QW_PREV of B is C. At
        // either end the answer is NULLHANDLE.
        auto it = std::find(siblings.begin(), siblings.end(), hwnd);
        // QW_NEXT is the sibling below in the z-order, QW_PREV the one above.
        if (cmd == QW_NEXT)
            return it == siblings.begin() ? NULLHANDLE : *(it - 1);
        return it + 1 == siblings.end() ? NULLHANDLE : *(it + 1);
    }
    default:
        return NULLHANDLE;
    }
}

// Applies position, size, visibility and z-order first, then lays out and invalidates, then sends
// WM_SIZE, and tells the backend last. After WM_SIZE the code works from handles only, since the
// procedure may have destroyed the window.
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return FALSE;
    // Taken before any change, so that a window going from hidden to shown can be recognised
    // below.
    const bool wasShown = IsShown(s, *w);
    const LONG oldCx = w->cx, oldCy = w->cy;
    if ((fl & SWP_MOVE) != 0) {
        w->x = x;
        w->y = y;
    }
    if ((fl & SWP_SIZE) != 0) {
        // Negative sizes become zero, which keeps later rectangles and stores well formed.
        w->cx = std::max<LONG>(0, cx);
        w->cy = std::max<LONG>(0, cy);
    }
    if ((fl & SWP_SHOW) != 0)
        w->visible = true;
    // Tested after SWP_SHOW, so hiding wins when both flags are set.
    if ((fl & SWP_HIDE) != 0)
        w->visible = false;
    auto& siblings = w->parent == HWND_DESKTOP ? s.topLevel : FindWindow(s, w->parent)->children;
    // Activation raises the window too, and raising wins if the bottom was asked for in the same
    // call.
    const bool toTop = ((fl & SWP_ZORDER) != 0 && hwndInsertBehind == HWND_TOP) || (fl & SWP_ACTIVATE) != 0;
    const bool toBottom = (fl & SWP_ZORDER) != 0 && hwndInsertBehind == HWND_BOTTOM;
    if (toTop || toBottom) {
        siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
        if (toTop)
            siblings.push_back(hwnd);
        else
            siblings.insert(siblings.begin(), hwnd);
    }
    const bool resized = w->cx != oldCx || w->cy != oldCy;
    // WM_SIZE goes to the window whose size changed: a frame's client, or
    // the window itself; only on the calling thread's own windows.
    HWND sized = NULLHANDLE;
    LONG sizedOldCx = oldCx, sizedOldCy = oldCy;
    if (resized) {
        if (w->frame) {
            // The client's size is read before LayOutFrame changes it. WM_SIZE is then sent only
            // if the client really changed, for example not when a frame lower than its title bar
            // merely changes height.
            if (Window* client = FindWindow(s, w->client)) {
                sizedOldCx = client->cx;
                sizedOldCy = client->cy;
            }
            LayOutFrame(s, *w);
            if (Window* client = FindWindow(s, w->client))
                if (client->cx != sizedOldCx || client->cy != sizedOldCy)
                    sized = client->handle;
        } else {
            ResizeStore(*w);
            InvalidateWindow(s, *w, nullptr, false);
            sized = hwnd;
        }
    }
    // A window that becomes visible needs paint throughout, children included, because paint is
    // not made for hidden windows.
    if (!wasShown && IsShown(s, *w))
        InvalidateWindow(s, *w, nullptr, true);

    const HWND top = TopLevelOf(s, hwnd);
    if (Window* target = FindWindow(s, sized)) {
        if (target->proc != nullptr && target->thread == std::this_thread::get_id()) {
            const PFNWP proc = target->proc;
            // Each size is packed with the height in the upper 16 bits and the width in the lower.
            // 300 x 200 gives (200 << 16) | 300 = 13107500.
            const ULONG oldSize = (ULONG(sizedOldCy) << 16) | (ULONG(sizedOldCx) & 0xFFFF);
            const ULONG newSize = (ULONG(target->cy) << 16) | (ULONG(target->cx) & 0xFFFF);
            g.unlock();
            proc(sized, WM_SIZE, MPFROMLONG(LONG(oldSize)), MPFROMLONG(LONG(newSize)));
            g.lock();
        }
    }
    Backend& b = CurrentBackend(s);
    // What the frame shows moved or changed size: all of it is shown anew.
    if (Window* t = FindWindow(s, top); t != nullptr && (top != hwnd || resized))
        MarkChanged(s, *t, nullptr);
    if (top == hwnd)
        TellBackend(g, &Backend::FrameChanged, hwnd);
    else
        b.FramePelsChanged(top);
    g.unlock();
    b.Wake();
    return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    // The desktop is answered before the null check on w, with the screen size from the backend.
    // Other windows get their own coordinates, so the lower-left corner is (0, 0) wherever they
    // stand.
    if (hwnd == HWND_DESKTOP && prclDest != nullptr) {
        const SIZEL size = CurrentBackend(s).ScreenSize();
        *prclDest = RECTL{0, 0, size.cx, size.cy};
        return TRUE;
    }
    if (w == nullptr || prclDest == nullptr)
        return FALSE;
    *prclDest = RECTL{0, 0, w->cx, w->cy};
    return TRUE;
}

BOOL WinIsWindow(HAB, HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    return FindWindow(s, hwnd) != nullptr ? TRUE : FALSE;
}

BOOL WinIsWindowVisible(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    return w != nullptr && IsShown(s, *w) ? TRUE : FALSE;
}

LONG WinQuerySysValue(HWND, LONG iSysValue)
{
    State& s = S();
    Guard g(s.lock);
    switch (iSysValue) {
    case SV_CXSCREEN:
        return CurrentBackend(s).ScreenSize().cx;
    case SV_CYSCREEN:
        return CurrentBackend(s).ScreenSize().cy;
    case SV_CYTITLEBAR:
        return TitleBarHeight(s);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- messages

static bool InRange(ULONG msg, ULONG first, ULONG last)
{
    // A range of 0 to 0 means no filter; otherwise both ends are included.
    return (first == 0 && last == 0) || (msg >= first && msg <= last);
}

// The first window of the queue that is shown and needs paint, lowest
// handle first so that parents paint before their children.
static Window* WindowNeedingPaint(State& s, const Queue& q, HWND filter)
{
    // Frames without a procedure do not turn up here, as InvalidateWindow gives them no update
    // region. The filter matches one exact window, not its children.
    for (auto& [h, w] : s.windows)
        if (w->queue == q.handle && !w->destroying && w->NeedsPaint() && IsShown(s, *w) &&
            (filter == NULLHANDLE || filter == h))
            return w.get();
    return nullptr;
}

namespace platform {
bool QueueHasWork(State& s, const Queue& q)
{
    return !q.messages.empty() || WindowNeedingPaint(s, q, NULLHANDLE) != nullptr;
}
}  // namespace platform

// Returns the first queued message that passes the filter, then paint, and otherwise sleeps and
// looks again. It gives FALSE for WM_QUIT, for a missing queue and when the queue is destroyed
// during the wait.
BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast)
{
    State& s = S();
    Guard g(s.lock);
    Queue* q = CurrentQueue(s);
    if (q == nullptr || pqmsg == nullptr)
        return FALSE;
    // The handle, not the pointer, is carried through the loop, because the queue can disappear
    // whenever the lock is released.
    const HMQ hmq = q->handle;
    for (;;) {
        q = FindQueue(s, hmq);
        if (q == nullptr)
            return FALSE;
        auto& m = q->messages;
        auto it = std::find_if(m.begin(), m.end(), [&](const QMSG& x) {
            return (hwndFilter == NULLHANDLE || x.hwnd == hwndFilter) && InRange(x.msg, msgFilterFirst, msgFilterLast);
        });
        if (it != m.end()) {
            *pqmsg = *it;
            m.erase(it);
            // WM_QUIT ends the usual message loop through the FALSE result, though the message
            // itself is still copied out.
            return pqmsg->msg == WM_QUIT ? FALSE : TRUE;
        }
        // Paint is never queued: it is made when nothing else is waiting.
        if (InRange(WM_PAINT, msgFilterFirst, msgFilterLast)) {
            // The update region is left as it is, so the same window yields WM_PAINT again until a
            // paint validates it.
            if (Window* w = WindowNeedingPaint(s, *q, hwndFilter)) {
                *pqmsg = QMSG{w->handle, WM_PAINT, nullptr, nullptr, 0, {0, 0}, 0};
                return TRUE;
            }
        }
        // Set before the lock is released, so whoever watches for idleness sees this thread as
        // blocked.
        q->waiting = true;
        NotifyIdleChanged(s);
        Backend& b = CurrentBackend(s);
        g.unlock();
        const bool waited = b.WaitEvents();
        g.lock();
        q = FindQueue(s, hmq);
        if (q == nullptr)
            return FALSE;
        // The backend did not wait for events, so the thread sleeps on the queue's condition
        // variable instead.
        if (!waited) {
            auto ready = [&] {
                Queue* cur = FindQueue(s, hmq);
                return cur == nullptr || QueueHasWork(s, *cur);
            };
            // The condition is tested under the lock before sleeping, so a message posted while
            // the lock was free is not missed. A destroyed queue also ends the wait.
            q->wake.wait(g, ready);
            q = FindQueue(s, hmq);
            if (q == nullptr)
                return FALSE;
        }
        q->waiting = false;
    }
}

MRESULT WinDispatchMsg(HAB, PQMSG pqmsg)
{
    if (pqmsg == nullptr)
        return nullptr;
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, pqmsg->hwnd);
    // A message for a window that is gone, or that belongs to another thread, is dropped with a
    // null result.
    if (w == nullptr || w->thread != std::this_thread::get_id())
        return nullptr;
    // Frames have no procedure of their own and fall back to the default one. The call is made
    // unlocked, so the procedure can use the window functions freely.
    const PFNWP proc = w->proc != nullptr ? w->proc : WinDefWindowProc;
    g.unlock();
    return proc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}

static BOOL PostTo(State& s, Queue& q, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    q.messages.push_back(QMSG{hwnd, msg, mp1, mp2, 0, {0, 0}, 0});
    WakeQueue(s, q);
    return TRUE;
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    State& s = S();
    Guard g(s.lock);
    Queue* q = nullptr;
    // Without a window the message goes to the caller's own queue, and WinDispatchMsg later finds
    // no window to give it to.
    if (hwnd == NULLHANDLE) {
        q = CurrentQueue(s);  // the calling thread's own queue
    } else if (Window* w = FindWindow(s, hwnd)) {
        // A window that has lost its queue yields none here, and the post fails with FALSE.
        q = FindQueue(s, w->queue);
    }
    if (q == nullptr)
        return FALSE;
    PostTo(s, *q, hwnd, msg, mp1, mp2);
    Backend& b = CurrentBackend(s);
    g.unlock();
    b.Wake();
    return TRUE;
}

// Calls the procedure directly and returns its result, so a sent message overtakes anything still
// waiting in the queue.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    // A procedure runs on its window's thread only; a send from another
    // thread is not delivered.
    if (w == nullptr || w->thread != std::this_thread::get_id())
        return nullptr;
    const PFNWP proc = w->proc != nullptr ? w->proc : WinDefWindowProc;
    g.unlock();
    return proc(hwnd, msg, mp1, mp2);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return nullptr;
    const bool frame = w->frame;
    const HWND client = w->client;
    g.unlock();

    if (frame) {
        if (msg == WM_SYSCOMMAND && (ULONG(LONGFROMMP(mp1)) & 0xFFFF) == SC_CLOSE) {
            WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
            return nullptr;
        }
        // The frame hands its close request and the program's own messages
        // to its client.
        if (msg == WM_CLOSE || msg >= WM_USER) {
            if (client != NULLHANDLE)
                return WinSendMsg(client, msg, mp1, mp2);
            if (msg == WM_CLOSE)
                WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
            return nullptr;
        }
        return nullptr;
    }
    switch (msg) {
    case WM_CLOSE:
        WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
        return nullptr;
    case WM_PAINT: {
        // Unpainted windows are validated, or WM_PAINT would come forever:
        // what a paint cycle that draws nothing does, with no space for it.
        g.lock();
        if (Window* painted = FindWindow(s, hwnd)) {
            painted->update = RECTL{0, 0, 0, 0};
            NotifyIdleChanged(s);
            NotifyPels(g, s, hwnd);
        }
        return nullptr;
    }
    default:
        return nullptr;
    }
}

BOOL WinInvalidateRect(HWND hwnd, const RECTL* prcl, BOOL fIncludeChildren)
{
    State& s = S();
    Guard g(s.lock);
    Backend& b = CurrentBackend(s);
    // For the desktop or a null handle, every top-level window is invalidated whole with its
    // children; the rectangle and the children flag are not used.
    if (hwnd == HWND_DESKTOP || hwnd == NULLHANDLE) {
        for (HWND top : std::vector<HWND>(s.topLevel))
            if (Window* w = FindWindow(s, top))
                InvalidateWindow(s, *w, nullptr, true);
    } else {
        Window* w = FindWindow(s, hwnd);
        if (w == nullptr)
            return FALSE;
        InvalidateWindow(s, *w, prcl, fIncludeChildren != FALSE);
    }
    g.unlock();
    // The invalidated window may belong to another thread that is inside the backend's wait, which
    // the queue's own signal does not reach.
    b.Wake();
    return TRUE;
}
