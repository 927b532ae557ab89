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
