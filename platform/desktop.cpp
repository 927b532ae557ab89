// The headless desktop (an in-memory screen) and the automation API.
#include <chrono>

#include "platform/core.h"

namespace platform {

namespace {

// The in-memory screen: the platform composes pictures from the windows'
// own pels whenever they are asked for, so the backend has nothing to mirror.
class HeadlessDesktop : public Backend {
public:
    HeadlessDesktop(LONG cx, LONG cy) : size_{cx, cy} {}
    bool Open() override { return true; }
    void Close() override {}
    SIZEL ScreenSize() const override { return size_; }
    LONG TitleBarHeight() const override { return DESKTOP_TITLEBAR_HEIGHT; }
    void FrameCreated(HWND) override {}
    void FrameDestroyed(HWND) override {}
    void FrameChanged(HWND) override {}
    void FramePelsChanged(HWND) override {}

private:
    SIZEL size_;
};

// The caller holds s.lock; DesktopIsIdle asks once, and DesktopWaitIdle uses this as the predicate
// of its wait.
bool IdleLocked(State& s)
{
    // Until a first queue exists the loop below would find nothing busy and report idle before the
    // program had begun. A live thread without a queue may still be computing, so it counts as
    // busy too.
    if (!s.everHadQueue || s.liveThreads > 0)
        return false;
    // The waiting flag alone is not enough: a queue that still has something to deliver counts as
    // busy even while its thread is marked as waiting.
    for (auto& [h, q] : s.queues)
        if (!q->waiting || QueueHasWork(s, *q))
            return false;
    return true;
}

// pels bottom row first, or top row first with topFirst.
void ToPicture(const ULONG* pels, LONG cx, LONG cy, DesktopPicture& out, bool topFirst = false)
{
    out.width = cx;
    out.height = cy;
    // Widened to size_t before multiplying, so that large sides do not overflow LONG. Three bytes
    // per pel: a 4 x 2 picture takes 24.
    out.rgb.resize(std::size_t(cx) * std::size_t(cy) * 3);
    std::uint8_t* d = out.rgb.data();
    if (pels == nullptr) {
        // A window that has only been erased.
        for (std::size_t i = 0; i < out.rgb.size(); i += 3) {
            d[i] = std::uint8_t(DESKTOP_WINDOW_BACKGROUND >> 16);
            d[i + 1] = std::uint8_t(DESKTOP_WINDOW_BACKGROUND >> 8);
            d[i + 2] = std::uint8_t(DESKTOP_WINDOW_BACKGROUND);
        }
        return;
    }
    for (LONG k = 0; k < cy; k++) {
        // Flips the rows unless the source already starts at the top: with cy = 3, output rows 0,
        // 1, 2 read source rows 2, 1, 0.
        const LONG row = topFirst ? k : cy - 1 - k;
        const ULONG* p = pels + std::size_t(row) * std::size_t(cx);
        for (LONG x = 0; x < cx; x++) {
            *d++ = std::uint8_t(p[x] >> 16);
            *d++ = std::uint8_t(p[x] >> 8);
            *d++ = std::uint8_t(p[x]);
        }
    }
}

}  // namespace

// Loads an icon for the frame id; false without one.
static bool LoadFrameIcon(ULONG id, IconImage& out)
{
    PVOID data = nullptr;
    ULONG size = 0;
    if (DosGetResource(NULLHANDLE, RT_POINTER, id, &data) != NO_ERROR ||
        DosQueryResourceSize(NULLHANDLE, RT_POINTER, id, &size) != NO_ERROR)
        return false;
    return ReadColourIcon(static_cast<const BYTE*>(data), size, out);
}

}  // namespace platform

using namespace platform;

bool PlatformUseHeadlessDesktop(LONG cx, LONG cy)
{
    // An empty screen is refused here, before a backend is made, so the one chosen earlier stays
    // in place.
    if (cx <= 0 || cy <= 0)
        return false;
    return PlatformSetBackend(std::make_unique<HeadlessDesktop>(cx, cy));
}

// Takes ownership in either case: a refused backend is destroyed with the parameter, an accepted
// one replaces and destroys the former.
bool PlatformSetBackend(std::unique_ptr<Backend> backend)
{
    State& s = S();
    Guard g(s.lock);
    // Replacing the backend while an anchor exists would destroy it under running code. A null one
    // is refused because CurrentBackend dereferences the pointer right after choosing the default.
    if (s.anchors > 0 || backend == nullptr)
        return false;
    s.backend = std::move(backend);
    return true;
}

ULONG DesktopPicture::At(LONG x, LONG y) const
{
    // Outside the picture the answer is 0, which is also the value of a black pel, so callers that
    // must tell them apart check the size first.
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    // In a picture 4 wide, the pel at (1, 2) starts at byte (2 * 4 + 1) * 3 = 27.
    const std::uint8_t* p = &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
    return (ULONG(p[0]) << 16) | (ULONG(p[1]) << 8) | ULONG(p[2]);
}

bool DesktopCaptureWindow(HWND hwnd, DesktopPicture& out)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return false;
    const SIZEL view = ViewSize(*w);
    const LONG cx = view.cx, cy = view.cy;
    std::vector<ULONG> pels(std::size_t(cx) * std::size_t(cy), DESKTOP_WINDOW_BACKGROUND);
    // The window's own lower-left corner goes to (0, 0), wherever it lies on the screen. Its own
    // visible flag is not looked at; only its children's are.
    ComposeWindow(s, *w, pels.data(), cx, cy, 0, 0, RECTL{0, 0, cx, cy});
    ToPicture(pels.data(), cx, cy, out);
    return true;
}

namespace platform {

// The innermost window that shows all of cx x cy pels of top from (x, y)
// (bottom-left, top's coordinates), not a frame, with that corner in its
// coordinates; nullptr when a visible child covers only part of them.
static const Window* InnermostShowing(State& s, const Window& top, LONG x, LONG y, LONG cx, LONG cy,
                                      std::int64_t& wx, std::int64_t& wy)
{
    // Walks down one level per turn, with (wx, wy) kept as the block's lower-left corner in the
    // coordinates of the current w.
    const Window* w = &top;
    wx = x;
    wy = y;
    for (;;) {
        const Window* inside = nullptr;
        // Children are stored bottom first, so the reverse walk meets the topmost one first. The
        // first visible child that touches the block decides: siblings below it cannot show where
        // it covers everything.
        for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
            const Window* c = FindWindow(s, *it);
            if (c == nullptr || !c->visible)
                continue;
            // 64-bit sums, since a position plus a size may exceed LONG.
            const std::int64_t cx0 = c->x, cy0 = c->y, cx1 = cx0 + c->cx, cy1 = cy0 + c->cy;
            if (wx + cx <= cx0 || wx >= cx1 || wy + cy <= cy0 || wy >= cy1)
                continue;
            if (wx < cx0 || wx + cx > cx1 || wy < cy0 || wy + cy > cy1)
                return nullptr;  // partly covered
            inside = c;
            break;
        }
        // No child touches the block, so w itself shows it. A frame is turned down because
        // ComposeWindow paints its background and title bar rather than reading them from a store.
        if (inside == nullptr)
            return w->frame ? nullptr : w;
        wx -= inside->x;
        wy -= inside->y;
        w = inside;
    }
}

// The pels of cx pels of row y of window w from column x, with what its
// visible children show over them: straight from the store of the window
// that shows the whole span, else composed into scratch.
static const ULONG* RowPels(State& s, const Window& top, LONG x, LONG y, LONG cx, std::vector<ULONG>& scratch)
{
    // The result points into a window's store or into scratch, so it holds only under the lock and
    // until scratch is used again.
    std::int64_t wx = 0, wy = 0;
    if (const Window* w = InnermostShowing(s, top, x, y, cx, 1, wx, wy)) {
        if (w->Flat() && wx + cx <= w->cx) {
            scratch.assign(std::size_t(cx), DESKTOP_WINDOW_BACKGROUND);
            return scratch.data();
        }
        // The store can be smaller than the window, and pels beyond it show the background. A span
        // that reaches past it is therefore composed below.
        if (!w->Flat() && wx + cx <= w->storeCx && wy < w->storeCy)
            return w->Row(LONG(wy)) + wx;
    }
    scratch.assign(std::size_t(cx), DESKTOP_WINDOW_BACKGROUND);
    // The negative origin shifts the wanted row into a one-row target: for x = 10, y = 3 the
    // window starts at (-10, -3), so target pel (0, 0) is window pel (10, 3).
    ComposeWindow(s, top, scratch.data(), cx, 1, -x, -y, RECTL{0, 0, cx, 1});
    return scratch.data();
}

// Columns [sx, sx + cx) of store row top as puts of what is written and
// fills of the runs left unwritten, at (x, y) of the content.
static void PutRowWithFills(const Window& store, std::size_t top, std::int64_t sx, LONG x, LONG y, LONG cx,
                            PresentRow put, PresentFill fill, void* context)
{
    // The row's memory is stale wherever a run was left unwritten, so those columns must go out as
    // fills and never as puts. With sx = 100, cx = 800, x = 0 and one run over columns [300, 700),
    // this gives a put of 200 pels at 0, a fill of 400 at 200 and a put of 200 at 600.
    const StoreRuns::RowRuns& r = store.runs.Of(top);
    const ULONG* row = store.RowAsIs(top);
    const std::int64_t end = sx + cx;
    std::int64_t at = sx;
    for (int i = 0; i < r.count && at < end; i++) {
        // Cuts the run to what is still to be given. This relies on the runs being in ascending
        // column order; one that lies wholly before at is skipped.
        const std::int64_t x0 = std::max<std::int64_t>(r.run[i].x0, at), x1 = std::min<std::int64_t>(r.run[i].x1, end);
        if (x0 >= x1)
            continue;
        if (x0 > at)
            put(context, LONG(x + (at - sx)), y, LONG(x0 - at), row + at);
        fill(context, LONG(x + (x0 - sx)), y, LONG(x1 - x0), r.run[i].pel);
        at = x1;
    }
    if (at < end)
        put(context, LONG(x + (at - sx)), y, LONG(end - at), row + at);
}

bool TakeFrameChanges(HWND frame, bool all, LONG cx, LONG cy, PresentRow put, void* context, RECTL& area,
                      PresentEnd end, PresentFill fill, PresentFits fits)
{
    area = RECTL{0, 0, 0, 0};
    State& s = S();
    Guard g(s.lock);
    Window* f = FindWindow(s, frame);
    if (f == nullptr || f->parent != HWND_DESKTOP)
        return false;
    const RECTL changed = f->changed.Peek();
    // The content in the frame's coordinates, and the window whose rows it is.
    const Window* content = f->frame ? FindWindow(s, f->client) : nullptr;
    RECTL box{0, 0, f->cx, f->cy};
    if (content != nullptr)
        box = RECTL{content->x, content->y, LONG(std::int64_t(content->x) + content->cx),
                    LONG(std::int64_t(content->y) + content->cy)};
    else if (f->frame && (f->frameFlags & FCF_TITLEBAR) != 0)
        box.yTop = std::max(box.yBottom, LONG(box.yTop - TitleBarHeight(s)));
    const Window& rows = content != nullptr ? *content : *f;
    const std::int64_t boxCx = std::int64_t(box.xRight) - box.xLeft, boxCy = std::int64_t(box.yTop) - box.yBottom;
    // What to give, in the content's top-left coordinates.
    std::int64_t x0 = 0, y0 = 0, x1 = std::min<std::int64_t>(boxCx, cx), y1 = std::min<std::int64_t>(boxCy, cy);
    if (!all) {
        if (changed.xLeft >= changed.xRight || changed.yBottom >= changed.yTop)
            return false;
        x0 = std::max<std::int64_t>(x0, std::int64_t(changed.xLeft) - box.xLeft);
        x1 = std::min<std::int64_t>(x1, std::int64_t(changed.xRight) - box.xLeft);
        y0 = std::max<std::int64_t>(y0, std::int64_t(box.yTop) - changed.yTop);
        y1 = std::min<std::int64_t>(y1, std::int64_t(box.yTop) - changed.yBottom);
    }
    const bool none = x0 >= x1 || y0 >= y1;
    if (!none && fits != nullptr && !fits(context, LONG(x1 - x0), LONG(y1 - y0))) {
        area = RECTL{LONG(x0), LONG(y0), LONG(x1), LONG(y1)};
        return false;
    }
    f->changed.Take();
    if (none)
        return false;
    // Content rows from the top are window rows from the bottom; a frame
    // without a client shows its own pels below the title bar.
    const std::int64_t base = content != nullptr ? boxCy - 1 : std::int64_t(box.yTop) - 1;
    // Mostly one window's store shows all of it: its rows are found once.
    std::int64_t sx = 0, sy = 0;
    const Window* store =
        InnermostShowing(s, rows, LONG(x0), LONG(base - (y1 - 1)), LONG(x1 - x0), LONG(y1 - y0), sx, sy);
    if (store != nullptr && !store->Flat() && sx >= 0 && sy >= 0 && sx + (x1 - x0) <= store->storeCx &&
        sy + (y1 - y0) <= store->storeCy) {
        for (std::int64_t y = y0; y < y1; y++) {
            const LONG storeY = LONG(sy + (y1 - 1 - y));
            const std::size_t top = store->Top(storeY);
            if (fill != nullptr && store->runs.In(top))
                PutRowWithFills(*store, top, sx, LONG(x0), LONG(y), LONG(x1 - x0), put, fill, context);
            else
                put(context, LONG(x0), LONG(y), LONG(x1 - x0), store->Row(storeY) + sx);
        }
        if (end != nullptr)
            end(context);
        area = RECTL{LONG(x0), LONG(y0), LONG(x1), LONG(y1)};
        return true;
    }
    for (std::int64_t y = y0; y < y1; y++)
        put(context, LONG(x0), LONG(y), LONG(x1 - x0),
            RowPels(s, rows, LONG(x0), LONG(base - y), LONG(x1 - x0), s.presentRow));
    if (end != nullptr)
        end(context);
    area = RECTL{LONG(x0), LONG(y0), LONG(x1), LONG(y1)};
    return true;
}

}  // namespace platform

bool DesktopCaptureScreen(DesktopPicture& out)
{
    State& s = S();
    Guard g(s.lock);
    // May choose the headless desktop on the spot, which takes the platform lock again; that works
    // because the lock is recursive.
    const SIZEL size = CurrentBackend(s).ScreenSize();
    std::vector<ULONG> pels(std::size_t(size.cx) * std::size_t(size.cy), DESKTOP_SCREEN_BACKGROUND);
    // Bottom of the z-order first, so later frames paint over earlier ones. Parts beyond the
    // screen are cut off by ComposeWindow.
    for (HWND h : s.topLevel) {
        const Window* w = FindWindow(s, h);
        if (w != nullptr && w->visible)
            ComposeWindow(s, *w, pels.data(), size.cx, size.cy, w->x, w->y, RECTL{0, 0, size.cx, size.cy});
    }
    ToPicture(pels.data(), size.cx, size.cy, out);
    return true;
}

bool DesktopWindowRect(HWND hwnd, RECTL& out)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    if (w == nullptr)
        return false;
    out = ScreenRect(s, *w);
    return true;
}

bool DesktopWindowVisible(HWND hwnd)
{
    return WinIsWindowVisible(hwnd) != FALSE;
}

std::string DesktopWindowTitle(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    return w != nullptr ? w->title : std::string();
}

std::string DesktopWindowClass(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    return w != nullptr ? w->className : std::string();
}

ULONG DesktopWindowId(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    return w != nullptr ? w->id : 0;
}

ULONG DesktopFrameFlags(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, hwnd);
    return w != nullptr && w->frame ? w->frameFlags : 0;
}

std::vector<HWND> DesktopFrames()
{
    State& s = S();
    Guard g(s.lock);
    std::vector<HWND> out;
    // A window being destroyed may still be listed; FindWindow hides it, so its handle is not
    // given out.
    for (HWND h : s.topLevel)
        if (FindWindow(s, h) != nullptr)
            out.push_back(h);
    return out;
}

HWND DesktopFrameClient(HWND frame)
{
    State& s = S();
    Guard g(s.lock);
    Window* w = FindWindow(s, frame);
    // The stored client handle is looked up again, because the client may be gone or on its way
    // out while the frame still names it.
    return w != nullptr && w->frame && FindWindow(s, w->client) != nullptr ? w->client : NULLHANDLE;
}

std::vector<HWND> DesktopChildren(HWND hwnd)
{
    State& s = S();
    Guard g(s.lock);
    std::vector<HWND> out;
    if (Window* w = FindWindow(s, hwnd))
        for (HWND h : w->children)
            if (FindWindow(s, h) != nullptr)
                out.push_back(h);
    return out;
}

bool DesktopFrameIcon(HWND frame, IconImage& out)
{
    ULONG id = 0;
    {
        // The lock is held only to read the id. The resource is loaded without it, and the window
        // may vanish meanwhile without harm, since only the id is used.
        State& s = S();
        Guard g(s.lock);
        Window* w = FindWindow(s, frame);
        if (w == nullptr || !w->frame || (w->frameFlags & FCF_ICON) == 0)
            return false;
        id = w->id;
    }
    return LoadFrameIcon(id, out);
}

bool DesktopPressClose(HWND frame)
{
    {
        // Checked under the lock but posted after it is released; if the frame goes away in
        // between, the result of WinPostMsg decides.
        State& s = S();
        Guard g(s.lock);
        Window* w = FindWindow(s, frame);
        if (w == nullptr || !w->frame || (w->frameFlags & FCF_SYSMENU) == 0)
            return false;
    }
    return WinPostMsg(frame, WM_SYSCOMMAND, MPFROMLONG(LONG(SC_CLOSE)), MPFROMLONG(0)) != FALSE;
}

void DesktopBlit::Copy(DesktopPicture& out) const
{
    ToPicture(pels, width, height, out, true);
}

bool DesktopBlit::CopyIndexed(DesktopIndexedPicture& out) const
{
    // Palette entries are given out in the order colours first appear from the top left. Entries
    // from colours upwards are not reset and may hold values from an earlier use of out.
    out.width = width;
    out.height = height;
    out.colours = 0;
    out.indices.resize(std::size_t(width) * std::size_t(height));
    if (pels == nullptr) {
        out.palette[0] = DESKTOP_WINDOW_BACKGROUND;
        out.colours = width > 0 && height > 0 ? 1 : 0;
        std::fill(out.indices.begin(), out.indices.end(), std::uint8_t(0));
        return true;
    }
    // Colour to index: open addressing, at most an eighth full, so that a
    // colour is nearly always found at its first slot.
    constexpr unsigned SLOTS = 2048;
    // The marker bit keeps black apart from an empty slot: its key is 0x01000000, not 0.
    ULONG keys[SLOTS] = {};  // colour | 1 << 24; 0 while empty
    std::uint8_t values[SLOTS];
    std::uint8_t* d = out.indices.data();
    for (LONG row = 0; row < height; row++) {
        const ULONG* p = pels + std::size_t(row) * std::size_t(width);
        for (LONG x = 0; x < width; x++) {
            const ULONG c = p[x] & 0x00FFFFFFu;
            const ULONG key = c | (1u << 24);
            // The top 11 bits of the 32-bit product, so 0 to 2047, one for each slot.
            unsigned i = (c * 0x9E3779B1u) >> 21;
            // Ends at the colour or at an empty slot, and there is one, as no more than 256 of the
            // 2048 are ever filled. values is read only where a key was set, so it needs no
            // initial contents.
            while (keys[i] != key) {
                if (keys[i] == 0) {
                    // Exactly 256 colours still fit; the 257th empties out and gives up.
                    if (out.colours == 256) {
                        out = DesktopIndexedPicture{};
                        return false;
                    }
                    keys[i] = key;
                    values[i] = std::uint8_t(out.colours);
                    out.palette[out.colours++] = c;
                    break;
                }
                i = (i + 1) & (SLOTS - 1);
            }
            *d++ = values[i];
        }
    }
    return true;
}

void DesktopIndexedPicture::RowRgb(LONG y, std::uint8_t* rgb) const
{
    // Nothing is checked here: y must lie in [0, height), and rgb needs room for width * 3 bytes.
    const std::uint8_t* p = indices.data() + std::size_t(y) * std::size_t(width);
    for (LONG x = 0; x < width; x++) {
        const ULONG c = palette[p[x]];
        *rgb++ = std::uint8_t(c >> 16);
        *rgb++ = std::uint8_t(c >> 8);
        *rgb++ = std::uint8_t(c);
    }
}

void DesktopSetBlitObserver(DesktopBlitObserver observer)
{
    State& s = S();
    Guard g(s.lock);
    // GpiBitBlt calls a copy of the observer, so an observer may replace or remove itself while it
    // runs.
    s.blitObserver = std::move(observer);
}

bool DesktopIsIdle()
{
    State& s = S();
    Guard g(s.lock);
    return IdleLocked(s);
}

bool DesktopWaitIdle(ULONG timeoutMs)
{
    State& s = S();
    Guard g(s.lock);
    // The predicate is tested before the first wait, so a timeout of 0 is a plain query, and once
    // more when time runs out. The lock is released while waiting, so whatever makes the platform
    // idle has to signal idleChanged to end the wait early.
    return s.idleChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return IdleLocked(s); });
}
