// What the rasteriser's three files share: the raster walk and publishing
// (raster.cpp), the colour probe (colour_probe.cpp) and disposal
// (disposal.cpp). The state they share, the picture and what is known of
// it, is defined in shared.cpp.
#pragma once

#include <algorithm>

#include "gif/gif.h"

// The widest bitmap row the probe reads back: a screen side of at most
// 32767 pels (the longest a native window can be), 8 bits each, padded to
// whole words. Static, so that no image allocates them.
constexpr LONG MAX_ROW_BYTES = 32768;
// A bitmap row read back: the probe's, and the window's first colour
// (colour_probe.cpp).
extern BYTE ProbeRow[MAX_ROW_BYTES];

// Whether PixelBuffer holds the picture's pels as the bitmap holds them.
// It does after a publish of the whole picture, for as long as only
// disposals (written to both) and colour loads that keep every entry's
// colour touch the bitmap: a load moves pels only when it gives entries
// to other colours. The base picture then needs no read-back, which would
// copy the same bytes. Set by a publish; cleared by the probe's loads that
// change the table, by a disposal's failed write or load, by the start of
// an image's drawing and with the surface (ForgetSurfaceState).
extern bool BufferHoldsBitmap;

// The logical screen width: the bitmap's, never more than a row holds.
inline LONG ScreenWidth()
{
    return std::min(LONG(DisplaySurface.bitmapHeader.cx), ImageInfo.width);
}

// The bitmap's table in bitmapInfo (blue, green, red, 0 an entry), as the
// last transfer of its bits reported it.
inline const BYTE* BitmapTable()
{
    return reinterpret_cast<const BYTE*>(DisplaySurface.bitmapInfo) + BITMAPINFO2_COLOURS_OFFSET;
}

// ---------------------------------------------------------------- disposal (disposal.cpp)

// Notes the colour of the window's first content, before the first image
// draws over it.
void NoteInitialColour();
// Carries out what the image drawn last left to do, before the next
// image's colour load.
void DisposePreviousImage();
// Takes the disposal of the image about to be drawn over the base picture.
void NoteDisposal(LONG method);
// The background fill of this pass is drawn in pel: its colour is what a
// restore to the background gives.
void NotePassFill(BYTE pel);
