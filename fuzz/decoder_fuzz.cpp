// Arbitrary bytes as a GIF file, through the whole decoding path: the header
// reader, then the block loop of the decoding thread with a real display
// surface of the headless desktop, as the viewer builds it. Nothing here
// depends on the clock: pauses take no time (the desktop's wait observer,
// so the decoder still takes them), and animated files, which replay
// without end, are stopped the way closing the window stops them once one
// replay is over. Counts of publishes, pauses and published pels bound the
// rest; every file of the corpus ends and replays within them.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// The stop comes once the file has been read to its end and replayed once:
// at the first publish or pause of the second replay, so that the stop is
// met where the close of the window can meet it, inside a pause or a walk
// or after a publish. Every pass of an animated file has one (its prefix
// up to the first image is read the same way each time); should one not,
// the stop comes at the seek of the third replay.
constexpr long kStopAtReplay = 2;
// Publishes and pauses of one input; the corpus's files need up to 1,520
// for their end and one replay.
constexpr long kMaxEvents = 4096;
// Screen pels moved by the publishes of one input, which cost the most in
// a file of many small images on a large screen; the corpus's files need
// up to 102 Mi.
constexpr long long kMaxPublishedPels = 128LL << 20;
// Pels of the images on the screen, counted at each publish: they bound
// the rasteriser's work, which costs the most per pel with a transparent
// index. The corpus's files need up to 44 Mi.
constexpr long long kMaxImagePels = 56LL << 20;

std::string FilePath;
HWND Frame;
HWND Client;

// The input as the decoding thread reads it: the bytes from memory, through
// a stream whose seeks are seen. The block loop seeks only to replay.
struct InputStream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};
InputStream Input;
char InputBuffer[64 * 1024];

// Counted on the decoding thread alone, which reads, publishes and pauses.
long Replays;
long Events;
long long PublishedPels;
long long ImagePels;

void Stop()
{
    if (!DecodeStopRequested())
        RequestDecodeStop();
}

void CountEvent()
{
    if (++Events >= kMaxEvents || Replays >= kStopAtReplay)
        Stop();
}

ssize_t ReadInput(void*, char* out, std::size_t n)
{
    const std::size_t count = std::min(n, Input.size - Input.position);
    std::memcpy(out, Input.data + Input.position, count);
    Input.position += count;
    return ssize_t(count);
}

int SeekInput(void*, off64_t* offset, int whence)
{
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(Input.position) : off64_t(Input.size);
    const off64_t target = base + *offset;
    if (target < 0 || target > off64_t(Input.size))
        return -1;
    // Telling the position asks for a move of 0 from here; anything else
    // is the seek back to the start of the block stream.
    if (!(whence == SEEK_CUR && *offset == 0) && ++Replays > kStopAtReplay)
        Stop();
    Input.position = std::size_t(target);
    *offset = target;
    return 0;
}

// Swaps the header reader's file for the same bytes through InputStream,
// at the same position and with as large a buffer.
bool UseInputStream(const std::uint8_t* data, std::size_t size)
{
    const long position = std::ftell(ImageFile);
    if (position < 0 || std::size_t(position) > size)
        return false;
    std::fclose(ImageFile);
    Input = InputStream{data, size, std::size_t(position)};
    ImageFile = fopencookie(nullptr, "rb", cookie_io_functions_t{ReadInput, nullptr, SeekInput, nullptr});
    return ImageFile != nullptr && std::setvbuf(ImageFile, InputBuffer, _IOFBF, sizeof InputBuffer) == 0;
}

MRESULT ClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The part of the current image that lies on the screen, in pels.
long long ImageOnScreen()
{
    const auto span = [](LONG start, LONG length, LONG screen) {
        return std::max<long long>(0, std::min<long long>(start + length, screen) - start);
    };
    return span(FrameDesc.left, FrameDesc.width, ImageInfo.width) *
           span(FrameDesc.top, FrameDesc.height, ImageInfo.height);
}

void CountPublish(const DesktopBlit& blit)
{
    if (blit.window != Client)
        return;
    PublishedPels += (long long)(blit.width) * blit.height;
    ImagePels += ImageOnScreen();
    if (PublishedPels >= kMaxPublishedPels || ImagePels >= kMaxImagePels)
        Stop();
    CountEvent();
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

// The block loop on a thread of its own, as in the viewer. Nothing bounds
// it by time: a thread that ignores the stop runs into libFuzzer's timeout.
void RunDecoder()
{
    Replays = 0;
    Events = 0;
    PublishedPels = 0;
    ImagePels = 0;
    std::thread decoder(DecodeThread, nullptr);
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
    // Only the decoding thread waits with a timeout here: its pauses.
    DesktopSetWaitObserver([](ULONG) { CountEvent(); });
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
    if (ReadGifHeader() == 0 && UseInputStream(data, size)) {
        OpenWindowSurface(Client);
        BuildMemorySurface();
        RunDecoder();
    }
    ReleaseInput();
    return 0;
}
