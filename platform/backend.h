// The desktop backend: what the window manager needs of the screen it draws
// on. One implementation is the headless desktop (an in-memory screen, the
// default); the real-window backend plugs in behind the same interface.
//
// Division of work. The platform owns the window tree, the message queues
// and the pels of every window (RGB, composed on demand through
// DesktopCaptureWindow / DesktopCaptureScreen of platform/desktop.h). A
// backend only mirrors top-level frames: each becomes a native window whose
// content is the frame's client area (title bar and close button native).
//
// Threads. Frame notifications (FrameCreated ... FrameChanged) and WaitEvents
// run on the thread that owns the frame, with no platform lock held, so the
// backend may call back into the platform (DesktopCaptureWindow,
// WinInvalidateRect, DesktopPressClose, WinSetWindowPos). FramePelsChanged
// and Wake may come from any thread, possibly with the platform's lock held:
// then they must only record and wake, never call into the platform; the
// backend presents on its own window thread, inside WaitEvents. A
// FramePelsChanged that comes without the lock held (PlatformLockHeldHere)
// follows a finished change, and may present it at once on its own thread,
// where the backend keeps what it shares with the window thread safe.
//
// Coordinates given to and read from the platform are in pels with the origin
// at the lower-left corner of the screen; a backend with a top-left origin
// converts.
#pragma once

#include <cstddef>

#include "platform/pm.h"

namespace platform {

// For a backend, to present a frame: hands the pels of the frame's content
// (its client window, or the frame below its title bar when it has none)
// that changed since the last call, all of them with all, to put, one row
// at a time from the top: put(context, x, y, cx, pels) gives the cx words
// 0x00RRGGBB of row y (from the content's top) from column x on. Only the
// part within cx x cy pels of the content's top-left corner (the native
// window's size) is given. area receives what was given, top-left origin
// (empty, and false returned, when nothing changed). Rows are read straight
// from the window that shows them where one does, else composed. put runs
// under the platform's lock, so it sees no half-done blit, and must only
// copy; it may be called on any thread that owns no drawing in progress.
// After the last row, still under the lock, end(context) runs, when given:
// a backend that shows rows straight from a store (see SetStoreMemory)
// waits there until its display has read them, so no blit can change them
// before it has.
// With fill, the parts of a row that one word shows over a long run may
// come as fill(context, x, y, cx, pel) instead, in any order with the puts
// of the row; without it every pel comes through put.
// With fits, fits(context, cx, cy) is asked first, with the size of what
// would be given: when it says no, nothing is given and the changes stay
// for a later call, false is returned and area receives that extent.
using PresentRow = void (*)(void* context, LONG x, LONG y, LONG cx, const ULONG* pels);
using PresentEnd = void (*)(void* context);
using PresentFill = void (*)(void* context, LONG x, LONG y, LONG cx, ULONG pel);
using PresentFits = bool (*)(void* context, LONG cx, LONG cy);
bool TakeFrameChanges(HWND frame, bool all, LONG cx, LONG cy, PresentRow put, void* context, RECTL& area,
                      PresentEnd end = nullptr, PresentFill fill = nullptr, PresentFits fits = nullptr);

// Whether the calling thread holds the platform's lock (inside a platform
// call, or a backend callback made from one). A FramePelsChanged without
// it comes after the change is complete, and may present on its thread.
bool PlatformLockHeldHere();

using StoreTake = void* (*)(std::size_t bytes);
using StoreGive = void (*)(void* memory, std::size_t bytes);
// Large window stores from memory the backend shares with its display
// server (both nullptr: the heap's, the default). take(bytes) gives memory
// for a store or nullptr (the heap's then); give hands back what take gave,
// with the same size. Both run under the platform's lock, on any thread,
// and must only allocate and record. A store's rows are words 0x00RRGGBB,
// top row first, which TakeFrameChanges hands out straight from it.
void SetStoreMemory(StoreTake take, StoreGive give);
// Stores of at least this many bytes are offered to take.
constexpr std::size_t SHARED_STORE_BYTES = 64 * 1024;
// For a backend whose presents take fills (see TakeFrameChanges): blits
// may then leave long runs of one word unwritten in the stores until
// something other than a present with fills reads them. Off by default.
void SetStoreFills(bool on);
// Whether blits to windows may convert rows 64 pels at a time where the
// processor can (AVX-512 VBMI); on by default. Returns whether they now
// do. For tests, to compare the two ways.
bool SetWideConversion(bool on);

class Backend {
public:
    virtual ~Backend() = default;

    // Called by the first WinInitialize of the process, and once at the end
    // of the last WinTerminate. Open returns false when the backend cannot
    // work (no display); WinInitialize then fails.
    virtual bool Open() = 0;
    virtual void Close() = 0;

    // SV_CXSCREEN, SV_CYSCREEN and SV_CYTITLEBAR.
    virtual SIZEL ScreenSize() const = 0;
    virtual LONG TitleBarHeight() const = 0;

    // A top-level frame (a frame whose parent is HWND_DESKTOP) was created,
    // is about to be destroyed, or changed position, size, visibility, title
    // or z-order (read the new state through platform/desktop.h).
    virtual void FrameCreated(HWND frame) = 0;
    virtual void FrameDestroyed(HWND frame) = 0;
    virtual void FrameChanged(HWND frame) = 0;

    // Any thread: pels of the frame or of one of its descendants changed
    // (a blit from the decoding thread, a paint, an erase). Present them
    // later, on the window thread.
    virtual void FramePelsChanged(HWND frame) = 0;

    // The calling thread's message queue is empty. A backend with native
    // events for this thread blocks until a native event or Wake, handles
    // what came (expose and resize: WinInvalidateRect; the close button:
    // DesktopPressClose; pending pels: present) and returns true. It returns
    // false at once when it has nothing to wait on for this thread: the
    // platform then blocks on the queue itself. Spurious returns are fine.
    virtual bool WaitEvents() { return false; }
    // Any thread: a message was posted or a window needs paint; a WaitEvents
    // in progress (or the next one) must return soon.
    virtual void Wake() {}
};

}  // namespace platform
