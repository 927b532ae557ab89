// The native windows: one X window for each top-level frame of the window
// thread, made at its final place and size with what the window manager
// reads before it manages it (size hints, title, class, icon, decorations,
// taskbar entry, the close protocol), and mapped without waiting for the
// window manager; what it tells later (the frame it put around the window,
// a size of its own) comes as events (x11_events.cpp).
#pragma once

#include <string>

#include "platform/mirror/frame_mirror.h"
#include "platform/x11/x11_connection.h"

namespace x11 {

struct NativeWindow : platform::FrameMirror::Mirrored {
    ::Window xwindow = 0;
    GC gc = nullptr;
    bool decorated = false;  // with the window manager's title bar
    // The size the X server last told, and the size the window manager
    // gave the window, when it said (0: as asked).
    int toldCx = 0, toldCy = 0;
    int givenCx = 0, givenCy = 0;
    // The height of the window manager's frame above the content, once it
    // tells it (0 until then).
    LONG frameTop = 0;
};

// Makes native's X window where and as large as native says, for frame of
// the frame flags given, and places it; xwindow stays 0 when the server
// makes none. native.decorated is read, native.title set.
void MakeWindow(Connection& x, HWND frame, ULONG flags, NativeWindow& native);
void DestroyWindow(Connection& x, NativeWindow& native);

// Where and how large the window's content is, told to the window
// manager as the content's own place (static gravity): it puts its
// decorations around it, and the content lands where it was asked
// whatever their size. Fixed size, as the frame cannot be resized.
void PlaceWindow(Connection& x, const NativeWindow& native);
// Both names: WM_NAME for older window managers (plain text as it is,
// else compound text, whose conversion loads Xlib's locale tables),
// _NET_WM_NAME in UTF-8.
void SetTitle(Connection& x, ::Window window, const std::string& title);
// On top, and active as the window manager sees it (it may keep a
// window from raising itself otherwise).
void Raise(Connection& x, const NativeWindow& native);
void Withdraw(Connection& x, const NativeWindow& native);
// Maps the window on top; the caller flushes.
void Map(Connection& x, const NativeWindow& native);
// Takes the height of the window manager's frame above the content from
// _NET_FRAME_EXTENTS (left, right, top and bottom) into native.frameTop.
void ReadFrameExtents(Connection& x, NativeWindow& native);

}  // namespace x11
