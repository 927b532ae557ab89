// The display surface: a presentation space on the viewer window, an
// off-screen 8-bit bitmap in a memory presentation space, the points of every
// blit between them and the lock that serialises publishing.
#include <algorithm>
#include <cstring>

#include "shell/shell.h"

// PixelBuffer's own static storage, where it points until a large screen.
static BYTE* const StaticPixelBuffer = PixelBuffer;
// Nothing reads the capture once the surface is built, so it is taken in
// the picture's storage, which is cleared after it: the picture starts all
// zero, and no second screen-sized buffer stays resident for nothing.
static_assert(CAPTURE_BUFFER_BYTES <= PIXEL_BUFFER_BYTES);
BYTE* CaptureBuffer = StaticPixelBuffer;

constexpr ULONG PS_OPTIONS = PU_PELS | GPIT_MICRO | GPIA_ASSOC;
constexpr ULONG COMMITTED_MEMORY = PAG_COMMIT | PAG_READ | PAG_WRITE;

// Storage for screens too large for the static buffer, taken once and kept:
// a later surface that fits reuses it instead of taking more.
static BYTE* LargeBlock;
static LONG LargeBlockBytes;

// Rows of an 8-bit bitmap are padded to whole 32-bit words.
static LONG RowStride(LONG width)
{
    return (width + 3) / 4 * 4;
}

// Points CaptureBuffer and PixelBuffer at storage for bytes bytes.
static void SizePictureBuffers(LONG bytes)
{
    CaptureBuffer = StaticPixelBuffer;
    PixelBuffer = StaticPixelBuffer;
    if (bytes <= PIXEL_BUFFER_BYTES)
        return;
    if (bytes > LargeBlockBytes) {
        if (LargeBlock != nullptr)
            DosFreeMem(LargeBlock);
        LargeBlock = nullptr;
        LargeBlockBytes = 0;
        void* taken = nullptr;
        // Without room the surface keeps the static buffer: the picture
        // and the capture are cut to the rows it holds.
        if (DosAllocMem(&taken, ULONG(bytes), COMMITTED_MEMORY) != NO_ERROR)
            return;
        LargeBlock = static_cast<BYTE*>(taken);
        LargeBlockBytes = bytes;
    }
    CaptureBuffer = LargeBlock;
    PixelBuffer = LargeBlock;
}

void OpenWindowSurface(HWND viewerClient)
{
    DisplaySurface.windowDc = WinOpenWindowDC(viewerClient);
    SIZEL size{ImageInfo.width, ImageInfo.height};
    DisplaySurface.windowPs = GpiCreatePS(AnchorBlock, DisplaySurface.windowDc, &size, PS_OPTIONS);
    // The name is known system-wide; a second copy of the program (or a
    // second surface in one process) cannot take it again and serialises
    // its own threads with a lock of its own.
    HMTX lock = NULLHANDLE;
    if (DosCreateMutexSem("\\sem32\\Lock", &lock, 0, FALSE) != NO_ERROR || lock == NULLHANDLE) {
        lock = NULLHANDLE;
        DosCreateMutexSem(nullptr, &lock, 0, FALSE);
    }
    DisplayLock = lock;
}

void BuildMemorySurface()
{
    // A new bitmap, and PixelBuffer cleared below.
    ForgetSurfaceState();
    const LONG width = ImageInfo.width;
    const LONG height = ImageInfo.height;

    DEVOPENSTRUC open{};
    open.pszDriverName = const_cast<PSZ>("Display");
    DisplaySurface.memoryDc =
        DevOpenDC(AnchorBlock, OD_MEMORY, "*", 4, reinterpret_cast<DEVOPENDATA>(&open), NULLHANDLE);
    SIZEL size{width, height};
    DisplaySurface.memoryPs = GpiCreatePS(AnchorBlock, DisplaySurface.memoryDc, &size, PS_OPTIONS);

    BITMAPINFOHEADER2& header = DisplaySurface.bitmapHeader;
    std::memset(&header, 0, sizeof header);
    header.cbFix = sizeof header;
    header.cx = ULONG(width);
    header.cy = ULONG(height);
    header.cPlanes = 1;
    header.cBitCount = 8;

    // Header and colour table: 3 x 2^planes x 2^bits + 68 bytes, 1604 for
    // the one-plane 8-bit bitmap. The block is kept for a later surface.
    const ULONG infoBytes = 3u * (1u << header.cPlanes) * (1u << header.cBitCount) + 68u;
    if (DisplaySurface.bitmapInfo == nullptr) {
        void* block = nullptr;
        DosAllocMem(&block, infoBytes, COMMITTED_MEMORY);
        DisplaySurface.bitmapInfo = static_cast<BITMAPINFO2*>(block);
    }
    if (DisplaySurface.bitmapInfo != nullptr) {
        std::memset(DisplaySurface.bitmapInfo, 0, infoBytes);
        std::memcpy(DisplaySurface.bitmapInfo, &header, 16);
    }

    DisplaySurface.bitmap = GpiCreateBitmap(DisplaySurface.memoryPs, &header, 0, nullptr, nullptr);
    GpiSetBitmap(DisplaySurface.memoryPs, DisplaySurface.bitmap);

    DisplaySurface.blitPoints[0] = POINTL{0, 0};
    DisplaySurface.blitPoints[1] = POINTL{width, height};
    DisplaySurface.blitPoints[2] = POINTL{0, 0};

    const LONG stride = RowStride(width);
    SizePictureBuffers(stride * height);
    // Rows the storage holds (all of them unless storage ran out).
    const LONG rows = PixelBuffer == StaticPixelBuffer ? std::min(height, PIXEL_BUFFER_BYTES / stride) : height;

    // What the window shows now becomes the bitmap's first content.
    GpiBitBlt(DisplaySurface.memoryPs, DisplaySurface.windowPs, 3, DisplaySurface.blitPoints, ROP_SRCCOPY,
              BBO_IGNORE);
    GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, rows, CaptureBuffer, DisplaySurface.bitmapInfo);
    std::memset(PixelBuffer, 0, size_t(stride) * size_t(rows));

    // The stride follows from the width alone: a scan of the capture for its
    // last non-zero byte finds it only when the top row ends in a lit pel.
    ImageInfo.width = stride;
    ImageInfo.height = rows;
}

void ReleaseSurface()
{
    WinReleasePS(DisplaySurface.windowPs);
    WinReleasePS(DisplaySurface.memoryPs);
    DisplaySurface.windowPs = NULLHANDLE;
    DisplaySurface.memoryPs = NULLHANDLE;
}
