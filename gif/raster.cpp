// The frame rasteriser: the colour probe that maps an image's palette to the
// display bitmap's pels, the raster walk (GIF89a section 20 for placement,
// appendix E for interlacing) and the publishing of the picture.
#include <algorithm>
#include <cstring>

#include "gif/gif.h"

static BYTE StaticPixelBuffer[PIXEL_BUFFER_BYTES];
BYTE* PixelBuffer = StaticPixelBuffer;
BYTE ColourMap[256];

// The four interlace passes: start rows and steps.
constexpr LONG InterlaceStart[4] = {0, 4, 2, 1};
constexpr LONG InterlaceStep[4] = {8, 8, 4, 2};
constexpr LONG INTERLACE_PASSES = 4;
// Interlaced images are published while the first nine rows arrive.
constexpr LONG PROGRESSIVE_ROWS = 9;

// The widest bitmap row the probe reads back: a screen side of at most
// 32767 pels (the longest a native window can be), 8 bits each, padded to
// whole words. Static, so that no image allocates them.
constexpr LONG MAX_ROW_BYTES = 32768;
static BYTE ProbeRow[MAX_ROW_BYTES];
// The bottom row as it was before the probe drew over it.
static BYTE SavedRow[MAX_ROW_BYTES];

// How the last DecodeImage ended: 1 once its data ran out (a negative
// result of LzwDecode, or no code size byte), 0 when it stopped at its
// last pixel with data possibly left in the stream.
static LONG ImageDataDone;

// 1 while the next image is the first of a pass of the block stream (after
// the start, or a replay from LoopPosition). Only that image starts from the
// background fill: later ones compose over it, since animations over a
// background colour carry just what moves in their later images.
LONG BackgroundFillDue = 1;

// The logical screen width: the bitmap's, never more than a row holds.
static LONG ScreenWidth()
{
    return std::min(LONG(DisplaySurface.bitmapHeader.cx), ImageInfo.width);
}

// What the last probe was made of: the palette, the bitmap's table once
// the palette was loaded into it, and the indices drawn. A pel drawn in a
// colour is the entry that shows it, so the same palette over the same
// table draws the same pels: ColourMap still holds them. Forgotten with the
// surface.
static ULONG ProbedPalette[256];
static BYTE ProbedTable[4 * 256];
static LONG ProbedCount = -1;
static LONG ProbedExtra = -1;

static const BYTE* BitmapTable()
{
    return reinterpret_cast<const BYTE*>(DisplaySurface.bitmapInfo) + BITMAPINFO2_COLOURS_OFFSET;
}

// Whether PixelBuffer holds the picture's pels as the bitmap holds them.
// It does after a publish of the whole picture, for as long as only
// disposals (written to both) and colour loads that keep every entry's
// colour touch the bitmap: a load moves pels only when it gives entries
// to other colours. The base picture then needs no read-back, which would
// copy the same bytes. Only pictures this large are watched: below it the
// read-back costs less than the watch. Forgotten with the surface.
constexpr size_t WATCHED_PICTURE_BYTES = 4096;
static bool BufferHoldsBitmap;
static BYTE TableBeforeLoad[4 * 256];

static void NoteBufferHoldsBitmap()
{
    BufferHoldsBitmap = DisplaySurface.bitmapInfo != nullptr &&
                        size_t(ImageInfo.width) * size_t(std::max<LONG>(ImageInfo.height, 0)) >= WATCHED_PICTURE_BYTES;
}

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

// ---------------------------------------------------------------- disposal

// What an image leaves for the next one to clear (GIF89a section 23): its
// rectangle on the screen, and how it goes away. Only methods 2 and 3 do
// anything; 0, 1 and the undefined 4 to 7 leave the picture as it is.
constexpr LONG RESTORE_BACKGROUND = 2;
constexpr LONG RESTORE_PREVIOUS = 3;

struct DisposalArea {
    LONG method;  // RESTORE_BACKGROUND, RESTORE_PREVIOUS, or 0 for nothing to do
    LONG left;    // screen columns [left, right)
    LONG right;
    LONG top;     // screen rows [top, bottom), counted from the top
    LONG bottom;
};
static DisposalArea PendingDisposal;

// The rectangle of a restore-previous image as it was before the image was
// drawn, row after row. Taken once a file uses that method, grown to the
// largest rectangle it needs and kept for later images.
static BYTE* SavedArea;
static size_t SavedAreaBytes;

// Colours as 0x00RRGGBB, never as pels: a pel value means a colour only
// under the bitmap's table of the moment, and the next image's load may
// give an unused entry to another colour. The fill of the current pass, and
// what the window showed before anything was drawn (one colour: the window
// is erased to its background before the surface is built).
static ULONG PassFillColour;
static ULONG InitialColour;
static bool InitialColourKnown;

// The colour each entry of the bitmap's table shows, as the last transfer
// of its bits reported it.
static ULONG EntryColour(BYTE pel)
{
    const BYTE* entry = BitmapTable() + 4 * size_t(pel);  // blue, green, red, 0
    return ULONG(entry[2]) << 16 | ULONG(entry[1]) << 8 | ULONG(entry[0]);
}

// Reads the bitmap's table into bitmapInfo; false without one.
static bool QueryEntries()
{
    return DisplaySurface.bitmapInfo != nullptr &&
           GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, 0, nullptr, DisplaySurface.bitmapInfo) >= 0;
}

// The entry that shows colour under the current table, or -1.
static LONG EntryShowing(ULONG colour)
{
    for (LONG e = 0; e < 256; e++)
        if (EntryColour(BYTE(e)) == colour)
            return e;
    return -1;
}

// A pel value that shows colour, found before the next image's load, which
// keeps every entry that pels use. When no entry shows it any more, the
// colour is loaded on its own first; that load may move pels of other
// colours when more than 256 are in play, so the picture is read again.
static LONG PelShowing(ULONG colour)
{
    if (!QueryEntries())
        return -1;
    const LONG entry = EntryShowing(colour);
    if (entry >= 0)
        return entry;
    const LONG word = LONG(colour);
    GpiCreateLogColorTable(DisplaySurface.memoryPs, 0, LCOLF_CONSECRGB, 0, 1, &word);
    if (GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, ImageInfo.height, PixelBuffer, DisplaySurface.bitmapInfo) !=
        ImageInfo.height)
        BufferHoldsBitmap = false;
    return EntryShowing(colour);
}

// Notes the colour of the window's first content, before the first image
// draws over it: the bitmap still holds the copy of the window.
static void NoteInitialColour()
{
    if (InitialColourKnown || ImageInfo.height <= 0 || ImageInfo.width > MAX_ROW_BYTES ||
        DisplaySurface.bitmapInfo == nullptr)
        return;
    if (GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, 1, ProbeRow, DisplaySurface.bitmapInfo) != 1)
        return;
    InitialColour = EntryColour(ProbeRow[0]);
    InitialColourKnown = true;
}

// The bytes of the area, one row after another, from buffer row to row.
static BYTE* AreaRow(const DisposalArea& a, LONG v)
{
    return PixelBuffer + size_t(ImageInfo.width) * size_t(ImageInfo.height - 1 - v) + size_t(a.left);
}

// Carries out what the image drawn last left to do, in PixelBuffer and the
// bitmap, before the next image's colour load: that load keeps the entries
// the restored pels use, so their colours stay exact whatever the next
// palette holds. Nothing is published here; the next image's publish shows
// the cleared area with it.
static void DisposePreviousImage()
{
    DisposalArea a = PendingDisposal;
    PendingDisposal.method = 0;
    if (a.method == 0)
        return;
    // A pass over a background colour starts from its fill, all of it.
    if (ImageInfo.backgroundIndex > 0 && BackgroundFillDue != 0)
        return;
    const size_t width = size_t(a.right - a.left);
    if (a.method == RESTORE_PREVIOUS) {
        const BYTE* saved = SavedArea;
        for (LONG v = a.top; v < a.bottom; v++, saved += width)
            std::memcpy(AreaRow(a, v), saved, width);
    } else {
        const ULONG colour = ImageInfo.backgroundIndex > 0 ? PassFillColour : InitialColour;
        const LONG pel = PelShowing(colour);
        if (pel < 0)
            return;
        for (LONG v = a.top; v < a.bottom; v++)
            std::memset(AreaRow(a, v), int(pel), width);
    }
    // Bitmap rows bottom-up: the area's lowest screen row is the first.
    const LONG first = ImageInfo.height - a.bottom;
    DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
    if (GpiSetBitmapBits(DisplaySurface.memoryPs, first, a.bottom - a.top,
                         PixelBuffer + size_t(first) * size_t(ImageInfo.width),
                         DisplaySurface.bitmapInfo) != a.bottom - a.top)
        BufferHoldsBitmap = false;
    DosReleaseMutexSem(DisplayLock);
}

// Takes the disposal of the image about to be drawn over the base picture
// in PixelBuffer: its rectangle clipped to the screen and, to restore it
// later, what the rectangle shows now.
static void NoteDisposal(LONG method)
{
    PendingDisposal.method = 0;
    if (method != RESTORE_BACKGROUND && method != RESTORE_PREVIOUS)
        return;
    DisposalArea a;
    a.method = method;
    // Descriptor fields are 16-bit: their sums cannot overflow.
    const LONG screenWidth = ScreenWidth();
    a.left = std::min(FrameDesc.left, screenWidth);
    a.right = std::min(FrameDesc.left + FrameDesc.width, screenWidth);
    a.top = std::min(FrameDesc.top, ImageInfo.height);
    a.bottom = std::min(FrameDesc.top + FrameDesc.height, ImageInfo.height);
    if (a.left < 0 || a.top < 0 || a.right <= a.left || a.bottom <= a.top)
        return;
    if (method == RESTORE_PREVIOUS) {
        const size_t width = size_t(a.right - a.left);
        const size_t bytes = width * size_t(a.bottom - a.top);
        if (bytes > SavedAreaBytes) {
            if (SavedArea != nullptr)
                DosFreeMem(SavedArea);
            SavedArea = nullptr;
            SavedAreaBytes = 0;
            void* taken = nullptr;
            if (DosAllocMem(&taken, ULONG(bytes), PAG_COMMIT | PAG_READ | PAG_WRITE) != NO_ERROR)
                return;
            SavedArea = static_cast<BYTE*>(taken);
            SavedAreaBytes = bytes;
        }
        BYTE* saved = SavedArea;
        for (LONG v = a.top; v < a.bottom; v++, saved += width)
            std::memcpy(saved, AreaRow(a, v), width);
    }
    PendingDisposal = a;
}

void ResetDisposalState()
{
    ForgetSurfaceState();
    PendingDisposal = DisposalArea{};
    PassFillColour = 0;
    InitialColour = 0;
    InitialColourKnown = false;
}

// Where image row y lies: the start of its pels in PixelBuffer (at the
// image's left edge) and how many of its columns are on the screen. Pels
// beyond the logical screen are dropped, so no write leaves its row.
struct ImageRow {
    BYTE* pels;
    LONG visible;
};

static ImageRow RowOf(LONG y)
{
    const LONG row = FrameDesc.top + y;
    const LONG left = FrameDesc.left;
    const LONG width = ScreenWidth();
    if (ULONG(row) >= ULONG(ImageInfo.height) || ULONG(left) >= ULONG(width))
        return ImageRow{PixelBuffer, 0};
    return ImageRow{PixelBuffer + ImageInfo.width * (ImageInfo.height - 1 - row) + left, width - left};
}

// PutPixel with the row already found; the walk finds it once per row.
[[gnu::always_inline]] static inline void PutRowPixel(const ImageRow& row, LONG x, LONG y, LONG index,
                                                      LONG transparentIndex)
{
    if (index == transparentIndex || ULONG(index) >= 256 || ULONG(x) >= ULONG(row.visible))
        return;
    row.pels[x] = ColourMap[index];
    if (x == 1 && y < PROGRESSIVE_ROWS && FrameDesc.interlaced == 1) [[unlikely]]
        PublishFrame();
}

void PutPixel(LONG x, LONG y, LONG index, LONG transparentIndex)
{
    PutRowPixel(RowOf(y), x, y, index, transparentIndex);
}

// The row after y: the next in a plain image, the next of the pass (or the
// first of the next pass that has rows) in an interlaced one; false once
// the image is complete.
static bool NextRow(LONG& y, LONG& pass, LONG height, LONG interlaced)
{
    if (interlaced == 0)
        return ++y < height;
    y += InterlaceStep[pass];
    while (y >= height) {
        if (++pass == INTERLACE_PASSES)
            return false;
        y = InterlaceStart[pass];
    }
    return true;
}

// The pels ended before the image did. The end code has dropped the rest
// of the data; after a corrupt code sub-blocks may remain, which the block
// stream skips unless the data ran out (LzwDataEnded).
static void NoteEarlyEnd(int result)
{
    ImageDataDone = result == -2 ? 1 : 0;
}

// An image's pels come in runs of at most RUN_BYTES when they cannot go
// straight into the picture: with a transparent index, or beyond the screen.
constexpr LONG RUN_BYTES = 4096;
static BYTE IndexRun[RUN_BYTES];
// With a transparent index the roots are seeded with the pels, except the
// transparent index, which becomes a byte no other index maps to. 255
// indices cannot take all 256 values, so there always is one; merging a
// run is then a compare and a select per pel, which vectorises.
static BYTE TransparentMap[256];
static BYTE TransparentPel;
// What the map was made from: an animation's images mostly repeat it.
static BYTE TransparentMapFrom[256];
static LONG TransparentMapIndex = -1;

static void MakeTransparentMap(LONG transparentIndex)
{
    if (transparentIndex == TransparentMapIndex && std::memcmp(TransparentMapFrom, ColourMap, 256) == 0)
        return;
    TransparentMapIndex = transparentIndex;
    std::memcpy(TransparentMapFrom, ColourMap, 256);
    bool taken[256] = {};
    for (LONG i = 0; i < 256; i++)
        if (i != transparentIndex)
            taken[ColourMap[i]] = true;
    LONG free = 0;
    while (taken[free])
        free++;
    TransparentPel = BYTE(free);
    std::memcpy(TransparentMap, ColourMap, sizeof TransparentMap);
    TransparentMap[transparentIndex] = TransparentPel;
}

// The run's pels over the picture's, where they are not TransparentPel:
// sixteen at a time, as a compare and a select of whole vectors.
static void MergeRun(BYTE* out, LONG count)
{
    using Pels16 = BYTE __attribute__((vector_size(16)));
    const BYTE clear = TransparentPel;
    const Pels16 clears = Pels16{} + clear;
    LONG i = 0;
    for (; i + 16 <= count; i += 16) {
        Pels16 run, picture;
        std::memcpy(&run, IndexRun + i, sizeof run);
        std::memcpy(&picture, out + i, sizeof picture);
        const Pels16 keep = Pels16(run == clears);  // all ones where transparent
        picture = (picture & keep) | (run & ~keep);
        std::memcpy(out + i, &picture, sizeof picture);
    }
    for (; i < count; i++) {
        const BYTE pel = IndexRun[i];
        out[i] = pel != clear ? pel : out[i];
    }
}

// count pels of an image row from column x on: those of the columns on
// the screen (below visible) go into the picture, the rest are decoded
// and dropped. Without a transparent index the run path writes the
// picture itself; else the run is merged, the transparent pel leaving
// the picture's. 0, or the decoder's negative result.
static int TakeRun(BYTE* pels, LONG visible, LONG x, LONG count, bool asPels)
{
    while (count > 0) {
        LONG got;
        if (x < visible && asPels) {
            got = LzwDecodeRun(pels + x, std::min(count, visible - x));
        } else if (x < visible) {
            got = LzwDecodeRun(IndexRun, std::min({count, visible - x, RUN_BYTES}));
            if (got > 0)
                MergeRun(pels + x, got);
        } else {
            got = LzwDecodeRun(IndexRun, std::min(count, RUN_BYTES));
        }
        if (got < 0)
            return int(got);
        x += got;
        count -= got;
    }
    return 0;
}

// The walk of an image whose indices fit bytes, a row (or what of it lies
// on the screen) at a time: the same pels and publishes as PutPixel for
// each index. A progressive row takes its first two pels apart, for the
// publish after the second.
static void WalkImageInRuns(LONG width, LONG height, LONG interlaced, LONG transparentIndex)
{
    const bool asPels = transparentIndex < 0 || transparentIndex > 255;
    if (!asPels)
        MakeTransparentMap(transparentIndex);
    if (LzwStartRuns(asPels ? ColourMap : TransparentMap) != 0)
        return;
    const bool progressive = FrameDesc.interlaced == 1;
    LONG y = 0;
    LONG pass = 0;
    for (;;) {
        const ImageRow row = RowOf(y);
        const LONG visible = std::min(row.visible, width);
        // The next row's pels, while this one decodes.
        if (!interlaced) {
            const ImageRow below = RowOf(y + 1);
            const LONG n = std::min(below.visible, width);
            for (LONG i = 0; i < n; i += 64)
                __builtin_prefetch(below.pels + i, 1);
        }
        LONG x = 0;
        if (progressive && y < PROGRESSIVE_ROWS && width >= 2) {
            const int result = TakeRun(row.pels, visible, 0, 2, asPels);
            if (result < 0)
                return NoteEarlyEnd(result);
            if (visible >= 2 && (asPels || IndexRun[1] != TransparentPel))
                PublishFrame();
            x = 2;
        }
        const int result = TakeRun(row.pels, visible, x, width - x, asPels);
        if (result < 0)
            return NoteEarlyEnd(result);
        if (!NextRow(y, pass, height, interlaced) || DecodeStopRequested())
            return;
    }
}

void DecodeImage(LONG width, LONG height, const ULONG* palette, LONG interlaced, LONG transparentIndex)
{
    const LONG stride = ImageInfo.width;
    const LONG screenHeight = ImageInfo.height;
    ImageDataDone = 1;

    // The repaint reads the points under the lock on the window thread.
    DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
    DisplaySurface.blitPoints[0] = POINTL{0, 0};
    DisplaySurface.blitPoints[1] = POINTL{stride, screenHeight};
    DisplaySurface.blitPoints[2] = POINTL{0, 0};
    DosReleaseMutexSem(DisplayLock);

    NoteInitialColour();
    DisposePreviousImage();

    // The roots of codes of minimum size k are the indices below 2^k, the
    // only ones the image can hold; larger sizes give indices up to 2047,
    // and those beyond 255 draw nothing. The fill needs its index besides.
    const int minCodeSize = std::fgetc(ImageFile);
    const bool fill = ImageInfo.backgroundIndex > 0 && BackgroundFillDue != 0;
    const LONG indices = minCodeSize >= 0 && minCodeSize <= 8 ? LONG(1) << minCodeSize : 256;
    ProbeColours(palette, indices, fill ? ImageInfo.backgroundIndex & 0xFF : -1);

    if (minCodeSize == EOF)
        return;
    LzwDecode(1, minCodeSize);
    ImageDataDone = 0;

    // The base picture: what the bitmap shows, the picture published last,
    // unless the background fill covers all of it anyway (every row,
    // alignment bytes included), when reading it back would be wasted.
    BackgroundFillDue = 0;
    if (fill) {
        const BYTE pel = ColourMap[ImageInfo.backgroundIndex & 0xFF];
        std::memset(PixelBuffer, pel, size_t(stride) * size_t(screenHeight));
        // The probe's read-back reported the table under which pel was found.
        if (DisplaySurface.bitmapInfo != nullptr)
            PassFillColour = EntryColour(pel);
    } else if (!BufferHoldsBitmap) {
        DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
        GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, screenHeight, PixelBuffer, DisplaySurface.bitmapInfo);
        DosReleaseMutexSem(DisplayLock);
    }
    BufferHoldsBitmap = false;

    NoteDisposal(DisposalMethod);

    if (width <= 0 || height <= 0)
        return;
    // Minimum code sizes 9 to 11 give indices up to 2047, which runs of
    // bytes cannot carry: those images take one index at a time.
    if (minCodeSize < 9 || minCodeSize > 11) {
        WalkImageInRuns(width, height, interlaced, transparentIndex);
        return;
    }

    LONG x = 0;
    LONG y = 0;
    LONG pass = 0;
    ImageRow row = RowOf(0);
    for (;;) {
        const int index = LzwDecode(0, 0);
        if (index < 0)
            return NoteEarlyEnd(index);
        PutRowPixel(row, x, y, index, transparentIndex);
        if (++x < width)
            continue;
        x = 0;
        if (!NextRow(y, pass, height, interlaced) || DecodeStopRequested())
            return;
        row = RowOf(y);
    }
}

int ImageDataEnded()
{
    return ImageDataDone != 0 || LzwDataEnded() != 0;
}

void PublishFrame()
{
    DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
    // (The publishes of an interlaced image come before the walk's end,
    // and the caller's after it.)
    if (GpiSetBitmapBits(DisplaySurface.memoryPs, 0, ImageInfo.height, PixelBuffer, DisplaySurface.bitmapInfo) ==
        ImageInfo.height)
        NoteBufferHoldsBitmap();
    GpiBitBlt(DisplaySurface.windowPs, DisplaySurface.memoryPs, 3, DisplaySurface.blitPoints, ROP_SRCCOPY,
              BBO_AND);
    DosReleaseMutexSem(DisplayLock);
}
