// The real-window desktop backend over Xlib alone, for when X11 is the
// display to use; CreateSdlBackend chooses it, and SDL2 is not loaded then.
#pragma once

#include <memory>
#include <string>

#include "platform/backend.h"

// X11 is the display to use when SDL_VIDEODRIVER is unset or names x11 and
// DISPLAY is set. Returns false when it is not, or when the display has no
// visual that takes the stores' 0x00RRGGBB words as they are (SDL's own X11
// driver then shows the windows); backend stays null and error empty. Else
// true, with the backend, or with nullptr and error when the display cannot
// be opened. The calling thread's frames get native windows.
bool CreateX11Backend(std::unique_ptr<platform::Backend>& backend, std::string& error);
