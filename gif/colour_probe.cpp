// The colour probe: an image's palette loaded into the display bitmap's
// table, one pel drawn per index and read back as ColourMap, the pels of
// the bitmap that show its colours; and the last probe kept, as the same
// palette over the same table draws the same pels.
#include <algorithm>
#include <cstring>

#include "gif/raster.h"

BYTE ProbeRow[MAX_ROW_BYTES];
// The bottom row as it was before the probe drew over it.
static BYTE SavedRow[MAX_ROW_BYTES];

// What the last probe was made of: the palette, the bitmap's table once
// the palette was loaded into it, and the indices drawn. A pel drawn in a
// colour is the entry that shows it, so the same palette over the same
// table draws the same pels: ColourMap still holds them. Forgotten with the
// surface.
static ULONG ProbedPalette[256];
static BYTE ProbedTable[4 * 256];
static LONG ProbedCount = -1;
static LONG ProbedExtra = -1;

// The table before the load, to tell whether the load changed it.
static BYTE TableBeforeLoad[4 * 256];

void ForgetSurfaceState()
{
    ProbedCount = -1;
    BufferHoldsBitmap = false;
}

// Whether the probe about to be drawn is the last one again. Reads the
// bitmap's table into bitmapInfo, as the probe's own read-back would.
static bool SameProbe(HPS ps, const ULONG* palette, LONG count, LONG extra)
{
    return ProbedCount == count && ProbedExtra == extra && DisplaySurface.bitmapInfo != nullptr &&
           std::memcmp(ProbedPalette, palette, sizeof ProbedPalette) == 0 &&
           GpiQueryBitmapBits(ps, 0, 0, nullptr, DisplaySurface.bitmapInfo) >= 0 &&
           std::memcmp(ProbedTable, BitmapTable(), sizeof ProbedTable) == 0;
}

static void NoteProbe(const ULONG* palette, LONG count, LONG extra)
{
    ProbedCount = -1;
    if (DisplaySurface.bitmapInfo == nullptr)
        return;
    std::memcpy(ProbedPalette, palette, sizeof ProbedPalette);
    std::memcpy(ProbedTable, BitmapTable(), sizeof ProbedTable);
    ProbedCount = count;
    ProbedExtra = extra;
}

// The probe draws indices 0 to count - 1, then extra (when 0 to 255, not
// among them) in the next column: an image's pels can only be what its
// indices become, so an image of few colours needs few probe pels. The
// whole palette is loaded all the same, so the bitmap's table ends up the
// same whatever is drawn.
static void DrawProbe(HPS ps, const ULONG* palette, LONG count, LONG extra);

void ProbeColours(const ULONG* palette, LONG count, LONG extra)
{
    const HPS ps = DisplaySurface.memoryPs;
    const LONG width = ScreenWidth();
    if (width <= 0 || ImageInfo.width > MAX_ROW_BYTES)
        return;
    count = std::clamp<LONG>(count, 1, 256);
    if (extra < count || extra > 255)
        extra = -1;

    // The repaint must see neither the probe nor a half-restored row.
    DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
    const bool watched = BufferHoldsBitmap;
    if (watched) {
        if (GpiQueryBitmapBits(ps, 0, 0, nullptr, DisplaySurface.bitmapInfo) >= 0)
            std::memcpy(TableBeforeLoad, BitmapTable(), sizeof TableBeforeLoad);
        else
            BufferHoldsBitmap = false;
    }
    GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256, reinterpret_cast<const LONG*>(palette));
    GpiSetBackMix(ps, BM_OVERPAINT);
    if (!SameProbe(ps, palette, count, extra))
        DrawProbe(ps, palette, count, extra);
    // Either left the table as the load made it in bitmapInfo.
    if (watched && std::memcmp(TableBeforeLoad, BitmapTable(), sizeof TableBeforeLoad) != 0)
        BufferHoldsBitmap = false;
    DosReleaseMutexSem(DisplayLock);
}

// The probe itself, under the lock. A screen narrower than the probe is
// probed in rounds of its width.
static void DrawProbe(HPS ps, const ULONG* palette, LONG count, LONG extra)
{
    const LONG pels = count + (extra >= 0 ? 1 : 0);
    const LONG perRound = std::min<LONG>(ScreenWidth(), pels);
    // Saved once the new colours are in the bitmap's table: loading them
    // may move pels of old colours to other values.
    GpiQueryBitmapBits(ps, 0, 1, SavedRow, DisplaySurface.bitmapInfo);
    for (LONG first = 0; first < pels; first += perRound) {
        const LONG round = std::min<LONG>(perRound, pels - first);
        for (LONG i = 0; i < round; i++) {
            GpiSetColor(ps, first + i < count ? first + i : extra);
            const POINTL point{i, 0};
            GpiSetPel(ps, &point);
        }
        GpiQueryBitmapBits(ps, 0, 1, ProbeRow, DisplaySurface.bitmapInfo);
        const LONG plain = std::clamp<LONG>(count - first, 0, round);
        std::memcpy(ColourMap + first, ProbeRow, size_t(plain));
        if (plain < round)
            ColourMap[extra] = ProbeRow[plain];
    }
    // The probe leaves no trace: the base picture is what was published.
    if (GpiSetBitmapBits(ps, 0, 1, SavedRow, DisplaySurface.bitmapInfo) != 1)
        BufferHoldsBitmap = false;
    NoteProbe(palette, count, extra);
}

void ProbeColours(const ULONG* palette)
{
    ProbeColours(palette, 256, -1);
}
