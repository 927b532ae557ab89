// Graphics: device contexts, presentation spaces, the paint cycle's PS,
// 8-bit bitmaps with their colour tables, pels and blits.
//
// Colour fidelity. The old 8-bit display had one palette of 256 pel colours;
// here every bitmap owns its 256-entry table and counts the pels of each
// value. Loading a logical colour table maps each of its colours to an entry
// that already shows it, else to an unused entry (lowest first), and holds
// those entries until the next load. Only when the new colours and the ones
// the pels show exceed 256 are the least-used old entries given up: their
// pels move to the nearest colour left, and the entries take the new colours.
// Drawing an RGB colour (a capture from a window, an erase) takes an entry
// showing it, else an unused entry from the top of the table, else the
// nearest. So pels never change colour as a side effect, and every colour is
// exact while at most 256 are in play. A fresh bitmap's entries show 256
// distinct greys, and no colour is ever put into an entry while another
// shows it, so no two entries show the same colour.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "platform/core.h"
#include "platform/nearest_colour.h"

namespace platform {

namespace {

// The default logical colour table: the 16 classic colours, then black.
constexpr ULONG DEFAULT_COLOURS[16] = {0xFFFFFF, 0x0000FF, 0xFF0000, 0xFF00FF, 0x00FF00, 0x00FFFF,
                                       0xFFFF00, 0x000000, 0x808080, 0x000080, 0x800000, 0x800080,
                                       0x008000, 0x008080, 0x808000, 0xCCCCCC};

void ResetLogTable(PresentationSpace& ps)
{
    std::fill(std::begin(ps.logTable), std::end(ps.logTable), 0u);
    std::copy(std::begin(DEFAULT_COLOURS), std::end(DEFAULT_COLOURS), ps.logTable);
    ps.mapValid = false;
}

LONG Distance(ULONG a, ULONG b)
{
    const LONG dr = LONG((a >> 16) & 0xFF) - LONG((b >> 16) & 0xFF);
    const LONG dg = LONG((a >> 8) & 0xFF) - LONG((b >> 8) & 0xFF);
    const LONG db = LONG(a & 0xFF) - LONG(b & 0xFF);
    return dr * dr + dg * dg + db * db;
}

bool Live(const Bitmap& b, int e)
{
    return b.counts.uses[e] > 0 || b.reserved[e];
}

int NearestLive(const Bitmap& b, ULONG rgb, const bool* excluded = nullptr)
{
    int best = -1;
    LONG bestDistance = 0;
    for (int e = 0; e < 256; e++) {
        if (!Live(b, e) || (excluded != nullptr && excluded[e]))
            continue;
        const LONG d = Distance(b.table[e], rgb);
        if (best < 0 || d < bestDistance) {
            best = e;
            bestDistance = d;
        }
    }
    return best < 0 ? 0 : best;
}

// The entry that shows rgb when it is drawn as an RGB colour.
BYTE EntryForRgb(Bitmap& b, ULONG rgb)
{
    for (int e = 0; e < 256; e++)
        if (Live(b, e) && b.table[e] == rgb)
            return BYTE(e);
    for (int e = 0; e < 256; e++)
        if (!Live(b, e) && b.table[e] == rgb)
            return BYTE(e);
    for (int e = 255; e >= 0; e--)
        if (!Live(b, e)) {
            b.table[e] = rgb;
            return BYTE(e);
        }
    return BYTE(NearestLive(b, rgb));
}

// Memoises EntryForRgb over one drawing operation. The caller counts each
// pel it writes at once, so an entry handed out is live from then on.
class RgbToPel {
public:
    explicit RgbToPel(Bitmap& b) : b_(b) {}
    BYTE operator()(ULONG rgb)
    {
        if (rgb == lastRgb_ && haveLast_)
            return lastPel_;
        auto it = cache_.find(rgb);
        const BYTE pel = it != cache_.end() ? it->second : (cache_[rgb] = EntryForRgb(b_, rgb));
        lastRgb_ = rgb;
        lastPel_ = pel;
        haveLast_ = true;
        return pel;
    }

private:
    Bitmap& b_;
    std::unordered_map<ULONG, BYTE> cache_;
    ULONG lastRgb_ = 0;
    BYTE lastPel_ = 0;
    bool haveLast_ = false;
};

// The counts of stale rows are taken when a colour decision needs them.
void EnsureCounts(Bitmap& b)
{
    if (b.counts.AnyStale())
        b.bulkCountsRead = true;
    b.counts.Update(b.pels.data());
}

// Per colour of a logical table: the entry it was given, the lowest used
// entry that shows it, and a list of the unused entries that show it. Open
// addressing over the (at most 256) colours of the table, on the stack.
class ColourSlots {
public:
    struct Slot {
        ULONG key = 0;  // colour | 1 << 24; 0 while empty
        std::int16_t assigned = -1;
        std::int16_t usedLowest = -1;
        std::int16_t freeHead = -1;
    };
    Slot& Insert(ULONG rgb)
    {
        const ULONG key = rgb | (1u << 24);
        for (unsigned i = Hash(rgb);; i = (i + 1) & (SLOTS - 1)) {
            if (slots_[i].key == key)
                return slots_[i];
            if (slots_[i].key == 0) {
                slots_[i].key = key;
                return slots_[i];
            }
        }
    }
    Slot* Find(ULONG rgb)
    {
        const ULONG key = rgb | (1u << 24);
        for (unsigned i = Hash(rgb);; i = (i + 1) & (SLOTS - 1)) {
            if (slots_[i].key == key)
                return &slots_[i];
            if (slots_[i].key == 0)
                return nullptr;
        }
    }

private:
    static constexpr unsigned SLOTS = 512;
    static unsigned Hash(ULONG rgb) { return (rgb * 0x9E3779B1u) >> 23; }
    Slot slots_[SLOTS];
};

// Unused entries (no pels, not held), lowest first.
class FreeEntries {
public:
    void Add(int e) { bits_[e >> 6] |= std::uint64_t(1) << (e & 63); }
    void Take(int e) { bits_[e >> 6] &= ~(std::uint64_t(1) << (e & 63)); }
    bool Has(int e) const { return (bits_[e >> 6] >> (e & 63)) & 1; }
    int Lowest() const
    {
        for (int w = 0; w < 4; w++)
            if (bits_[w] != 0)
                return w * 64 + __builtin_ctzll(bits_[w]);
        return -1;
    }

private:
    std::uint64_t bits_[4] = {};
};

// Maps the PS's logical colour table into the bitmap (see the top of the
// file). Each colour is looked up once, so this stays linear in the table.
// The whole work of a load, on counts that are up to date; true when it
// had to give up colours of the bitmap (more than 256 in play).
bool LoadLogTableAfresh(PresentationSpace& ps, Bitmap& b)
{
    std::fill(std::begin(b.reserved), std::end(b.reserved), false);
    std::array<int, 256> entryOf;  // per logical index
    entryOf.fill(-1);

    ColourSlots slots;
    ColourSlots::Slot* slotOf[256];  // per logical index
    for (int i = 0; i < 256; i++)
        slotOf[i] = &slots.Insert(ps.logTable[i]);
    FreeEntries unused;
    std::int16_t freeNext[256];
    for (int e = 255; e >= 0; e--) {
        ColourSlots::Slot* slot = slots.Find(b.table[e]);
        if (b.counts.uses[e] > 0) {
            if (slot != nullptr)
                slot->usedLowest = std::int16_t(e);
        } else {
            unused.Add(e);
            freeNext[e] = -1;
            if (slot != nullptr) {
                freeNext[e] = slot->freeHead;
                slot->freeHead = std::int16_t(e);
            }
        }
    }
    // Indices of one colour share the entry the first of them was given.
    auto assignSame = [&](int i) {
        if (slotOf[i]->assigned < 0)
            return false;
        entryOf[i] = slotOf[i]->assigned;
        return true;
    };
    auto assign = [&](int i, int e) {
        entryOf[i] = e;
        b.reserved[e] = true;
        unused.Take(e);
        slotOf[i]->assigned = std::int16_t(e);
    };
    // Colours the pels already show keep their entries.
    int pending[256];  // logical indices still without an entry
    int pendingCount = 0;
    for (int i = 0; i < 256; i++) {
        if (assignSame(i))
            continue;
        const int e = slotOf[i]->usedLowest;
        if (e >= 0)
            assign(i, e);
        else
            pending[pendingCount++] = i;
    }
    // Then unused entries, one that shows the colour first, else the lowest.
    int left[256];
    int leftCount = 0;
    for (int k = 0; k < pendingCount; k++) {
        const int i = pending[k];
        if (assignSame(i))
            continue;
        int found = slotOf[i]->freeHead;
        while (found >= 0 && !unused.Has(found))
            found = freeNext[found];
        if (found < 0)
            found = unused.Lowest();
        if (found < 0) {
            left[leftCount++] = i;
            continue;
        }
        b.table[found] = ps.logTable[i];
        assign(i, found);
    }
    if (leftCount > 0) {
        // More than 256 colours in play. Entries that show the same colour
        // merge first; then the least-used old entries are given up.
        BYTE remap[256];
        for (int e = 0; e < 256; e++)
            remap[e] = BYTE(e);
        // An entry in use merges into the lowest live entry below it that
        // shows its colour and has not merged itself: a table of the colours
        // of such entries, open-addressed, found as the entries go up.
        bool freed[256] = {};
        ULONG seenColour[512];
        std::int16_t seenEntry[512];
        std::fill(std::begin(seenEntry), std::end(seenEntry), std::int16_t(-1));
        auto seenSlot = [&](ULONG colour) {
            std::size_t h = (colour * 2654435761u) >> 23;
            while (seenEntry[h] >= 0 && seenColour[h] != colour)
                h = (h + 1) & 511;
            return h;
        };
        for (int e = 0; e < 256; e++) {
            if (!Live(b, e))
                continue;
            const std::size_t h = seenSlot(b.table[e]);
            if (seenEntry[h] >= 0) {
                if (!b.reserved[e]) {
                    remap[e] = BYTE(seenEntry[h]);
                    freed[e] = true;
                }
                continue;
            }
            seenColour[h] = b.table[e];
            seenEntry[h] = std::int16_t(e);
        }
        int victims[256];
        std::size_t victimCount = 0;
        for (int e = 0; e < 256; e++)
            if (freed[e])
                victims[victimCount++] = e;
        int candidates[256];
        std::size_t candidateCount = 0;
        for (int e = 0; e < 256; e++)
            if (b.counts.uses[e] > 0 && !b.reserved[e] && !freed[e])
                candidates[candidateCount++] = e;
        // Least used first; of equal counts, the lower entry.
        const std::uint64_t* uses = b.counts.uses;
        std::sort(candidates, candidates + candidateCount,
                  [&](int a, int c) { return uses[a] != uses[c] ? uses[a] < uses[c] : a < c; });
        bool evicted[256] = {};
        for (std::size_t k = 0; victimCount < std::size_t(leftCount) && k < candidateCount; k++) {
            victims[victimCount++] = candidates[k];
            evicted[candidates[k]] = true;
        }
        // Evicted pels take the nearest colour among the entries that stay:
        // old ones kept and the new table's.
        ULONG evictedColour[256];
        for (int e = 0; e < 256; e++)
            evictedColour[e] = b.table[e];
        std::size_t v = 0;
        for (int k = 0; k < leftCount; k++) {
            const int i = left[k];
            if (assignSame(i))
                continue;
            if (v == victimCount)
                break;
            const int e = victims[v++];
            b.table[e] = ps.logTable[i];
            assign(i, e);
        }
        auto stays = [&](int f) { return b.reserved[f] || (b.counts.uses[f] > 0 && !evicted[f] && !freed[f]); };
        // The entries that stay, lowest first: each evicted entry takes the
        // nearest of them, of equally near ones the lowest.
        int stayEntry[256];
        ULONG stayColour[256];
        int stayCount = 0;
        for (int f = 0; f < 256; f++)
            if (stays(f)) {
                stayEntry[stayCount] = f;
                stayColour[stayCount] = b.table[f];
                stayCount++;
            }
        const NearestColour nearest(stayColour, stayCount);
        for (int e = 0; e < 256; e++) {
            if (!evicted[e])
                continue;
            const int best = nearest.Of(evictedColour[e]);
            remap[e] = BYTE(best < 0 ? 0 : stayEntry[best]);
        }
        // A merged entry follows its twin when the twin was given up too.
        for (int e = 0; e < 256; e++)
            if (freed[e] && evicted[remap[e]])
                remap[e] = remap[remap[e]];
        // The counts follow from the old ones; the pels of merged and
        // evicted entries move in one pass (a local table, since byte
        // stores could alias everything else).
        b.counts.Remap(remap);
        const std::size_t cx = std::size_t(b.cx), stride = std::size_t(b.stride);
        BYTE* pels = b.pels.data();
        for (std::size_t row = 0; row < std::size_t(b.cy); row++) {
            BYTE* p = pels + row * stride;
            for (std::size_t x = 0; x < cx; x++)
                p[x] = remap[p[x]];
        }
        b.TouchAll();
    }
    for (int i = 0; i < 256; i++)
        ps.pelFor[i] = BYTE(entryOf[i] < 0 ? NearestLive(b, ps.logTable[i]) : entryOf[i]);
    ps.mapValid = true;
    return leftCount > 0;
}

// Which entries pels use, as bits.
void UsedEntries(const Bitmap& b, std::uint64_t used[4])
{
    for (int w = 0; w < 4; w++) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 64; k++)
            bits |= std::uint64_t(b.counts.uses[w * 64 + k] > 0) << k;
        used[w] = bits;
    }
}

}  // namespace

bool LoadMemoEnabled = true;

namespace {

// A load that gives up no colour depends only on the logical table, the
// bitmap's table and which of its entries pels use. An animation loads
// its table again for every image, mostly over the same state: then the
// last such load's result is taken as it stands. When that load changed
// no entry and each colour of the logical table is shown by one entry
// alone, which entries pels use cannot change its result either, so the
// counts (the whole cost of a load, once many rows changed) are not taken.
void TakeLoadMemo(PresentationSpace& ps, Bitmap& b, const LoadMemo& memo)
{
    std::memcpy(b.table, memo.tableOut, sizeof b.table);
    std::memcpy(b.reserved, memo.reserved, sizeof b.reserved);
    std::memcpy(ps.pelFor, memo.pelFor, sizeof ps.pelFor);
    ps.mapValid = true;
}

// Whether every colour of the logical table is shown by exactly one entry.
bool EachColourOnce(const ULONG* logTable, const ULONG* table)
{
    ULONG sorted[256];
    std::copy(table, table + 256, sorted);
    std::sort(sorted, sorted + 256);
    for (int i = 0; i < 256; i++) {
        const auto [first, last] = std::equal_range(sorted, sorted + 256, logTable[i]);
        if (last - first != 1)
            return false;
    }
    return true;
}

void LoadLogTable(PresentationSpace& ps, Bitmap& b)
{
    LoadMemo& memo = b.loadMemo;
    const bool sameTables = LoadMemoEnabled && memo.valid &&
                            std::memcmp(memo.logTable, ps.logTable, sizeof memo.logTable) == 0 &&
                            std::memcmp(memo.tableIn, b.table, sizeof memo.tableIn) == 0;
    if (sameTables && memo.anyPels)
        return TakeLoadMemo(ps, b, memo);
    EnsureCounts(b);
    std::uint64_t used[4];
    UsedEntries(b, used);
    if (sameTables && std::memcmp(memo.usedIn, used, sizeof memo.usedIn) == 0)
        return TakeLoadMemo(ps, b, memo);
    std::memcpy(memo.logTable, ps.logTable, sizeof memo.logTable);
    std::memcpy(memo.tableIn, b.table, sizeof memo.tableIn);
    std::memcpy(memo.usedIn, used, sizeof memo.usedIn);
    memo.valid = !LoadLogTableAfresh(ps, b);
    if (memo.valid) {
        std::memcpy(memo.tableOut, b.table, sizeof memo.tableOut);
        std::memcpy(memo.reserved, b.reserved, sizeof memo.reserved);
        std::memcpy(memo.pelFor, ps.pelFor, sizeof memo.pelFor);
        memo.anyPels = std::memcmp(memo.tableIn, memo.tableOut, sizeof memo.tableOut) == 0 &&
                       EachColourOnce(ps.logTable, b.table);
    }
}

// A drawing surface: a window's own pels or a bitmap's.
struct Surface {
    Window* window = nullptr;
    Bitmap* bitmap = nullptr;
    RECTL clip{0, 0, 0, 0};  // where drawing lands
};

RECTL IntersectRect(const RECTL& a, const RECTL& b)
{
    return RECTL{std::max(a.xLeft, b.xLeft), std::max(a.yBottom, b.yBottom), std::min(a.xRight, b.xRight),
                 std::min(a.yTop, b.yTop)};
}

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
    if (ps.painting && ps.painter == std::this_thread::get_id() && ps.paintWindow == ps.window)
        out.clip = IntersectRect(out.clip, ps.paintClip);
    return true;
}

}  // namespace

// One clipping routine for every blit: a cx x cy block from (sx, sy) of the
// source to (dx, dy) of the target, cut to both surfaces.
struct BlitRect {
    std::int64_t dx, dy, sx, sy, cx, cy;
};

static bool ClipBlit(BlitRect& r, const RECTL& target, const RECTL& source)
{
    auto cut = [](std::int64_t& d, std::int64_t& sPos, std::int64_t& size, std::int64_t dLow, std::int64_t dHigh,
                  std::int64_t sLow, std::int64_t sHigh) {
        if (d < dLow) {
            size -= dLow - d;
            sPos += dLow - d;
            d = dLow;
        }
        if (sPos < sLow) {
            size -= sLow - sPos;
            d += sLow - sPos;
            sPos = sLow;
        }
        size = std::min({size, dHigh - d, sHigh - sPos});
    };
    cut(r.dx, r.sx, r.cx, target.xLeft, target.xRight, source.xLeft, source.xRight);
    cut(r.dy, r.sy, r.cy, target.yBottom, target.yTop, source.yBottom, source.yTop);
    return r.cx > 0 && r.cy > 0;
}

void DropWindowGraphics(State& s, HWND hwnd)
{
    for (auto it = s.spaces.begin(); it != s.spaces.end();) {
        if (!it->second->memory && it->second->window == hwnd) {
            it = s.spaces.erase(it);
            ForgetFound(s);
        } else
            ++it;
    }
    for (auto it = s.dcs.begin(); it != s.dcs.end();) {
        if (it->second->kind == DcKind::Window && it->second->window == hwnd)
            it = s.dcs.erase(it);
        else
            ++it;
    }
}

void ComposeWindow(State& s, const Window& w, ULONG* dst, LONG dstCx, LONG dstCy, LONG ox, LONG oy,
                   const RECTL& clipIn)
{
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
            row[x] = wx < w.storeCx && wy < w.storeCy ? w.Row(LONG(wy))[wx] : DESKTOP_WINDOW_BACKGROUND;
        }
    }
    for (HWND h : w.children) {
        const Window* c = FindWindow(s, h);
        if (c != nullptr && c->visible)
            ComposeWindow(s, *c, dst, dstCx, dstCy, LONG(std::int64_t(ox) + c->x), LONG(std::int64_t(oy) + c->y), clip);
    }
}

}  // namespace platform

using namespace platform;

static void NotifyPels(Guard& g, State& s, HWND window)
{
    const HWND top = TopLevelOf(s, window);
    Backend& b = CurrentBackend(s);
    g.unlock();
    if (top != NULLHANDLE)
        b.FramePelsChanged(top);
}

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
    if (ps == nullptr) {
        auto cached = std::make_unique<PresentationSpace>();
        cached->handle = NewHandle(s);
        cached->window = hwnd;
        cached->cached = true;
        ResetLogTable(*cached);
        ps = cached.get();
        s.spaces[cached->handle] = std::move(cached);
    }
    ps->painting = true;
    ps->painter = std::this_thread::get_id();
    ps->paintWindow = hwnd;
    ps->paintClip = w->update;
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
    if (ps == nullptr || !SurfaceOf(s, *ps, surface))
        return ps != nullptr ? TRUE : FALSE;
    const RECTL c = surface.clip;
    if (surface.window != nullptr) {
        Window& w = *surface.window;
        w.ForgetShown();
        if (c.xLeft <= 0 && c.yBottom <= 0 && c.xRight >= w.storeCx && c.yTop >= w.storeCy) {
            w.pels.Release();  // all background again: no store needed
            w.DropRuns();
        }
        for (LONG y = c.yBottom; !w.Flat() && y < c.yTop; y++)
            std::fill(w.Row(y) + c.xLeft, w.Row(y) + c.xRight, DESKTOP_WINDOW_BACKGROUND);
        MarkChanged(s, w, &c);
        NotifyPels(g, s, w.handle);
        return TRUE;
    }
    Bitmap& b = *surface.bitmap;
    b.counts.Clear();
    const BYTE pel = EntryForRgb(b, DESKTOP_WINDOW_BACKGROUND);
    for (LONG y = 0; y < b.cy; y++)
        std::fill_n(b.pels.data() + (std::size_t(y) * std::size_t(b.stride)), std::size_t(b.cx), pel);
    b.TouchAll();
    b.counts.Fill(pel);
    return TRUE;
}

// ---------------------------------------------------------------- bitmaps

// A long run of one word. The string store writes whole lines without
// reading them first, where a loop of stores fetches each line it is about
// to overwrite: on a window store that the X server or a sleep has left out
// of the cache, that read is most of the time.
static inline void FillWords(ULONG* dp, std::size_t n, ULONG v)
{
#if defined(__x86_64__)
    asm volatile("rep stosl" : "+D"(dp), "+c"(n) : "a"(v) : "memory");
#else
    std::fill_n(dp, n, v);
#endif
}

// Runs at least this long go to FillWords; the string store's start costs
// about as much as a few dozen plain stores.
constexpr std::size_t LONG_RUN_PELS = 64;

static bool EightBit(const BITMAPINFOHEADER2& h)
{
    return h.cBitCount == 8 && h.cPlanes == 1;
}

static LONG SetBits(Bitmap& b, LONG start, LONG scans, const BYTE* buffer)
{
    if (start < 0 || scans < 0)
        return GPI_ALTERROR;
    const LONG n = start >= b.cy ? 0 : std::min(scans, b.cy - start);
    if (buffer == nullptr || n == 0)
        return n;
    // Publishing sets the whole bitmap again and again, mostly to what it
    // holds already: only rows that differ are copied and stamped, so a
    // blit of the bitmap converts only those, and only their counts are
    // taken again.
    bool stamped = false;
    const bool countsIdle = b.loadMemo.valid && b.loadMemo.anyPels;
    LONG staleBand = -1;  // a band to count again at its end
    const std::size_t cx = std::size_t(b.cx);
    for (LONG row = 0; row < n; row++) {
        // Where the counts of such rows have been read before, a band with
        // a run too long to count pel by pel is counted again once its rows
        // are set, while they are still in the cache, rather than at the
        // next load. A picture set once and never loaded over (a still
        // image) is not counted at all.
        if (staleBand >= 0 && (start + row) / PelCounts::BAND_ROWS != staleBand) {
            b.counts.RecountBand(b.pels.data(), std::size_t(staleBand));
            staleBand = -1;
        }
        BYTE* dst = b.pels.data() + (std::size_t(start + row) * std::size_t(b.stride));
        const BYTE* src = buffer + std::size_t(row) * std::size_t(b.stride);
        if (std::memcmp(dst, src, cx) == 0)
            continue;
        // The columns that differ, found from both ends a word at a time.
        std::size_t first = 0, end = cx;
        auto word = [](const BYTE* p) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        while (first + 8 <= end && word(dst + first) == word(src + first))
            first += 8;
        while (dst[first] == src[first])
            first++;
        while (end >= first + 8 && word(dst + end - 8) == word(src + end - 8))
            end -= 8;
        while (dst[end - 1] == src[end - 1])
            end--;
        const LONG y = start + row;
        if (!stamped) {
            ++b.clock;
            stamped = true;
        }
        b.TouchSpan(y, std::uint32_t(first), std::uint32_t(end));
        // A short run of changes is counted pel by pel; a longer one leaves
        // its band to be counted again when the counts are next read. So
        // does every run while the last colour table load did not depend on
        // the pels: the next one most likely does not either, and then no
        // one reads the counts at all.
        if ((end - first) * 4 <= cx && !countsIdle) {
            for (std::size_t x = first; x < end; x++)
                if (dst[x] != src[x]) {
                    b.counts.Add(y, dst[x], -1);
                    b.counts.Add(y, src[x], 1);
                    dst[x] = src[x];
                }
        } else {
            std::memcpy(dst + first, src + first, end - first);
            if (countsIdle || !b.bulkCountsRead)
                b.counts.Stale(y, 1);
            else
                staleBand = y / PelCounts::BAND_ROWS;
        }
    }
    if (staleBand >= 0)
        b.counts.RecountBand(b.pels.data(), std::size_t(staleBand));
    return n;
}

HBITMAP GpiCreateBitmap(HPS, const BITMAPINFOHEADER2* pbmpNew, ULONG flOptions, const BYTE* pbInitData,
                        const BITMAPINFO2*)
{
    if (pbmpNew == nullptr || !EightBit(*pbmpNew))
        return NULLHANDLE;
    const std::int64_t stride = (std::int64_t(pbmpNew->cx) + 3) & ~std::int64_t(3);
    if (pbmpNew->cx > ULONG(MAX_STORE_SIDE * 8) || pbmpNew->cy > ULONG(MAX_STORE_SIDE * 8) ||
        stride * std::int64_t(pbmpNew->cy) > MAX_BITMAP_BYTES)
        return NULLHANDLE;
    State& s = S();
    Guard g(s.lock);
    auto b = std::make_unique<Bitmap>();
    b->handle = NewHandle(s);
    b->cx = LONG(pbmpNew->cx);
    b->cy = LONG(pbmpNew->cy);
    b->stride = LONG(stride);
    b->pels.assign(std::size_t(stride) * std::size_t(b->cy), 0);
    b->rowStamp.assign(std::size_t(b->cy), 0);
    b->spanFirst.assign(std::size_t(b->cy), 0);
    b->spanEnd.assign(std::size_t(b->cy), 0);
    static std::uint64_t lastSerial = 0;  // under the platform lock
    b->serial = ++lastSerial;
    // Unused entries show distinct greys, black at 0: a colour is then
    // shown by one entry only, however tables come and go (a load puts a
    // colour into an entry only when none shows it), and loading a table
    // the bitmap already shows does not depend on its pels.
    for (int e = 0; e < 256; e++)
        b->table[e] = ULONG(e) * 0x010101u;
    b->counts.Reset(b->cx, b->cy, b->stride);
    if ((flOptions & CBM_INIT) != 0 && pbInitData != nullptr)
        SetBits(*b, 0, b->cy, pbInitData);
    const HBITMAP h = b->handle;
    s.bitmaps[h] = std::move(b);
    return h;
}

HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || !ps->memory)
        return HBM_ERROR;
    Bitmap* next = nullptr;
    if (hbm != NULLHANDLE) {
        next = FindBitmap(s, hbm);
        if (next == nullptr || (next->selectedIn != NULLHANDLE && next->selectedIn != hps))
            return HBM_ERROR;
    }
    const HBITMAP old = ps->bitmap;
    if (Bitmap* prev = FindBitmap(s, old)) {
        prev->selectedIn = NULLHANDLE;
        std::fill(std::begin(prev->reserved), std::end(prev->reserved), false);
    }
    ps->bitmap = hbm;
    ps->mapValid = false;
    if (next != nullptr)
        next->selectedIn = hps;
    return old;
}

BOOL GpiDeleteBitmap(HBITMAP hbm)
{
    State& s = S();
    Guard g(s.lock);
    Bitmap* b = FindBitmap(s, hbm);
    if (b == nullptr || b->selectedIn != NULLHANDLE)
        return FALSE;
    s.bitmaps.erase(hbm);
    ForgetFound(s);
    return TRUE;
}

static Bitmap* TransferBitmap(State& s, HPS hps, const BITMAPINFO2* info)
{
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || !ps->memory || info == nullptr || !EightBit(info->header))
        return nullptr;
    return FindBitmap(s, ps->bitmap);
}

LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, BITMAPINFO2* pbmiInfoTable)
{
    State& s = S();
    Guard g(s.lock);
    Bitmap* b = TransferBitmap(s, hps, pbmiInfoTable);
    if (b == nullptr || lScanStart < 0 || lScans < 0)
        return GPI_ALTERROR;
    const LONG n = lScanStart >= b->cy ? 0 : std::min(lScans, b->cy - lScanStart);
    if (pbBuffer != nullptr && n > 0)
        std::copy_n(b->pels.data() + (std::size_t(lScanStart) * std::size_t(b->stride)),
                    std::size_t(n) * std::size_t(b->stride), pbBuffer);
    // The table lies behind the 64-byte header, whatever argbColor's bound says.
    // An RGB2 is blue, green, red, 0: on a little-endian machine the bytes
    // of a 0x00RRGGBB word, so the table goes over as words.
    BYTE* table = reinterpret_cast<BYTE*>(pbmiInfoTable) + BITMAPINFO2_COLOURS_OFFSET;
    if constexpr (std::endian::native == std::endian::little) {
        ULONG words[256];
        for (int e = 0; e < 256; e++)
            words[e] = b->table[e] & 0x00FFFFFFu;
        std::memcpy(table, words, sizeof words);
    } else {
        for (int e = 0; e < 256; e++) {
            const RGB2 entry{BYTE(b->table[e]), BYTE(b->table[e] >> 8), BYTE(b->table[e] >> 16), 0};
            std::memcpy(table + 4 * e, &entry, 4);
        }
    }
    return n;
}

LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, const BYTE* pbBuffer, const BITMAPINFO2* pbmiInfoTable)
{
    State& s = S();
    Guard g(s.lock);
    // The bytes are the bitmap's own pel values; its table is not replaced.
    Bitmap* b = TransferBitmap(s, hps, pbmiInfoTable);
    if (b == nullptr)
        return GPI_ALTERROR;
    return SetBits(*b, lScanStart, lScans, pbBuffer);
}

// ---------------------------------------------------------------- colour and pels

BOOL GpiCreateLogColorTable(HPS hps, ULONG flOptions, LONG lFormat, LONG lStart, LONG lCount, const LONG* alTable)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || lFormat != LCOLF_CONSECRGB || lStart < 0 || lCount < 0 || lStart > 256 ||
        lCount > 256 - lStart || (lCount > 0 && alTable == nullptr))
        return FALSE;
    if ((flOptions & LCOL_RESET) != 0)
        ResetLogTable(*ps);
    for (LONG i = 0; i < lCount; i++)
        ps->logTable[lStart + i] = ULONG(alTable[i]) & 0x00FFFFFFu;
    ps->mapValid = false;
    if (Bitmap* b = ps->memory ? FindBitmap(s, ps->bitmap) : nullptr)
        LoadLogTable(*ps, *b);
    return TRUE;
}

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
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || lColor < 0 || lColor > 255)
        return FALSE;
    ps->colour = lColor;
    return TRUE;
}

LONG GpiSetPel(HPS hps, const POINTL* pptlPoint)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    Surface surface;
    if (ps == nullptr || pptlPoint == nullptr || !SurfaceOf(s, *ps, surface))
        return GPI_ERROR;
    const LONG x = pptlPoint->x, y = pptlPoint->y;
    const RECTL c = surface.clip;
    if (x < c.xLeft || x >= c.xRight || y < c.yBottom || y >= c.yTop)
        return GPI_OK;  // clipped away
    if (surface.bitmap != nullptr) {
        Bitmap& b = *surface.bitmap;
        if (!ps->mapValid)
            LoadLogTable(*ps, b);
        BYTE& pel = b.pels[std::size_t(y) * std::size_t(b.stride) + std::size_t(x)];
        b.counts.Add(y, pel, -1);
        pel = ps->pelFor[ps->colour];
        b.counts.Add(y, pel, 1);
        b.TouchRows(y, 1);
        return GPI_OK;
    }
    Window& w = *surface.window;
    StorePels(w);
    w.Row(y)[x] = ps->logTable[ps->colour];
    const RECTL area{x, y, x + 1, y + 1};
    MarkChanged(s, w, &area);
    NotifyPels(g, s, w.handle);
    return GPI_OK;
}

// ---------------------------------------------------------------- blits

// Pels of a row through a colour table: a load of the index, a load from
// the table and a store per pel. Packing the words into vector registers
// first (what the vectoriser would make of it) only adds instructions.
#if defined(__clang__)
#define SCALAR_LOOP [[gnu::noinline]]
#else
#define SCALAR_LOOP [[gnu::noinline, gnu::optimize("no-tree-slp-vectorize", "no-tree-loop-vectorize")]]
#endif
// Where ConvertRow may leave long runs unwritten. It gathers them, each
// widened over the pels of its index next to it, and the row keeps them
// only when they show the whole span: a row of fills and pels would cost
// the display a request for each piece, where a row of pels joins the
// rows above it in one. Otherwise they are written at the end.
struct RunSink {
    const Window& w;
    std::size_t top;
    LONG first;  // the store column of the converted span's first pel
    Window::StoreRun runs[Window::ROW_RUNS];
    int count = 0;
    std::size_t covered = 0;
    bool Take(const BYTE* sp, std::size_t cx, std::size_t x0, std::size_t x1, ULONG pel)
    {
        if (count == Window::ROW_RUNS)
            return false;
        const BYTE index = sp[x0];
        while (x0 > 0 && sp[x0 - 1] == index)
            x0--;
        while (x1 < cx && sp[x1] == index)
            x1++;
        runs[count++] = Window::StoreRun{LONG(first + LONG(x0)), LONG(first + LONG(x1)), pel};
        covered += x1 - x0;
        return true;
    }
    void Finish(std::size_t cx)
    {
        Window::RowRuns& r = w.runs[top];
        if (covered == cx && r.count + count <= Window::ROW_RUNS) {
            if (r.count == 0 && count != 0)
                w.runRows++;
            // Kept runs lie outside the span, and the span's are in order.
            int i = 0;
            while (i < r.count && r.run[i].x0 < first)
                i++;
            std::copy_backward(r.run + i, r.run + r.count, r.run + r.count + count);
            std::copy_n(runs, count, r.run + i);
            r.count += count;
            return;
        }
        ULONG* row = w.RowAsIs(top);
        for (int i = 0; i < count; i++)
            FillWords(row + runs[i].x0, std::size_t(runs[i].x1 - runs[i].x0), runs[i].pel);
    }
};

// The runs of store row top lose what lies in [a, b), which the caller is
// about to write whole. A run cut in two may leave one piece too many,
// which is written.
static void CutRuns(const Window& w, std::size_t top, LONG a, LONG b)
{
    Window::RowRuns& r = w.runs[top];
    Window::StoreRun kept[Window::ROW_RUNS + 1];
    int n = 0;
    for (int i = 0; i < r.count; i++) {
        const Window::StoreRun run = r.run[i];
        if (run.x1 <= a || run.x0 >= b) {
            kept[n++] = run;
            continue;
        }
        if (run.x0 < a)
            kept[n++] = Window::StoreRun{run.x0, a, run.pel};
        if (run.x1 > b)
            kept[n++] = Window::StoreRun{b, run.x1, run.pel};
    }
    if (n > Window::ROW_RUNS) {
        const Window::StoreRun extra = kept[--n];
        std::fill(w.RowAsIs(top) + extra.x0, w.RowAsIs(top) + extra.x1, extra.pel);
    }
    std::copy_n(kept, n, r.run);
    if (n == 0)
        w.runRows--;
    r.count = n;
}

// Runs at least this long are left to the display as fills: shorter ones
// cost its server more as requests of their own than as pels.
constexpr std::size_t FILL_RUN_PELS = 256;

SCALAR_LOOP static void ConvertRow(const BYTE* sp, ULONG* dp, std::size_t cx, const ULONG* table,
                                   RunSink* sink = nullptr)
{
    std::size_t x = 0;
    for (;;) {
        // Groups of eight pels of different indices, in a loop of its own
        // that steps by eight, as fast as a conversion without runs.
        std::uint64_t eight = 0;
        for (; x + 8 <= cx; x += 8) {
            std::memcpy(&eight, sp + x, sizeof eight);
            if (eight == (eight & 0xFF) * 0x0101010101010101u)
                break;
            const ULONG p0 = table[sp[x]], p1 = table[sp[x + 1]], p2 = table[sp[x + 2]], p3 = table[sp[x + 3]];
            const ULONG p4 = table[sp[x + 4]], p5 = table[sp[x + 5]], p6 = table[sp[x + 6]], p7 = table[sp[x + 7]];
            dp[x] = p0;
            dp[x + 1] = p1;
            dp[x + 2] = p2;
            dp[x + 3] = p3;
            dp[x + 4] = p4;
            dp[x + 5] = p5;
            dp[x + 6] = p6;
            dp[x + 7] = p7;
        }
        if (x + 8 > cx)
            break;
        // Eight pels of one index, common in flat pictures, and as many
        // more as follow: one word over and over, without lookups.
        std::size_t end = x + 8;
        for (std::uint64_t next; end + 8 <= cx; end += 8) {
            std::memcpy(&next, sp + end, sizeof next);
            if (next != eight)
                break;
        }
        const ULONG v = table[sp[x]];
        if (sink != nullptr && end - x >= FILL_RUN_PELS && sink->Take(sp, cx, x, end, v)) {
            // Left to the display, or written at the end.
        } else if (end - x >= LONG_RUN_PELS) {
            FillWords(dp + x, end - x, v);
        } else {
            typedef ULONG Four __attribute__((vector_size(16)));
            const Four run = {v, v, v, v};
            for (std::size_t i = x; i < end; i += 8) {
                std::memcpy(dp + i, &run, sizeof run);
                std::memcpy(dp + i + 4, &run, sizeof run);
            }
        }
        x = end;
    }
    for (; x < cx; x++)
        dp[x] = table[sp[x]];
}

static ULONG SourceRgb(const Surface& src, std::int64_t x, std::int64_t y)
{
    if (src.bitmap != nullptr)
        return src.bitmap->table[src.bitmap->pels[std::size_t(y) * std::size_t(src.bitmap->stride) + std::size_t(x)]];
    return src.window->PelAt(LONG(x), LONG(y));
}

LONG GpiBitBlt(HPS hpsTarget, HPS hpsSource, LONG lCount, const POINTL* aptlPoints, LONG lRop, ULONG)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* tps = FindSpace(s, hpsTarget);
    PresentationSpace* sps = FindSpace(s, hpsSource);
    Surface target, source;
    if (tps == nullptr || !SurfaceOf(s, *tps, target))
        return GPI_ERROR;
    // A source that names nothing (or has no bitmap) draws nothing; a blit
    // to a window is still told to the observer.
    bool valid = sps != nullptr && aptlPoints != nullptr && lCount >= 3 && lRop == ROP_SRCCOPY &&
                 SurfaceOf(s, *sps, source);
    BlitRect r{};
    if (valid) {
        r = BlitRect{aptlPoints[0].x,
                     aptlPoints[0].y,
                     aptlPoints[2].x,
                     aptlPoints[2].y,
                     std::int64_t(aptlPoints[1].x) - aptlPoints[0].x,
                     std::int64_t(aptlPoints[1].y) - aptlPoints[0].y};
        // Four points would ask for a stretch, which is not offered.
        if (lCount >= 4 && (std::int64_t(aptlPoints[3].x) - aptlPoints[2].x != r.cx ||
                            std::int64_t(aptlPoints[3].y) - aptlPoints[2].y != r.cy))
            valid = false;
    }
    bool changed = false;
    if (valid && ClipBlit(r, target.clip, source.clip)) {
        const std::size_t cx = std::size_t(r.cx);
        if (target.window != nullptr && source.bitmap != nullptr) {
            Window& w = *target.window;
            Bitmap& b = *source.bitmap;
            // The same block of the same bitmap again, over pels nothing
            // else has drawn on, with the same colours: rows the bitmap has
            // not changed since are already in the store.
            Window::ShownBitmap& shown = w.shown;
            const bool again = shown.bitmapSerial == b.serial && shown.dx == r.dx && shown.dy == r.dy &&
                               shown.sx == r.sx && shown.sy == r.sy && shown.cx == r.cx && shown.cy == r.cy &&
                               std::equal(std::begin(b.table), std::end(b.table), std::begin(shown.table));
            const std::uint64_t since = shown.bitmapClock;
            // The rows' spans tell what changed since the last blit of the
            // bitmap; after another window's blit they say too little.
            const bool spans = again && since == b.lastBlit;
            // A store taken for this blit is all background before it; when
            // the blit covers all of it, it is not filled first.
            const bool wasFlat = w.Flat();
            const bool covers = r.dx == 0 && r.dy == 0 && r.cx == w.storeCx && r.cy == w.storeCy;
            if (wasFlat && covers)
                TakeStoreUnfilled(w);  // forgets what was shown
            else
                StorePels(w);
            // A local table: stores through dp could alias the bitmap's.
            ULONG table[256];
            std::copy(std::begin(b.table), std::end(b.table), table);
            // The recorder's observer reads the store whole.
            const bool fills = StoreFillsOn() && !s.blitObserver;
            if (fills && w.runs.size() != std::size_t(w.storeCy))
                w.runs.assign(std::size_t(w.storeCy), Window::RowRuns{});
            std::int64_t firstRow = -1, lastRow = -1;
            std::size_t leftmost = cx, rightmost = 0;
            for (std::int64_t row = 0; row < r.cy; row++) {
                if (again && b.RowStamp(r.sy + row) <= since)
                    continue;
                std::size_t x0 = 0, x1 = cx;
                if (spans && b.allStamp <= since) {
                    const std::size_t i = std::size_t(r.sy + row);
                    x0 = std::size_t(std::clamp<std::int64_t>(std::int64_t(b.spanFirst[i]) - r.sx, 0, r.cx));
                    x1 = std::size_t(std::clamp<std::int64_t>(std::int64_t(b.spanEnd[i]) - r.sx, 0, r.cx));
                    if (x0 >= x1)
                        continue;
                }
                const BYTE* sp =
                    b.pels.data() + (std::size_t(r.sy + row) * std::size_t(b.stride) + std::size_t(r.sx) + x0);
                const std::size_t top = w.Top(LONG(r.dy + row));
                const LONG first = LONG(r.dx + LONG(x0));
                const std::size_t n = x1 - x0;
                // The row's runs where it is about to be written whole; the
                // compare below reads what the row shows.
                if (changed && w.runRows != 0 && w.runs[top].count != 0)
                    CutRuns(w, top, first, LONG(first + LONG(n)));
                ULONG* dp = changed ? w.RowAsIs(top) + first : w.Row(LONG(r.dy + row)) + first;
                if (!changed) {
                    // Until one pel is found to differ, each row is compared.
                    ULONG diff = 0;
                    if (wasFlat && covers) {
                        for (std::size_t x = 0; x < n; x++) {
                            const ULONG v = table[sp[x]];
                            diff |= DESKTOP_WINDOW_BACKGROUND ^ v;
                            dp[x] = v;
                        }
                    } else {
                        for (std::size_t x = 0; x < n; x++) {
                            const ULONG v = table[sp[x]];
                            diff |= dp[x] ^ v;
                            dp[x] = v;
                        }
                    }
                    if (diff == 0)
                        continue;
                    changed = true;
                } else if (fills) {
                    RunSink sink{w, top, first, {}};
                    ConvertRow(sp, dp, n, table, &sink);
                    sink.Finish(n);
                } else {
                    ConvertRow(sp, dp, n, table);
                }
                if (firstRow < 0)
                    firstRow = row;
                lastRow = row;
                leftmost = std::min(leftmost, x0);
                rightmost = std::max(rightmost, x1);
            }
            if (firstRow >= 0) {
                const RECTL area{LONG(r.dx + LONG(leftmost)), LONG(r.dy + firstRow), LONG(r.dx + LONG(rightmost)),
                                 LONG(r.dy + lastRow + 1)};
                MarkChanged(s, w, &area);
            }
            b.lastBlit = b.clock;
            shown = Window::ShownBitmap{b.serial, b.clock, r.dx, r.dy, r.sx, r.sy, r.cx, r.cy, {}};
            std::copy(std::begin(b.table), std::end(b.table), std::begin(shown.table));
        } else if (target.bitmap != nullptr && source.window != nullptr && source.window->Flat()) {
            // A capture of a window that has only been erased: one colour.
            Bitmap& b = *target.bitmap;
            const bool whole = r.dx == 0 && r.dy == 0 && r.cx == b.cx && r.cy == b.cy;
            if (whole) {
                b.counts.Clear();
            } else {
                EnsureCounts(b);
                for (std::int64_t row = 0; row < r.cy; row++) {
                    const BYTE* dp =
                        b.pels.data() + (std::size_t(r.dy + row) * std::size_t(b.stride) + std::size_t(r.dx));
                    for (std::size_t x = 0; x < cx; x++)
                        b.counts.Add(LONG(r.dy + row), dp[x], -1);
                }
            }
            const BYTE pel = EntryForRgb(b, DESKTOP_WINDOW_BACKGROUND);
            for (std::int64_t row = 0; row < r.cy; row++)
                std::fill_n(b.pels.data() + (std::size_t(r.dy + row) * std::size_t(b.stride) + std::size_t(r.dx)), cx, pel);
            if (whole)
                b.counts.Fill(pel);
            else
                for (std::int64_t row = 0; row < r.cy; row++)
                    b.counts.Add(LONG(r.dy + row), pel, std::int64_t(cx));
            b.TouchRows(r.dy, r.cy);
        } else {
            // Through RGB: read the whole block first, so that a blit within
            // one surface may overlap itself.
            std::vector<ULONG> block(cx * std::size_t(r.cy));
            for (std::int64_t row = 0; row < r.cy; row++)
                for (std::size_t x = 0; x < cx; x++)
                    block[std::size_t(row) * cx + x] = SourceRgb(source, r.sx + std::int64_t(x), r.sy + row);
            if (target.window != nullptr) {
                Window& w = *target.window;
                for (std::int64_t row = 0; row < r.cy; row++) {
                    StorePels(w);
                    ULONG* dp = w.Row(LONG(r.dy + row)) + r.dx;
                    const ULONG* sp = &block[std::size_t(row) * cx];
                    changed = changed || !std::equal(sp, sp + cx, dp);
                    std::copy_n(sp, cx, dp);
                }
                if (changed) {
                    const RECTL area{LONG(r.dx), LONG(r.dy), LONG(r.dx + r.cx), LONG(r.dy + r.cy)};
                    MarkChanged(s, w, &area);
                }
            } else {
                Bitmap& b = *target.bitmap;
                EnsureCounts(b);
                // Pels about to be overwritten no longer hold their entries.
                for (std::int64_t row = 0; row < r.cy; row++) {
                    const BYTE* dp = b.pels.data() + (std::size_t(r.dy + row) * std::size_t(b.stride) + std::size_t(r.dx));
                    for (std::size_t x = 0; x < cx; x++)
                        b.counts.Add(LONG(r.dy + row), dp[x], -1);
                }
                RgbToPel toPel(b);
                for (std::int64_t row = 0; row < r.cy; row++) {
                    BYTE* dp = b.pels.data() + (std::size_t(r.dy + row) * std::size_t(b.stride) + std::size_t(r.dx));
                    for (std::size_t x = 0; x < cx; x++) {
                        dp[x] = toPel(block[std::size_t(row) * cx + x]);
                        b.counts.Add(LONG(r.dy + row), dp[x], 1);
                    }
                }
                b.TouchRows(r.dy, r.cy);
            }
        }
    }
    if (target.window != nullptr) {
        const Window& w = *target.window;
        if (s.blitObserver) {
            w.WriteAllRuns();
            const DesktopBlit event{w.handle, changed, w.thread == std::this_thread::get_id(), w.storeCx, w.storeCy,
                                    w.Flat() ? nullptr : w.pels.data()};
            const DesktopBlitObserver observer = s.blitObserver;
            observer(event);
        }
        if (changed)
            NotifyPels(g, s, w.handle);
    }
    return valid ? GPI_OK : GPI_ERROR;
}
