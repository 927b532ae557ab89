// The LZW decoder's per-call path, inline: most calls hand out a pixel that
// waits on the stack, and only the first pixel of a string reads a code.
#pragma once

#include "platform/pm.h"

constexpr LONG PIXEL_STACK_SIZE = 8192;  // more than twice the longest string
// Pixels of the current string still to be handed out, the next one on top.
extern LONG PixelStack[PIXEL_STACK_SIZE];
extern ULONG StackTop;  // entries in use; 0 when empty

// LzwDecode's two halves: initialisation, and the next code read and decoded.
int LzwInitialise(int minCodeSize);
int LzwDecodeCode();

// mode != 0 initialises for an image with the given minimum code size (0);
// else the next colour index, -1 at the end of the data, -2 at the end code.
inline int LzwDecode(int mode, int minCodeSize)
{
    if (mode != 0)
        return LzwInitialise(minCodeSize);
    if (StackTop != 0)
        return PixelStack[--StackTop];
    return LzwDecodeCode();
}

// The run path, for DecodeImage: after LzwDecode(1, minCodeSize), an image's
// indices a run at a time, the same indices, results and file positions as
// one LzwDecode call each. An image is decoded by one path or the other.
//
// LzwStartRuns gives each root the byte rootBytes[root] (256 entries): the
// identity for indices, a colour map for pels. 0 when runs may be used; 1
// when the indices may reach 256 or more (minimum code size 9 to 11), which
// bytes cannot carry.
int LzwStartRuns(const BYTE* rootBytes);
// The next count (1 or more) bytes into out[0, count), nothing beyond: count,
// or fewer when the data ended (the next call gives the result), or -1 or -2
// as LzwDecode would give it in place of the first of them.
LONG LzwDecodeRun(BYTE* out, LONG count);
