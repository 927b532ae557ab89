// Disposal (GIF89a section 23): what an image leaves for the next one to
// clear, kept when it is drawn, and carried out before the next image's
// colour load, in PixelBuffer and the display bitmap.
#include <algorithm>
#include <cstring>

#include "gif/raster.h"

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

void NotePassFill(BYTE pel)
{
    // The probe's read-back reported the table under which pel was found.
    if (DisplaySurface.bitmapInfo != nullptr)
        PassFillColour = EntryColour(pel);
}

// Notes the colour of the window's first content, before the first image
// draws over it: the bitmap still holds the copy of the window.
void NoteInitialColour()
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
void DisposePreviousImage()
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
void NoteDisposal(LONG method)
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
