// Presentation spaces, device contexts and the paint cycle, with erasing and pels.
#include "platform/space.h"

#include <algorithm>

#include "platform/colour_table.h"
#include "platform/core.h"
#include "platform/rect.h"

namespace platform {

// A window's clip is the smaller of its size and its store, so a window 300 wide with a store 200
// wide clips at 200. Right and top edges are exclusive. Callers tell the two kinds of surface
// apart by whether out.window is set.
bool SurfaceOf(State& s, PresentationSpace& ps, Surface& out)
{
    if (ps.memory) {
        out.bitmap = FindBitmap(s, ps.bitmap);
        if (out.bitmap == nullptr)
            return false;
        out.clip = RECTL{0, 0, out.bitmap->cx, out.bitmap->cy};
        return true;
    }
    out.window = FindWindow(s, ps.window);
    if (out.window == nullptr)
        return false;
    out.clip = RECTL{0, 0, std::min(out.window->cx, out.window->storeCx), std::min(out.window->cy, out.window->storeCy)};
    // Another thread drawing through the same space during a paint keeps the full clip. The last
    // test covers a space of one window handed to WinBeginPaint for another: paintClip belongs to
    // paintWindow and means nothing in ps.window.
    if (ps.painting && ps.painter == std::this_thread::get_id() && ps.paintWindow == ps.window)
        out.clip = IntersectRect(out.clip, ps.paintClip);
    return true;
}

}  // namespace platform

using namespace platform;

// ---------------------------------------------------------------- paint cycle

HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prclPaint)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return NULLHANDLE;
    PresentationSpace* ps = hps != NULLHANDLE ? FindSpace(s, hps) : nullptr;
    if (hps != NULLHANDLE && ps == nullptr)
        return NULLHANDLE;
    // Without a space from the caller, one is made for this paint alone; its cached flag tells
    // WinEndPaint to destroy it.
    if (ps == nullptr) {
        auto cached = std::make_unique<PresentationSpace>();
        cached->handle = NewHandle(s);
        cached->window = hwnd;
        cached->cached = true;
        ResetLogTable(*cached);
        ps = cached.get();
        // std::move is only a cast, so cached->handle is still readable as the key; ps was taken
        // beforehand because cached is empty afterwards.
        s.spaces[cached->handle] = std::move(cached);
    }
    ps->painting = true;
    ps->painter = std::this_thread::get_id();
    ps->paintWindow = hwnd;
    ps->paintClip = w->update;
    // A snapshot of the invalidation count, which WinEndPaint compares. The update rectangle
    // itself stays set until then.
    ps->paintSerial = w->invalidations;
    if (prclPaint != nullptr)
        *prclPaint = w->update;
    return ps->handle;
}

BOOL WinEndPaint(HPS hps)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || !ps->painting)
        return FALSE;
    // Copied out because a cached space is erased below, while the window handle is still needed
    // for NotifyPels.
    const HWND hwnd = ps->paintWindow;
    // Validated unless it was invalidated again while it painted.
    if (Window* w = FindWindow(s, hwnd); w != nullptr && w->invalidations == ps->paintSerial)
        w->update = RECTL{0, 0, 0, 0};
    ps->painting = false;
    ps->paintWindow = NULLHANDLE;
    if (ps->cached) {
        s.spaces.erase(hps);
        ForgetFound(s);
    }
    NotifyIdleChanged(s);
    NotifyPels(g, s, hwnd);
    return TRUE;
}

HDC WinOpenWindowDC(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return NULLHANDLE;
    // A window has one context, made at the first call and handed out again afterwards. DevCloseDC
    // refuses it, so it lasts until DropWindowGraphics.
    if (s.dcs.count(w->dc) == 0) {
        auto dc = std::make_unique<DeviceContext>();
        dc->handle = NewHandle(s);
        dc->kind = DcKind::Window;
        dc->window = hwnd;
        w->dc = dc->handle;
        s.dcs[dc->handle] = std::move(dc);
    }
    return w->dc;
}

// Ends both window and memory spaces. The bitmap outlives the space: it is only marked as selected
// nowhere, with its reserved flags cleared, which must happen while ps can still be read.
static BOOL ReleaseSpace(HPS hps)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr)
        return FALSE;
    if (Bitmap* b = FindBitmap(s, ps->bitmap)) {
        b->selectedIn = NULLHANDLE;
        std::fill(std::begin(b->reserved), std::end(b->reserved), false);
    }
    s.spaces.erase(hps);
    ForgetFound(s);
    return TRUE;
}

BOOL WinReleasePS(HPS hps)
{
    return ReleaseSpace(hps);
}

// ---------------------------------------------------------------- device contexts and spaces

HDC DevOpenDC(HAB, LONG lType, PCSZ, LONG, DEVOPENDATA, HDC)
{
    if (lType != OD_MEMORY)
        return NULLHANDLE;
    State& s = S();
    Guard g(s.lock);
    auto dc = std::make_unique<DeviceContext>();
    dc->handle = NewHandle(s);
    dc->kind = DcKind::Memory;
    // Kept in a local because dc is empty once moved into the map.
    const HDC h = dc->handle;
    s.dcs[h] = std::move(dc);
    return h;
}

HMODULE DevCloseDC(HDC hdc)
{
    State& s = S();
    Guard g(s.lock);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end() || it->second->kind != DcKind::Memory)
        return 0;
    s.dcs.erase(it);
    return 1;
}

HPS GpiCreatePS(HAB, HDC hdc, PSIZEL psizlSize, ULONG)
{
    State& s = S();
    Guard g(s.lock);
    auto it = s.dcs.find(hdc);
    if (it == s.dcs.end())
        return NULLHANDLE;
    auto ps = std::make_unique<PresentationSpace>();
    ps->handle = NewHandle(s);
    ps->dc = hdc;
    // The kind and window are copied, so SurfaceOf never goes back to the device context, and
    // closing a memory context leaves its spaces working.
    ps->memory = it->second->kind == DcKind::Memory;
    ps->window = it->second->window;
    if (psizlSize != nullptr)
        ps->page = *psizlSize;
    ResetLogTable(*ps);
    const HPS h = ps->handle;
    s.spaces[h] = std::move(ps);
    return h;
}

BOOL GpiDestroyPS(HPS hps)
{
    return ReleaseSpace(hps);
}

BOOL GpiErase(HPS hps)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    Surface surface;
    // A known space with nothing to draw on counts as erased; only an unknown handle gives FALSE.
    if (ps == nullptr || !SurfaceOf(s, *ps, surface))
        return ps != nullptr ? TRUE : FALSE;
    const RECTL c = surface.clip;
    if (surface.window != nullptr) {
        Window& w = *surface.window;
        w.shown.Forget();
        // Only a clip over the whole store may give it up. With a store 200 wide and a window 150
        // wide the clip ends at 150, so the rows are filled instead. During a paint the clip is
        // often just the update rectangle.
        if (c.xLeft <= 0 && c.yBottom <= 0 && c.xRight >= w.storeCx && c.yTop >= w.storeCy) {
            w.pels.Release();  // all background again: no store needed
            w.runs.Drop();
        }
        // Flat is tested before Row is used, so a window without pels, including one released just
        // above, is skipped: it is background already.
        for (LONG y = c.yBottom; !w.Flat() && y < c.yTop; y++)
            std::fill(w.Row(y) + c.xLeft, w.Row(y) + c.xRight, DESKTOP_WINDOW_BACKGROUND);
        MarkChanged(s, w, &c);
        NotifyPels(g, s, w.handle);
        return TRUE;
    }
    Bitmap& b = *surface.bitmap;
    // The old counts describe pels about to be overwritten. They are cleared before the
    // background's table entry is looked up, and Fill sets them anew once every pel holds that
    // entry.
    b.counts.Clear();
    const BYTE pel = EntryForRgb(b, DESKTOP_WINDOW_BACKGROUND);
    // Rows start stride bytes apart but only cx are pels: with cx 5 and stride 8, row 2 fills
    // bytes 16 to 20.
    for (LONG y = 0; y < b.cy; y++)
        std::fill_n(b.pels.data() + (std::size_t(y) * std::size_t(b.stride)), std::size_t(b.cx), pel);
    b.TouchAll();
    b.counts.Fill(pel);
    return TRUE;
}

// ---------------------------------------------------------------- pels

BOOL GpiSetBackMix(HPS hps, LONG lMixMode)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr)
        return FALSE;
    ps->backMix = lMixMode;
    return TRUE;
}

BOOL GpiSetColor(HPS hps, LONG lColor)
{
    State& s = S();
    std::lock_guard<PlatformLock> g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    // The cast turns a negative colour into a huge one, so this one test keeps colour within 0 to
    // 255. The pel functions index their 256-entry tables with it unchecked.
    if (ps == nullptr || ULONG(lColor) > 255)
        return FALSE;
    ps->colour = lColor;
    return TRUE;
}

// A pel of a memory bitmap, the colour probe's way: no surface to make, and
// a pel that keeps its value changes nothing at all. False when the space
// draws on a window.
static bool SetBitmapPel(State& s, HPS hps, const POINTL* pptlPoint, LONG& result)
{
    std::lock_guard<PlatformLock> g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    result = GPI_ERROR;
    if (ps == nullptr || pptlPoint == nullptr)
        return true;
    if (!ps->memory)
        return false;
    Bitmap* b = FindBitmap(s, ps->bitmap);
    if (b == nullptr)
        return true;
    result = GPI_OK;
    const LONG x = pptlPoint->x, y = pptlPoint->y;
    // As unsigned values, negative coordinates exceed any size, so one comparison per axis covers
    // both edges.
    if (ULONG(x) >= ULONG(b->cx) || ULONG(y) >= ULONG(b->cy))
        return true;  // clipped away
    // The map is built at the first pel that needs it, and later pels reuse it while mapValid
    // holds.
    if (!ps->mapValid)
        LoadLogTable(*ps, *b);
    BYTE& pel = b->pels[std::size_t(y) * std::size_t(b->stride) + std::size_t(x)];
    const BYTE now = ps->pelFor[ps->colour];
    if (pel == now)
        return true;
    // Must precede the assignment, since pel is a reference and its old value is needed to move
    // the count.
    b->counts.Move(y, pel, now);
    pel = now;
    b->changes.Advance();
    b->changes.TouchSpan(y, std::uint32_t(x), std::uint32_t(x) + 1);
    return true;
}

LONG GpiSetPel(HPS hps, const POINTL* pptlPoint)
{
    State& s = S();
    LONG result;
    // A null point ends here with GPI_ERROR, so the code below can read pptlPoint.
    if (SetBitmapPel(s, hps, pptlPoint, result))
        return result;
    Guard g(s.lock);
    // The lock was let go in between, so the space is looked up again and may be gone.
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || ps->memory)
        return GPI_ERROR;
    const LONG x = pptlPoint->x, y = pptlPoint->y;
    Surface surface;
    if (!SurfaceOf(s, *ps, surface))
        return GPI_ERROR;
    const RECTL c = surface.clip;
    if (x < c.xLeft || x >= c.xRight || y < c.yBottom || y >= c.yTop)
        return GPI_OK;  // clipped away
    Window& w = *surface.window;
    // Comes before Row because a full erase may have released the store. Clipped pels have
    // returned by now and do not bring it back.
    StorePels(w);
    w.Row(y)[x] = ps->logTable[ps->colour];
    const RECTL area{x, y, x + 1, y + 1};
    MarkChanged(s, w, &area);
    NotifyPels(g, s, w.handle);
    return GPI_OK;
}
