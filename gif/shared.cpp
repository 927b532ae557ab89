// State that several files share, defined where none of them calls the
// others: what the viewer shell and the decoder share (so that the decoder
// links, in tests and fuzzing, without the shell), and what the decoder's
// stages share among themselves: the stop request, the disposal method the
// block stream reads for the rasteriser, and the picture with what is known
// of it, which the block stream resets and the rasteriser's files draw.
#include "gif/gif.h"
#include "gif/raster.h"

HWND ViewerFrame;
DISPLAYSURFACE DisplaySurface;
HMTX DisplayLock;

// ---------------------------------------------------------------- the stop request

// Set by the window thread (or a fuzzing bound), read by the decoding thread
// before each block and after each row and pause.
static std::atomic<bool> StopRequested;

HEV DecodeStopEvent()
{
    static const HEV event = [] {
        HEV created = NULLHANDLE;
        DosCreateEventSem(nullptr, &created, 0, FALSE);
        return created;
    }();
    return event;
}

void RequestDecodeStop()
{
    StopRequested.store(true, std::memory_order_release);
    DosPostEventSem(DecodeStopEvent());
}

bool DecodeStopRequested()
{
    return StopRequested.load(std::memory_order_acquire);
}

void ResetDecodeStop()
{
    StopRequested.store(false, std::memory_order_release);
    ULONG posts = 0;
    DosResetEventSem(DecodeStopEvent(), &posts);
}

// ---------------------------------------------------------------- block stream and rasteriser

LONG DisposalMethod;

// 1 while the next image is the first of a pass of the block stream (after
// the start, or a replay from LoopPosition). Only that image starts from the
// background fill: later ones compose over it, since animations over a
// background colour carry just what moves in their later images.
LONG BackgroundFillDue = 1;

static BYTE StaticPixelBuffer[PIXEL_BUFFER_BYTES];
BYTE* PixelBuffer = StaticPixelBuffer;
BYTE ColourMap[256];
bool BufferHoldsBitmap;
