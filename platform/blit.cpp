// Blits: one clipping routine and the three kinds of blit behind GpiBitBlt.
#include "platform/blit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/colour_table.h"
#include "platform/core.h"

using namespace platform;

// One clipping routine for every blit: the block cut to both surfaces.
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
    StoreRuns::Run runs[StoreRuns::ROW_RUNS];
    int count = 0;
    std::size_t covered = 0;
    bool Take(const BYTE* sp, std::size_t cx, std::size_t x0, std::size_t x1, ULONG pel)
    {
        if (count == StoreRuns::ROW_RUNS)
            return false;
        const BYTE index = sp[x0];
        while (x0 > 0 && sp[x0 - 1] == index)
            x0--;
        while (x1 < cx && sp[x1] == index)
            x1++;
        runs[count++] = StoreRuns::Run{LONG(first + LONG(x0)), LONG(first + LONG(x1)), pel};
        covered += x1 - x0;
        return true;
    }
    void Finish(std::size_t cx)
    {
        if (covered == cx && w.runs.Keep(top, runs, count, first))
            return;
        ULONG* row = w.RowAsIs(top);
        for (int i = 0; i < count; i++)
            FillWords(row + runs[i].x0, std::size_t(runs[i].x1 - runs[i].x0), runs[i].pel);
    }
};

// Runs at least this long are left to the display as fills: shorter ones
// cost its server more as requests of their own than as pels.
constexpr std::size_t FILL_RUN_PELS = 256;

// Groups of eight pels of different indices from x on, eight at a time:
// where a group of one index begins, or fewer than eight are left.
[[gnu::always_inline]] static inline std::size_t ConvertGroups(const BYTE* sp, ULONG* dp, std::size_t x,
                                                              std::size_t cx, const ULONG* table)
{
    for (; x + 8 <= cx; x += 8) {
        std::uint64_t eight;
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
    return x;
}

// The group of one index at x and the groups of it that follow, common in
// flat pictures: one word over and over, without lookups. Returns where
// they end.
[[gnu::always_inline]] static inline std::size_t ConvertRun(const BYTE* sp, ULONG* dp, std::size_t x,
                                                           std::size_t cx, const ULONG* table, RunSink* sink)
{
    std::uint64_t eight;
    std::memcpy(&eight, sp + x, sizeof eight);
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
    return end;
}

SCALAR_LOOP static void ConvertRow(const BYTE* sp, ULONG* dp, std::size_t cx, const ULONG* table,
                                   RunSink* sink = nullptr)
{
    std::size_t x = 0;
    for (;;) {
        x = ConvertGroups(sp, dp, x, cx, table);
        if (x + 8 > cx)
            break;
        x = ConvertRun(sp, dp, x, cx, table, sink);
    }
    for (; x < cx; x++)
        dp[x] = table[sp[x]];
}

#if defined(__x86_64__) && defined(__GNUC__)
#define WIDE_CONVERSION 1
#define WIDE [[gnu::target("avx512f,avx512bw,avx512vbmi")]]

// Rows from this many pels on are converted 64 at a time.
constexpr std::size_t WIDE_ROW_PELS = 64;

namespace {
// The table's blue, green and red bytes as three planes of 256, for lookups
// of 64 indices at once (AVX-512 VBMI byte permutes). Entries never hold
// bits above the colour's 24.
struct WideTable {
    alignas(64) BYTE planes[3][256];
};

bool WideSupported()
{
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return supported;
}

std::atomic<bool> WideWanted{true};
}  // namespace

static bool WideOn()
{
    return WideWanted.load(std::memory_order_relaxed) && WideSupported();
}

// The planes of table. The last ones made are kept with the table they
// came from: an animation blits through one table again and again. Only
// called under the platform's lock.
static const WideTable& WideTableOf(const ULONG* table)
{
    static ULONG from[256];
    static WideTable planes;
    static bool made = false;
    if (!made || std::memcmp(from, table, sizeof from) != 0) {
        std::memcpy(from, table, sizeof from);
        for (int e = 0; e < 256; e++) {
            planes.planes[0][e] = BYTE(table[e]);
            planes.planes[1][e] = BYTE(table[e] >> 8);
            planes.planes[2][e] = BYTE(table[e] >> 16);
        }
        made = true;
    }
    return planes;
}

// Where each byte of words 16q to 16q + 15 comes from: first the blue and
// green planes' bytes (0 to 63, 64 to 127), then these and the red plane's.
struct WordBytes {
    alignas(64) BYTE blueGreen[4][64];
    alignas(64) BYTE red[4][64];
};
static constexpr WordBytes MakeWordBytes()
{
    WordBytes w{};
    for (int q = 0; q < 4; q++)
        for (int j = 0; j < 16; j++) {
            w.blueGreen[q][4 * j] = BYTE(16 * q + j);
            w.blueGreen[q][4 * j + 1] = BYTE(64 + 16 * q + j);
            w.red[q][4 * j] = BYTE(4 * j);
            w.red[q][4 * j + 1] = BYTE(4 * j + 1);
            w.red[q][4 * j + 2] = BYTE(64 + 16 * q + j);
        }
    return w;
}
alignas(64) static constexpr WordBytes WORD_BYTES = MakeWordBytes();

WIDE static inline __m512i Load(const BYTE* p)
{
    return _mm512_load_si512(p);
}

// The bytes of entries 0 to 127 of a plane's 128 at p, for each index's
// low seven bits.
WIDE static inline __m512i Lookup(const BYTE* p, __m512i idx)
{
    return _mm512_permutex2var_epi8(Load(p), idx, Load(p + 64));
}

// ConvertRow with the groups of different indices taken 64 pels at a time:
// the same groups, runs and words.
WIDE static void ConvertRowWide(const BYTE* sp, ULONG* dp, std::size_t cx, const ULONG* table,
                                const WideTable& t, RunSink* sink = nullptr)
{
    // The first index of each group of eight, in all eight of its bytes.
    alignas(64) static constexpr BYTE FIRSTS[64] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8};
    const __m512i firsts = _mm512_load_si512(FIRSTS);
    constexpr __mmask64 NOT_TOP = 0x7777777777777777u;
    std::size_t x = 0;
    for (;;) {
        std::size_t stop = cx;  // where a group of one index begins
        for (; x + 64 <= cx; x += 64) {
            const __m512i idx = _mm512_loadu_si512(sp + x);
            const __mmask8 flat = _mm512_cmpeq_epi64_mask(idx, _mm512_shuffle_epi8(idx, firsts));
            const __mmask64 high = _mm512_movepi8_mask(idx);
            __m512i bytes[3];
            for (int k = 0; k < 3; k++)
                bytes[k] = _mm512_mask_blend_epi8(high, Lookup(t.planes[k], idx), Lookup(t.planes[k] + 128, idx));
            const unsigned pels = flat != 0 ? 8u * unsigned(__builtin_ctz(flat)) : 64u;
            for (unsigned q = 0; q < 4 && 16 * q < pels; q++) {
                // Blue and green beside each other, then red after them
                // and a zero byte.
                const __m512i bg = _mm512_permutex2var_epi8(bytes[0], Load(WORD_BYTES.blueGreen[q]), bytes[1]);
                const __m512i words = _mm512_maskz_permutex2var_epi8(NOT_TOP, bg, Load(WORD_BYTES.red[q]), bytes[2]);
                const unsigned n = std::min(pels - 16 * q, 16u);
                _mm512_mask_storeu_epi32(dp + x + 16 * q, __mmask16((1u << n) - 1), words);
            }
            if (flat != 0) {
                stop = x + pels;
                break;
            }
        }
        if (stop == cx)
            x = ConvertGroups(sp, dp, x, cx, table);
        else
            x = stop;
        if (x + 8 > cx)
            break;
        x = ConvertRun(sp, dp, x, cx, table, sink);
    }
    for (; x < cx; x++)
        dp[x] = table[sp[x]];
}
#else
static bool WideOn()
{
    return false;
}
#endif

namespace platform {
bool SetWideConversion(bool on)
{
#if defined(WIDE_CONVERSION)
    WideWanted = on;
#endif
    return on && WideOn();
}
}  // namespace platform

static ULONG SourceRgb(const Surface& src, std::int64_t x, std::int64_t y)
{
    if (src.bitmap != nullptr)
        return src.bitmap->table[src.bitmap->pels[std::size_t(y) * std::size_t(src.bitmap->stride) + std::size_t(x)]];
    return src.window->PelAt(LONG(x), LONG(y));
}

// A bitmap to a window. The same block of the same bitmap again, over pels
// nothing else has drawn on, with the same colours (the window's
// ShownBitmap): rows the bitmap has not changed since are already in the
// store, and of the rest only the columns that changed are converted. True
// when some pel of the window took a different value.
static bool BlitBitmapToWindow(State& s, Window& w, Bitmap& b, const BlitRect& r)
{
    const std::size_t cx = std::size_t(r.cx);
    bool changed = false;
    const bool again = w.shown.Shows(b.changes.Serial(), r, b.table);
    const std::uint64_t since = w.shown.Clock();
    // The rows' spans tell what changed since the last blit of the bitmap;
    // after another window's blit they say too little.
    const bool spans = again && b.changes.SpansSince(since);
    // A store taken for this blit is all background before it; when the
    // blit covers all of it, it is not filled first.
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
    if (fills)
        w.runs.Fit(std::size_t(w.storeCy));
    std::int64_t firstRow = -1, lastRow = -1;
    std::size_t leftmost = cx, rightmost = 0;
    [[maybe_unused]] const bool wide = WideOn();
#if defined(WIDE_CONVERSION)
    const WideTable* wideTable = nullptr;
#endif
    for (std::int64_t row = 0; row < r.cy; row++) {
        if (again && b.changes.RowStamp(r.sy + row) <= since)
            continue;
        std::size_t x0 = 0, x1 = cx;
        if (spans) {
            const std::int64_t y = r.sy + row;
            x0 = std::size_t(std::clamp<std::int64_t>(std::int64_t(b.changes.SpanFirst(y)) - r.sx, 0, r.cx));
            x1 = std::size_t(std::clamp<std::int64_t>(std::int64_t(b.changes.SpanEnd(y)) - r.sx, 0, r.cx));
            if (x0 >= x1)
                continue;
        }
        const BYTE* sp = b.pels.data() + (std::size_t(r.sy + row) * std::size_t(b.stride) + std::size_t(r.sx) + x0);
        const std::size_t top = w.Top(LONG(r.dy + row));
        const LONG first = LONG(r.dx + LONG(x0));
        const std::size_t n = x1 - x0;
        // The row's runs where it is about to be written whole; the compare
        // below reads what the row shows.
        if (changed && w.runs.In(top))
            w.runs.Cut(top, w.RowAsIs(top), first, LONG(first + LONG(n)));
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
        } else {
            RunSink sink{w, top, first, {}};
            RunSink* const runs = fills ? &sink : nullptr;
#if defined(WIDE_CONVERSION)
            if (n >= WIDE_ROW_PELS && wide) {
                if (wideTable == nullptr)
                    wideTable = &WideTableOf(table);
                ConvertRowWide(sp, dp, n, table, *wideTable, runs);
            } else
#endif
                ConvertRow(sp, dp, n, table, runs);
            if (fills)
                sink.Finish(n);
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
    b.changes.Blitted();
    w.shown.Remember(b.changes.Serial(), b.changes.Clock(), r, b.table);
    return changed;
}

// A capture of a window that has only been erased: one colour.
static void CaptureFlatWindow(Bitmap& b, const BlitRect& r)
{
    const std::size_t cx = std::size_t(r.cx);
    const bool whole = r.dx == 0 && r.dy == 0 && r.cx == b.cx && r.cy == b.cy;
    if (whole) {
        b.counts.Clear();
    } else {
        EnsureCounts(b);
        for (std::int64_t row = 0; row < r.cy; row++) {
            const BYTE* dp = b.pels.data() + (std::size_t(r.dy + row) * std::size_t(b.stride) + std::size_t(r.dx));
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
}

// Any other blit, through RGB: the whole block is read first, so that a
// blit within one surface may overlap itself. True when some pel of a
// target window took a different value.
static bool BlitThroughRgb(State& s, const Surface& target, const Surface& source, const BlitRect& r)
{
    const std::size_t cx = std::size_t(r.cx);
    bool changed = false;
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
        return changed;
    }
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
    return false;
}

// What GpiBitBlt's points ask for: a cx x cy block from the lower-left
// corner given first of the source's to the target's; false for a stretch,
// which is not offered.
static bool BlitRectOf(const POINTL* aptlPoints, LONG lCount, BlitRect& r)
{
    r = BlitRect{aptlPoints[0].x,
                 aptlPoints[0].y,
                 aptlPoints[2].x,
                 aptlPoints[2].y,
                 std::int64_t(aptlPoints[1].x) - aptlPoints[0].x,
                 std::int64_t(aptlPoints[1].y) - aptlPoints[0].y};
    // Four points would ask for a stretch.
    return lCount < 4 || (std::int64_t(aptlPoints[3].x) - aptlPoints[2].x == r.cx &&
                          std::int64_t(aptlPoints[3].y) - aptlPoints[2].y == r.cy);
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
    if (valid)
        valid = BlitRectOf(aptlPoints, lCount, r);
    bool changed = false;
    if (valid && ClipBlit(r, target.clip, source.clip)) {
        if (target.window != nullptr && source.bitmap != nullptr)
            changed = BlitBitmapToWindow(s, *target.window, *source.bitmap, r);
        else if (target.bitmap != nullptr && source.window != nullptr && source.window->Flat())
            CaptureFlatWindow(*target.bitmap, r);
        else
            changed = BlitThroughRgb(s, target, source, r);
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
