// Device contexts and presentation spaces, and the surface a space draws on.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/pm.h"

namespace platform {

struct State;
struct Window;
struct Bitmap;

enum class DcKind { Window, Memory };

struct DeviceContext {
    HDC handle = NULLHANDLE;
    DcKind kind = DcKind::Memory;
    HWND window = NULLHANDLE;
};

struct PresentationSpace {
    HPS handle = NULLHANDLE;
    HDC dc = NULLHANDLE;
    bool memory = false;
    HWND window = NULLHANDLE;  // window PS
    HBITMAP bitmap = NULLHANDLE;  // memory PS
    SIZEL page{0, 0};
    bool cached = false;  // from WinBeginPaint(hwnd, NULLHANDLE, ...)

    ULONG logTable[256] = {};
    bool mapValid = false;  // pelFor matches logTable and the bitmap
    BYTE pelFor[256] = {};
    LONG colour = 0;
    LONG backMix = BM_OVERPAINT;

    // Between WinBeginPaint and WinEndPaint, drawing of the painting thread
    // is clipped to the region being painted.
    bool painting = false;
    std::thread::id painter;
    HWND paintWindow = NULLHANDLE;
    RECTL paintClip{0, 0, 0, 0};
    std::uint64_t paintSerial = 0;
};

// A drawing surface: a window's own pels or a bitmap's.
struct Surface {
    Window* window = nullptr;
    Bitmap* bitmap = nullptr;
    RECTL clip{0, 0, 0, 0};  // where drawing lands
};

// What the space draws on; false when its window or bitmap is gone.
bool SurfaceOf(State& s, PresentationSpace& ps, Surface& out);

}  // namespace platform
