// The screen and its monitors: the visual whose pels are the stores'
// words, the platform's screen as the first monitor, and RandR's word when
// the monitors change.
#pragma once

#include "platform/pm.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/Xlib.h>

namespace x11 {

struct Bounds {
    int x, y, cx, cy;  // top-left origin
};

// A visual whose pels are the stores' 0x00RRGGBB words as they are, one
// 32-bit word each, so that rows go to the X server unconverted: the
// default one when it is such, else the usual 24-bit true colour one.
// False when the display has none.
bool FindX11(Display* x, Visual*& visual, int& depth);

class Screens {
public:
    // Asks RandR, where the server has it, to tell when the monitors change.
    Screens(Display* display, ::Window root);

    // The platform's screen is the first monitor, as SDL counts them: the
    // primary one, else the first; the whole screen without RandR's
    // monitors.
    Bounds FirstMonitor() const;

    // Whether event says the monitors changed (taken into Xlib's idea of
    // the screen then): FirstMonitor may differ.
    bool TakeChange(XEvent& event) const;

private:
    Display* const display_;
    const ::Window root_;
    int rrEvents_ = -1;  // RandR's first event number; -1 without it
};

}  // namespace x11
