// Arbitrary bytes as a GIF file, through the whole decoding path: the header
// reader, then the block loop of the decoding thread with a real display
// surface of the headless desktop, as the viewer builds it. Animated files
// replay without end, so the thread is stopped the way closing the window
// stops it, once it has published kMaxPublishes times or run kMaxRunMs.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "gif/gif.h"
#include "platform/desktop.h"
#include "shell/shell.h"

namespace {

// Screens the viewer shows at all have sides of up to 32767 pels.
constexpr LONG kLargestSide = 32767;
// Larger screens are refused here for speed: every publish moves the whole
// screen. Still beyond the static buffers, so their replacement is covered.
constexpr LONG kLargestArea = 1L << 20;
constexpr long kMaxPublishes = 8;
// Bounds the pauses of animated files and very long images alike; the
// thread must honour the stop, or the input times out.
constexpr auto kMaxRunMs = std::chrono::milliseconds(25);

std::string FilePath;
HWND Frame;
HWND Client;

std::mutex RunLock;
std::condition_variable RunEnded;
bool Ended;
long Publishes;

MRESULT ClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void CountPublish(const DesktopBlit& blit)
{
    if (blit.window != Client)
        return;
    std::lock_guard<std::mutex> hold(RunLock);
    if (++Publishes == kMaxPublishes)
        RequestDecodeStop();
}

// The logical screen that the header would give, checked before the header
// is read: reading it sizes the viewer frame, and the desktop's store for a
// huge frame alone costs more time than the rest of an input.
bool ScreenAccepted(const std::uint8_t* data, std::size_t size)
{
    if (size < 10)
        return true;  // the header reader refuses it
    const LONG width = LONG(data[6]) | (LONG(data[7]) << 8);
    const LONG height = LONG(data[8]) | (LONG(data[9]) << 8);
    return width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide &&
           width * height <= kLargestArea;
}

bool WriteInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(FilePath.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = size == 0 || std::fwrite(data, size, 1, file) == 1;
    return std::fclose(file) == 0 && written;
}

// Everything the surface made for one input goes, so that inputs do not
// accumulate handles; the bitmap information block is kept for the next.
void ReleaseInput()
{
    if (DisplaySurface.memoryPs != NULLHANDLE || DisplaySurface.windowPs != NULLHANDLE)
        ReleaseSurface();
    if (DisplaySurface.bitmap != NULLHANDLE)
        GpiDeleteBitmap(DisplaySurface.bitmap);
    if (DisplaySurface.memoryDc != NULLHANDLE)
        DevCloseDC(DisplaySurface.memoryDc);
    BITMAPINFO2* const info = DisplaySurface.bitmapInfo;
    DisplaySurface = DISPLAYSURFACE{};
    DisplaySurface.bitmapInfo = info;
    if (DisplayLock != NULLHANDLE)
        DosCloseMutexSem(DisplayLock);
    DisplayLock = NULLHANDLE;
    if (ImageFile != nullptr)
        std::fclose(ImageFile);
    ImageFile = nullptr;
    if (Frame != NULLHANDLE)
        WinDestroyWindow(Frame);
    Frame = Client = ViewerFrame = NULLHANDLE;
}

void RunDecoder()
{
    {
        std::lock_guard<std::mutex> hold(RunLock);
        Ended = false;
        Publishes = 0;
    }
    std::thread decoder([] {
        DecodeThread(nullptr);
        std::lock_guard<std::mutex> hold(RunLock);
        Ended = true;
        RunEnded.notify_all();
    });
    {
        std::unique_lock<std::mutex> hold(RunLock);
        if (!RunEnded.wait_for(hold, kMaxRunMs, [] { return Ended; }))
            RequestDecodeStop();
    }
    decoder.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    FilePath = std::string(dir) + "/bildora-decoder-fuzz-" + std::to_string(getpid()) + ".gif";
    PlatformUseHeadlessDesktop(1024, 768);
    AnchorBlock = WinInitialize(0);
    MessageQueue = WinCreateMsgQueue(AnchorBlock, 0);
    WinRegisterClass(AnchorBlock, "DecoderFuzzClient", ClientProc, CS_SIZEREDRAW, 0);
    DesktopSetBlitObserver(CountPublish);
    std::atexit([] { std::remove(FilePath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ResetDecoderState();
    if (!ScreenAccepted(data, size) || !WriteInput(data, size) || FilePath.size() >= sizeof ImagePath)
        return 0;
    std::memset(ImagePath, 0, sizeof ImagePath);
    std::memcpy(ImagePath, FilePath.data(), FilePath.size());

    ULONG flags = 0;
    Frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "DecoderFuzzClient", "", 0, NULLHANDLE, 3000,
                               &Client);
    ViewerFrame = Frame;
    if (ReadGifHeader() == 0) {
        OpenWindowSurface(Client);
        BuildMemorySurface();
        RunDecoder();
    }
    ReleaseInput();
    return 0;
}
