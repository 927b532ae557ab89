// first_picture PICTURE.ppm TIMEOUT_MS COMMAND [ARGS...]: starts the command
// and grabs the X screen (DISPLAY) over and over until the picture (a binary
// PPM) shows somewhere on it, pel for pel; prints the milliseconds from the
// start of the command to the first grab that showed it, and ends with
// status 0. When the picture has not shown within the timeout, or the
// command has ended before it showed, it prints "timeout" or "ended" and
// ends with status 1. The command is ended (SIGTERM) either way. Run by
// bench/playback.sh.
// The grabs go through shared memory (MIT-SHM), so that they hold up the X
// server, and the programs it serves, as little as they can.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pels;  // 0x00RRGGBB, top row first
};

bool ReadPpm(const char* path, Picture& out)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> out.width >> out.height >> maxValue;
    in.get();
    if (!in || magic != "P6" || maxValue != 255 || out.width <= 0 || out.height <= 0)
        return false;
    std::vector<unsigned char> rgb(std::size_t(out.width) * std::size_t(out.height) * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
    if (!in)
        return false;
    out.pels.resize(std::size_t(out.width) * std::size_t(out.height));
    for (std::size_t i = 0; i < out.pels.size(); i++)
        out.pels[i] = (std::uint32_t(rgb[3 * i]) << 16) | (std::uint32_t(rgb[3 * i + 1]) << 8) | rgb[3 * i + 2];
    return true;
}

double NowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

std::uint32_t ScreenPel(const XImage* image, int x, int y)
{
    return *reinterpret_cast<const std::uint32_t*>(image->data + std::size_t(y) * std::size_t(image->bytes_per_line) +
                                                   std::size_t(x) * 4) &
           0x00FFFFFFu;
}

// Whether the picture lies on the grab with its top-left corner anywhere.
bool Shows(const XImage* image, const Picture& p)
{
    const std::uint32_t first = p.pels[0];
    for (int y = 0; y + p.height <= image->height; y++)
        for (int x = 0; x + p.width <= image->width; x++) {
            if (ScreenPel(image, x, y) != first)
                continue;
            bool all = true;
            for (int v = 0; all && v < p.height; v++)
                for (int u = 0; u < p.width; u++)
                    if (ScreenPel(image, x + u, y + v) != p.pels[std::size_t(v) * std::size_t(p.width) + u]) {
                        all = false;
                        break;
                    }
            if (all)
                return true;
        }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: first_picture PICTURE.ppm TIMEOUT_MS COMMAND [ARGS...]\n");
        return 2;
    }
    Picture picture;
    if (!ReadPpm(argv[1], picture)) {
        std::fprintf(stderr, "first_picture: %s is no binary PPM\n", argv[1]);
        return 2;
    }
    const double timeout = std::atof(argv[2]);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "first_picture: no display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    if (attributes.depth != 24) {
        std::fprintf(stderr, "first_picture: the screen must be 24 bits deep\n");
        return 2;
    }

    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, attributes.visual, unsigned(attributes.depth), ZPixmap, nullptr,
                                    &segment, unsigned(attributes.width), unsigned(attributes.height));
    if (image == nullptr || image->bits_per_pixel != 32) {
        std::fprintf(stderr, "first_picture: no shared memory images\n");
        return 2;
    }
    segment.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(image->height), IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    if (segment.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display, &segment)) {
        std::fprintf(stderr, "first_picture: no shared memory images\n");
        return 2;
    }
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);

    const double start = NowMs();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    double shown = -1;
    bool ended = false;
    while (NowMs() - start < timeout) {
        // A command that has ended shows nothing more: its picture, if it
        // is on the screen still, is not one that a running viewer shows.
        if (waitpid(child, nullptr, WNOHANG) == child) {
            ended = true;
            break;
        }
        const double at = NowMs();
        const bool found = XShmGetImage(display, root, image, 0, 0, AllPlanes) && Shows(image, picture);
        if (found) {
            // The server took the grab after `at`: the figure errs by at
            // most the time of one grab and one pause.
            shown = at - start;
            break;
        }
        usleep(2000);
    }
    if (!ended) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    XShmDetach(display, &segment);
    XCloseDisplay(display);
    shmdt(segment.shmaddr);
    if (shown < 0) {
        std::printf(ended ? "ended\n" : "timeout\n");
        return 1;
    }
    std::printf("%.0f\n", shown);
    return 0;
}
