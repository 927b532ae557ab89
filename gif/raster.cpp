// The frame rasteriser: DecodeImage, which disposes of the last image
// (disposal.cpp), probes the image's colours (colour_probe.cpp), and walks
// its rows (GIF89a section 20 for placement, appendix E for interlacing);
// and the publishing of the picture.
#include <algorithm>
#include <cstring>

#include "gif/raster.h"

// The four interlace passes: start rows and steps.
constexpr LONG InterlaceStart[4] = {0, 4, 2, 1};
constexpr LONG InterlaceStep[4] = {8, 8, 4, 2};
constexpr LONG INTERLACE_PASSES = 4;
// Interlaced images are published while the first nine rows arrive.
constexpr LONG PROGRESSIVE_ROWS = 9;

// How the last DecodeImage ended: 1 once its data ran out (a negative
// result of LzwDecode, or no code size byte), 0 when it stopped at its
// last pixel with data possibly left in the stream.
static LONG ImageDataDone;

// Only pictures this large are watched for BufferHoldsBitmap: below it the
// read-back costs less than the watch.
constexpr size_t WATCHED_PICTURE_BYTES = 4096;

static void NoteBufferHoldsBitmap()
{
    BufferHoldsBitmap = DisplaySurface.bitmapInfo != nullptr &&
                        size_t(ImageInfo.width) * size_t(std::max<LONG>(ImageInfo.height, 0)) >= WATCHED_PICTURE_BYTES;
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
        NotePassFill(pel);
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