// Bitmaps and their bits: creation, selection and the transfer of rows.
#include "platform/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core.h"

using namespace platform;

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
    const bool countsIdle = b.loadMemo.IgnoresPels();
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
        // A row that differs is read from its start up to the first change
        // and from its end back to the last, which the processor does not
        // fetch ahead by itself: the next row is fetched while this one is
        // compared.
        if (row + 1 < n)
            for (std::size_t x = 0; x < cx; x += 64) {
                __builtin_prefetch(dst + b.stride + x);
                __builtin_prefetch(src + b.stride + x);
            }
        if (std::memcmp(dst, src, cx) == 0)
            continue;
        // The columns that differ, found from both ends 32 pels at a time,
        // then a word, then a pel.
        std::size_t first = 0, end = cx;
        auto word = [](const BYTE* p) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        auto same32 = [](const BYTE* a, const BYTE* b) {
#if defined(__SSE2__)
            // Byte compares and one mask: the or of four words of the
            // difference takes twice the instructions without SSE4.
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
            return _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a0, b0), _mm_cmpeq_epi8(a1, b1))) == 0xFFFF;
#else
            using Block = std::uint64_t __attribute__((vector_size(32)));
            Block x, y;
            std::memcpy(&x, a, sizeof x);
            std::memcpy(&y, b, sizeof y);
            const Block d = x ^ y;
            return (d[0] | d[1] | d[2] | d[3]) == 0;
#endif
        };
        while (first + 32 <= end && same32(dst + first, src + first))
            first += 32;
        while (first + 8 <= end && word(dst + first) == word(src + first))
            first += 8;
        while (dst[first] == src[first])
            first++;
        while (end >= first + 32 && same32(dst + end - 32, src + end - 32))
            end -= 32;
        while (end >= first + 8 && word(dst + end - 8) == word(src + end - 8))
            end -= 8;
        while (dst[end - 1] == src[end - 1])
            end--;
        const LONG y = start + row;
        if (!stamped) {
            b.changes.Advance();
            stamped = true;
        }
        b.changes.TouchSpan(y, std::uint32_t(first), std::uint32_t(end));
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
    static std::uint64_t lastSerial = 0;  // under the platform lock
    b->changes.Reset(++lastSerial, b->cy);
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
    // Entries never hold bits above the colour's 24.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(table, b->table, sizeof b->table);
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
