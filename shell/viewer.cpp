// The viewer window (class "GIF"): it has the header read, fits the host
// frame around the image, has the display surface built and runs the
// decoding thread, and repaints itself from the memory bitmap.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shell/shell.h"

// The memory surface is built no sooner than this after the viewer starts.
constexpr ULONG SURFACE_DELAY_MS = 200;
constexpr ULONG THREAD_STACK_BYTES = 4096;
// The largest logical screens shown: at most 8192 x 8192 pels in all, and no
// side longer than a native window can be. Larger (or empty) screens are
// refused like a bad header.
constexpr std::int64_t MAX_SCREEN_PELS = std::int64_t(8192) * 8192;
constexpr LONG MAX_SCREEN_SIDE = 32767;
constexpr ULONG HOST_POSITION_FLAGS = SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE;

// How long a close waits for the decoding thread, in all. It stops at its
// next block, row or pause, but a read may not return (a pipe whose writer
// stalls, a hung network mount): then the close goes on without it.
constexpr ULONG DECODE_STOP_WAIT_MS = 50;

TID DecodeThreadId;
// What is left of DECODE_STOP_WAIT_MS for the thread that runs now.
static ULONG DecodeStopWaitLeft;
// The delay thread of the last start. The program never waits for it (it
// ends with the process); a host that runs the program more than once in one
// process (the tests) waits for it before the next run.
TID SurfaceDelayThreadId;
// Set once the window is closing: a surface message still in the queue
// must not start the decoding thread on a closed file.
static bool ViewerClosing;

// Stops the decoding thread and waits for it, briefly: true once it has
// ended (the stream and the surface are free then), false while it is still
// in a read. Then the file stays open and the surface stays made: the thread
// may still use them until the process ends.
static bool StopDecoding()
{
    if (DecodeThreadId == 0)
        return true;
    RequestDecodeStop();
    for (;;) {
        if (DosWaitThread(&DecodeThreadId, DCWW_NOWAIT) != ERROR_THREAD_NOT_TERMINATED) {
            DecodeThreadId = 0;
            return true;
        }
        if (DecodeStopWaitLeft == 0)
            return false;
        DecodeStopWaitLeft--;
        DosSleep(1);
    }
}

static void CloseImageFile()
{
    if (ImageFile != nullptr) {
        std::fclose(ImageFile);
        ImageFile = nullptr;
    }
}

// Whether the logical screen can be shown; if not, FileRefusal says why,
// with the size and the limit.
static bool ScreenCanBeShown()
{
    const LONG width = ImageInfo.width;
    const LONG height = ImageInfo.height;
    if (width <= 0 || height <= 0) {
        std::snprintf(FileRefusal, sizeof FileRefusal, "its logical screen of %ld x %ld pels is empty", long(width),
                      long(height));
        return false;
    }
    if (width > MAX_SCREEN_SIDE || height > MAX_SCREEN_SIDE) {
        std::snprintf(FileRefusal, sizeof FileRefusal,
                      "its logical screen of %ld x %ld pels is too large (at most %ld pels a side)", long(width),
                      long(height), long(MAX_SCREEN_SIDE));
        return false;
    }
    if (std::int64_t(width) * height > MAX_SCREEN_PELS) {
        std::snprintf(FileRefusal, sizeof FileRefusal,
                      "its logical screen of %ld x %ld pels is too large (at most %lld pels in all, as 8192 x 8192)",
                      long(width), long(height), static_cast<long long>(MAX_SCREEN_PELS));
        return false;
    }
    return true;
}

// Sizes the host frame to the image plus its title bar and centres the
// client area on the screen; a larger image gives a negative position.
static void FitHostFrame()
{
    const LONG width = ImageInfo.width;
    const LONG height = ImageInfo.height;
    const LONG extraHeight =
        (ViewerPlacement.hostFlags & FCF_TITLEBAR) != 0 ? WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR) : 0;
    WinSetWindowPos(ViewerPlacement.hostFrame, HWND_TOP, (ViewerPlacement.screenWidth - width) / 2,
                    (ViewerPlacement.screenHeight - height) / 2, width, height + extraHeight, HOST_POSITION_FLAGS);
}

static void StartViewer(HWND hwnd)
{
    ViewerClosing = false;
    std::memcpy(ImagePath, CommandLinePath, sizeof ImagePath);
    if (ReadGifHeader() != 0) {
        std::snprintf(FileRefusal, sizeof FileRefusal, "%s", HeaderFault);
        WinPostMsg(hwnd, WM_QUIT, MPFROMLONG(0), MPFROMLONG(0));
        return;
    }
    if (!ScreenCanBeShown()) {
        WinPostMsg(hwnd, WM_QUIT, MPFROMLONG(0), MPFROMLONG(0));
        return;
    }
    if (ViewerPlacement.fitHost != 0)
        FitHostFrame();
    OpenWindowSurface(hwnd);
    DosCreateThread(&SurfaceDelayThreadId, SurfaceDelayThread, nullptr, 0, THREAD_STACK_BYTES);
}

static void ShowImage()
{
    if (ViewerClosing || DisplaySurface.memoryPs != NULLHANDLE)
        return;
    BuildMemorySurface();
    DecodeStopWaitLeft = DECODE_STOP_WAIT_MS;
    DosCreateThread(&DecodeThreadId, DecodeThread, nullptr, 0, THREAD_STACK_BYTES);
}

static void Repaint(HWND hwnd)
{
    const HPS ps = WinBeginPaint(hwnd, DisplaySurface.windowPs, nullptr);
    // Under the lock a repaint never meets a half-set bitmap or the colour
    // probe of the decoding thread.
    DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
    GpiBitBlt(DisplaySurface.windowPs, DisplaySurface.memoryPs, 3, DisplaySurface.blitPoints, ROP_SRCCOPY,
              BBO_IGNORE);
    DosReleaseMutexSem(DisplayLock);
    WinEndPaint(ps);
}

MRESULT ViewerWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CREATE:
        WinPostMsg(hwnd, UM_STARTUP, MPFROMLONG(0), MPFROMLONG(0));
        return MRFROMLONG(0);
    case UM_STARTUP:
        StartViewer(hwnd);
        return MRFROMLONG(0);
    case UM_CREATE_SURFACE:
        ShowImage();
        return MRFROMLONG(0);
    case WM_PAINT:
        Repaint(hwnd);
        return MRFROMLONG(0);
    case WM_CLOSE:
        ViewerClosing = true;
        if (StopDecoding())
            CloseImageFile();
        WinPostMsg(hwnd, WM_QUIT, MPFROMLONG(0), MPFROMLONG(0));
        return MRFROMLONG(0);
    case WM_DESTROY:
        // The host's close ends the loop without a WM_CLOSE here.
        ViewerClosing = true;
        if (StopDecoding()) {
            CloseImageFile();
            ReleaseSurface();
        }
        return MRFROMLONG(0);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

void SurfaceDelayThread(void* arg)
{
    (void)arg;
    DosSleep(SURFACE_DELAY_MS);
    WinPostMsg(ViewerFrame, UM_CREATE_SURFACE, MPFROMLONG(0), MPFROMLONG(0));
    DosExit(EXIT_THREAD, 0);
}
