// Automation of the desktop for tests and tools: choosing the backend,
// pictures of windows and of the screen, window state, what a user does, a
// blit observer and idle detection. Every function here is thread-safe and
// may be called at any time; a handle that names no window gives false, an
// empty result or NULLHANDLE.
//
// Coordinates are pels with the origin at the lower-left corner (of the
// screen for desktop rectangles). Pictures are 8-bit RGB, top row first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/icon.h"
#include "platform/pm.h"

// Colours of the headless desktop, 0x00RRGGBB. A new window's pels and
// GpiErase show DESKTOP_WINDOW_BACKGROUND; the viewer's undrawn pels show it.
constexpr ULONG DESKTOP_WINDOW_BACKGROUND = 0x00CCCCCCu;
constexpr ULONG DESKTOP_SCREEN_BACKGROUND = 0x00204060u;
constexpr ULONG DESKTOP_TITLEBAR_COLOUR = 0x00183C8Cu;
constexpr LONG DESKTOP_DEFAULT_CX = 1024;
constexpr LONG DESKTOP_DEFAULT_CY = 768;
constexpr LONG DESKTOP_TITLEBAR_HEIGHT = 20;

// ---------------------------------------------------------------- backend choice
// Both take effect at the next first WinInitialize of the process (before it,
// or after the last WinTerminate); they return false while the platform is
// initialised. The default is the headless desktop at 1024 x 768.
bool PlatformUseHeadlessDesktop(LONG cx = DESKTOP_DEFAULT_CX, LONG cy = DESKTOP_DEFAULT_CY);
bool PlatformSetBackend(std::unique_ptr<platform::Backend> backend);

// ---------------------------------------------------------------- pictures
struct DesktopPicture {
    LONG width = 0;
    LONG height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3 bytes, top row first

    // 0x00RRGGBB of the pel at (x, y), y counted from the top row.
    ULONG At(LONG x, LONG y) const;
};

// A picture of at most 256 colours as one byte per pel and a palette; kept
// so that large pictures take a quarter of the room of their RGB words.
struct DesktopIndexedPicture {
    LONG width = 0;
    LONG height = 0;
    std::vector<std::uint8_t> indices;  // width * height bytes, top row first
    ULONG palette[256] = {};            // 0x00RRGGBB of each index
    int colours = 0;

    // Row y (from the top) as 8-bit RGB, width * 3 bytes.
    void RowRgb(LONG y, std::uint8_t* rgb) const;
};

// The whole window (for a frame: title bar and client) with its visible
// children composed over it. Works for hidden windows too.
bool DesktopCaptureWindow(HWND hwnd, DesktopPicture& out);
// The screen: the background and every visible top-level frame, in z-order.
bool DesktopCaptureScreen(DesktopPicture& out);

// ---------------------------------------------------------------- window state
// The window's rectangle in screen coordinates (lower-left origin; xRight and
// yTop exclusive).
bool DesktopWindowRect(HWND hwnd, RECTL& out);
// Shown, and every ancestor shown too (as WinIsWindowVisible).
bool DesktopWindowVisible(HWND hwnd);
std::string DesktopWindowTitle(HWND hwnd);
std::string DesktopWindowClass(HWND hwnd);  // "" for frames
ULONG DesktopWindowId(HWND hwnd);
ULONG DesktopFrameFlags(HWND hwnd);  // FCF_ flags of a frame, 0 otherwise
// Top-level frames (children of HWND_DESKTOP), bottom of the z-order first.
std::vector<HWND> DesktopFrames();
// The client window of a frame (NULLHANDLE if none).
HWND DesktopFrameClient(HWND frame);
// Direct children, bottom of the z-order first (a frame's client comes first).
std::vector<HWND> DesktopChildren(HWND hwnd);
// The frame's FCF_ICON icon (pointer resource of the frame's id), as RGBA.
bool DesktopFrameIcon(HWND frame, IconImage& out);

// ---------------------------------------------------------------- user actions
// Close in the frame's system menu: WM_SYSCOMMAND SC_CLOSE posted to the
// frame, which (by default processing) ends as WM_CLOSE to its client.
bool DesktopPressClose(HWND frame);

// ---------------------------------------------------------------- blit observer
// Told right after every GpiBitBlt whose target is a window PS, on the
// blitting thread, while the platform holds its lock: the pels are stable
// for the duration of the call. The observer may call the functions of this
// header (the lock is recursive) but must not block on other threads.
struct DesktopBlit {
    HWND window;          // the target window
    bool changed;         // some pel of the window took a different value
    bool ownThread;       // the blitting thread is the window's own thread
    LONG width;           // the window's own pels (children not included)
    LONG height;
    const ULONG* pels;    // 0x00RRGGBB, top row first, width per row; nullptr
                          // while every pel shows DESKTOP_WINDOW_BACKGROUND
    // The window's own pels as a picture (top row first).
    void Copy(DesktopPicture& out) const;
    // The same as indices; false (and out empty) when the pels show more
    // than 256 colours.
    bool CopyIndexed(DesktopIndexedPicture& out) const;
};
using DesktopBlitObserver = std::function<void(const DesktopBlit&)>;
// Replaces the observer; an empty function removes it.
void DesktopSetBlitObserver(DesktopBlitObserver observer);

// ---------------------------------------------------------------- timed waits
// While an observer is set, time does not pass in DosSleep and in the waits
// on semaphores with a timeout (not SEM_INDEFINITE_WAIT): each is first told
// to the observer, on the waiting thread and with its milliseconds, and then
// returns at once, as though the timeout had run out (a semaphore already
// posted or free is still taken). For runs that must not depend on the
// clock, such as the fuzzer's. An empty function restores real waits.
using DesktopWaitObserver = std::function<void(ULONG ms)>;
void DesktopSetWaitObserver(DesktopWaitObserver observer);

// ---------------------------------------------------------------- idle detection
// True once some message queue has been created, when no thread started
// through DosCreateThread is alive and every thread with a message queue is
// blocked in WinGetMsg with nothing to deliver (no posted message, no window
// needing paint). Also true after the last queue is destroyed.
bool DesktopIsIdle();
// Waits until idle or until timeoutMs have passed; true when idle.
bool DesktopWaitIdle(ULONG timeoutMs);
