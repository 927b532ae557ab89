// The least an X client can pay to show an animation: a window of W x H,
// and every DELAY ms a new picture of all its pels in one PutImage, one
// write and one sleep, with nothing decoded and nothing converted. Run by
// bench/steady.sh as the viewer "floor:WxH:DELAY[,DELAY...]" (the delays
// taken in turn, as an animation's images), to tell what of a viewer's
// figure is the price of a frame on this machine.
//
//   x11_floor W H DELAY_MS[,DELAY_MS...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: x11_floor W H DELAY_MS[,DELAY_MS...]\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    std::vector<long> delays;
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');)
        delays.push_back(std::atol(item.c_str()));
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || delays.empty()) {
        std::fprintf(stderr, "x11_floor: bad size or delays\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "x11_floor: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    const Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, unsigned(w), unsigned(h), 0,
                                           BlackPixel(d, screen), BlackPixel(d, screen));
    XMapWindow(d, win);
    const GC gc = XCreateGC(d, win, 0, nullptr);
    std::vector<std::uint32_t> pels(std::size_t(w) * std::size_t(h));
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                                 reinterpret_cast<char*>(pels.data()), unsigned(w), unsigned(h), 32, 0);
    if (image == nullptr || image->bits_per_pixel != 32) {
        std::fprintf(stderr, "x11_floor: needs a screen of 32-bit pels\n");
        return 1;
    }
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::uint32_t frame = 0;; frame++) {
        for (std::size_t i = 0; i < pels.size(); i++)
            pels[i] = (frame * 977u + std::uint32_t(i)) * 2654435761u & 0xFFFFFFu;
        XPutImage(d, win, gc, image, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XFlush(d);
        const long ms = delays[frame % delays.size()];
        next.tv_sec += ms / 1000;
        next.tv_nsec += ms % 1000 * 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        // The window selects no events, so nothing waits to be read.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}
