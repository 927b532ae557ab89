// The GIF decoder: process-wide state and the functions over it.
//
// One decoder exists per process and it is not re-entrant: every stage keeps
// its state in static storage, defined once in the stage's own file (header.cpp,
// blocks.cpp, lzw.cpp, raster.cpp, colour_probe.cpp, disposal.cpp) and
// declared here. State that the viewer shell and the decoder share (the
// viewer frame, the display surface and its lock) is defined in shared.cpp,
// so that the decoder links without the shell; so is state that stages
// share (the stop request, the picture), so that no two files call each
// other.
//
// Results are integers: ReadGifHeader and ReadColourTable give 0 for success
// and 1 for failure; decoder functions give a non-negative value for data,
// -1 when the data ended or a read failed, and -2 (LzwDecode only) at the
// end-of-information code.
#pragma once

#include <atomic>
#include <cstdio>

#include "platform/pm.h"

// ---------------------------------------------------------------- header (header.cpp)

// The open GIF file, opened "rb" by ReadGifHeader, read only by the decoding
// thread afterwards, closed by the viewer when its window closes.
extern std::FILE* ImageFile;
// The path that ReadGifHeader opens: at most 255 characters and a NUL.
extern char ImagePath[256];

struct IMAGEINFO {
    LONG width;            // logical screen width; the row stride once the surface is built
    LONG height;           // logical screen height: rows of the display bitmap
    LONG backgroundIndex;  // 0 to 255
};
extern IMAGEINFO ImageInfo;
// Colours as 0x00RRGGBB; entries beyond the file's table stay 0.
extern ULONG GlobalPalette[256];

// Reads count 3-byte entries into table; 0 when all were read, 1 on a short read.
int ReadColourTable(LONG count, ULONG* table);
// Opens ImagePath, checks the header, reads the logical screen and the global
// colour table and sizes ViewerFrame: 0 on success, 1 on any failure.
int ReadGifHeader();
// Why ReadGifHeader last gave 1, in words for the person who named the file
// ("No such file or directory", "the file is cut short in its header");
// empty after a success.
extern char HeaderFault[160];

// ---------------------------------------------------------------- block stream (blocks.cpp)

struct FRAMEDESC {
    LONG left;
    LONG top;
    LONG width;
    LONG height;
    LONG interlaced;  // 1 or 0
};
extern FRAMEDESC FrameDesc;
extern ULONG LocalPalette[256];
extern LONG TransparentIndex;  // -1 for none
// The disposal method (0 to 7) of the graphic control extension read since
// the previous image, 0 without one. DecodeImage takes it for its image
// (defined in shared.cpp).
extern LONG DisposalMethod;
extern LONG LoopPosition;
extern LONG AnimationSeen;
extern BYTE ExtensionBuffer[256];

// The decoding thread's body; the argument is not used.
void DecodeThread(void* arg);
int HandleExtension(ULONG label, LONG* transparentIndex);
void SkipSubBlocks();

// Stopping the decoding thread (closing the window, a fuzzing bound): the
// thread ends at its next block, row or pause; a pause is cut short
// (shared.cpp, as both the block stream and the rasteriser look at it).
void RequestDecodeStop();
bool DecodeStopRequested();
// The event a pause waits on, posted by RequestDecodeStop; made on first
// use, from whichever thread comes first.
HEV DecodeStopEvent();
// No stop requested, the event reset (ResetDecoderState).
void ResetDecodeStop();
// Returns every stage's state to that of a fresh process (tests, fuzzing).
void ResetDecoderState();

// ---------------------------------------------------------------- LZW (lzw.cpp)

// One data sub-block into buffer (room for 255 bytes): 1 to 255, 0 for the
// terminator, -1 on a failed read.
int ReadSubBlock(BYTE* buffer);
// reset != 0 resets the code reader (0); else the next code of size bits or -1.
int ReadCode(int size, int reset);
// LzwDecode, inline.
#include "gif/lzw.h"
// 1 once the code reader has met the end of the current image's data (its
// terminator, or a failed read), else 0.
int LzwDataEnded();
// Returns the code reader and decoder to the state of a fresh process.
void ResetLzwState();

// ---------------------------------------------------------------- rasteriser (raster.cpp, colour_probe.cpp, disposal.cpp)

// The picture as 8-bit pel values of the display bitmap, rows bottom-up with
// ImageInfo.width (the row stride) bytes each. It points at static storage of
// PIXEL_BUFFER_BYTES, or at storage sized once for a larger screen. It and
// ColourMap are defined in shared.cpp.
constexpr LONG PIXEL_BUFFER_BYTES = 786432;
extern BYTE* PixelBuffer;
extern BYTE ColourMap[256];

void DecodeImage(LONG width, LONG height, const ULONG* palette, LONG interlaced, LONG transparentIndex);
void PutPixel(LONG x, LONG y, LONG index, LONG transparentIndex);
void ProbeColours(const ULONG* palette);  // all 256 indices
// Indices 0 to count - 1 and extra (-1: none); the others keep their map.
void ProbeColours(const ULONG* palette, LONG count, LONG extra);
void PublishFrame();
// 1 while the next image begins a pass of the block stream: with a
// background index above 0 it is drawn over the background fill. The block
// stream sets it at its start and at every replay.
extern LONG BackgroundFillDue;
// Forgets the disposal the image drawn last left pending, and the colours
// a disposal restores (ResetDecoderState calls it).
void ResetDisposalState();
// Forgets what the rasteriser knows of the display bitmap (the last probe,
// and that PixelBuffer holds its pels): called when a surface is built.
void ForgetSurfaceState();
// 1 when the data of the image that DecodeImage drew last have ended (the
// terminator, the end code or a failed read), 0 when sub-blocks may remain.
int ImageDataEnded();

// ---------------------------------------------------------------- shared with the shell (shared.cpp)

// The viewer's frame window, which ReadGifHeader sizes to the logical screen.
extern HWND ViewerFrame;

struct DISPLAYSURFACE {
    HDC windowDc;
    HPS windowPs;
    HDC memoryDc;
    HPS memoryPs;
    BITMAPINFOHEADER2 bitmapHeader;
    BITMAPINFO2* bitmapInfo;  // a 1604-byte block: header and colour table
    HBITMAP bitmap;
    POINTL blitPoints[3];
};
extern DISPLAYSURFACE DisplaySurface;
// Serialises the publishing of PixelBuffer (and the repaint's blit).
extern HMTX DisplayLock;
