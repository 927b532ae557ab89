#include "platform/x11/x11_screens.h"

#include "platform/desktop.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace x11 {

namespace {

bool TakesWords(Display* x, Visual* v, int depth)
{
    if (v == nullptr || v->c_class != TrueColor || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
        v->blue_mask != 0xFF || (depth != 24 && depth != 32))
        return false;
    XImage* probe = XCreateImage(x, v, unsigned(depth), ZPixmap, 0, nullptr, 1, 1, 32, 4);
    const bool words = probe != nullptr && probe->bits_per_pixel == 32;
    if (probe != nullptr)
        XDestroyImage(probe);
    return words;
}

}  // namespace

bool FindX11(Display* x, Visual*& visual, int& depth)
{
    const int screen = DefaultScreen(x);
    visual = DefaultVisual(x, screen);
    depth = DefaultDepth(x, screen);
    if (TakesWords(x, visual, depth))
        return true;
    XVisualInfo info{};
    if (XMatchVisualInfo(x, screen, 24, TrueColor, &info) != 0 && TakesWords(x, info.visual, info.depth)) {
        visual = info.visual;
        depth = info.depth;
        return true;
    }
    return false;
}

Screens::Screens(Display* display, ::Window root) : display_(display), root_(root)
{
    int error = 0;
    if (XRRQueryExtension(display_, &rrEvents_, &error) != False)
        XRRSelectInput(display_, root_, RRScreenChangeNotifyMask);
    else
        rrEvents_ = -1;
}

Bounds Screens::FirstMonitor() const
{
    Display* x = display_;
    const int screen = DefaultScreen(x);
    Bounds bounds{0, 0, DisplayWidth(x, screen), DisplayHeight(x, screen)};
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(x, root_, True, &count)) {
        int pick = -1;
        for (int i = 0; i < count; i++)
            if (monitors[i].primary != 0 && pick < 0)
                pick = i;
        if (pick < 0 && count > 0)
            pick = 0;
        if (pick >= 0 && monitors[pick].width > 0 && monitors[pick].height > 0)
            bounds = Bounds{monitors[pick].x, monitors[pick].y, monitors[pick].width, monitors[pick].height};
        XRRFreeMonitors(monitors);
    }
    if (bounds.cx <= 0 || bounds.cy <= 0)
        bounds = Bounds{0, 0, DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY};
    return bounds;
}

bool Screens::TakeChange(XEvent& event) const
{
    if (rrEvents_ < 0 || event.type != rrEvents_ + RRScreenChangeNotify)
        return false;
    XRRUpdateConfiguration(&event);
    return true;
}

}  // namespace x11
