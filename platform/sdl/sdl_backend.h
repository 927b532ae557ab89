// The real-window desktop backend: every top-level frame of the window
// thread becomes a native window whose content is the frame's client area;
// title bar, system menu and close button are the native window manager's.
// On X11 it is the Xlib backend (platform/x11/x11_backend.h); elsewhere
// SDL2's, with libSDL2 loaded at run time. Where SDL's window cannot be
// shown (not made, no surface, a failed present, the display gone), the
// program ends at once with one line on stderr and status 0.
#pragma once

#include <memory>
#include <string>

#include "platform/backend.h"

// Opens the display on the calling thread, which becomes the thread whose
// frames get native windows. Returns nullptr and says why in error when no
// display can be opened (nor libSDL2 loaded where it is needed); SDL's
// offscreen and dummy drivers count as no display unless SDL_VIDEODRIVER
// asks for them.
std::unique_ptr<platform::Backend> CreateSdlBackend(std::string& error);
