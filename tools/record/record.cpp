// bildora-record [--out DIR] [--screen WxH] [--until idle|publishes:N|ms:T] [--timeout MS] FILE.gif
//
// Runs the viewer exactly as `bildora FILE.gif` would, on the headless
// desktop, and records what a person would see: every blit into the viewer
// window (DIR/log.tsv, and DIR/NNNNNN.png for the first blit and every one
// that changed the window), and at the stop the windows
// (DIR/windows.tsv) and the whole desktop (DIR/desktop.png). Then it closes
// the host window through its system menu and prints
// "N publishes, T ms, closed in C ms, exit S". Its exit status is the
// program's, or 2 when it could not run.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "shell/shell.h"
#include "tools/record/png_file.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Until { Idle, Publishes, Milliseconds };

struct Options {
    std::string out = "record";
    LONG screenWidth = DESKTOP_DEFAULT_CX;
    LONG screenHeight = DESKTOP_DEFAULT_CY;
    Until until = Until::Idle;
    long untilValue = 0;
    long timeoutMs = 10000;
    std::string file;
};

void PrintUsage()
{
    std::fprintf(stderr,
                 "usage: bildora-record [--out DIR] [--screen WxH] [--until idle|publishes:N|ms:T] "
                 "[--timeout MS] FILE.gif\n");
}

// A whole decimal number within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long& out)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        const bool isOption = arg.size() > 2 && arg.compare(0, 2, "--") == 0;
        if (isOption) {
            const std::size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                arg.resize(equals);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                std::fprintf(stderr, "bildora-record: %s needs a value\n", arg.c_str());
                return false;
            }
        }
        long number = 0;
        if (!isOption) {
            files.push_back(arg);
        } else if (arg == "--out") {
            if (value.empty()) {
                std::fprintf(stderr, "bildora-record: --out wants a folder\n");
                return false;
            }
            options.out = value;
        } else if (arg == "--screen") {
            const std::size_t x = value.find('x');
            long cx = 0;
            long cy = 0;
            if (x == std::string::npos || !ParseNumber(value.substr(0, x), 1, 16384, cx) ||
                !ParseNumber(value.substr(x + 1), 1, 16384, cy)) {
                std::fprintf(stderr, "bildora-record: --screen wants WxH, as 1024x768\n");
                return false;
            }
            options.screenWidth = LONG(cx);
            options.screenHeight = LONG(cy);
        } else if (arg == "--until") {
            if (value == "idle") {
                options.until = Until::Idle;
            } else if (value.compare(0, 10, "publishes:") == 0 &&
                       ParseNumber(value.substr(10), 1, 100000000, number)) {
                options.until = Until::Publishes;
                options.untilValue = number;
            } else if (value.compare(0, 3, "ms:") == 0 && ParseNumber(value.substr(3), 0, 100000000, number)) {
                options.until = Until::Milliseconds;
                options.untilValue = number;
            } else {
                std::fprintf(stderr, "bildora-record: --until wants idle, publishes:N or ms:T\n");
                return false;
            }
        } else if (arg == "--timeout") {
            if (!ParseNumber(value, 1, 100000000, number)) {
                std::fprintf(stderr, "bildora-record: --timeout wants milliseconds\n");
                return false;
            }
            options.timeoutMs = number;
        } else {
            std::fprintf(stderr, "bildora-record: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (files.size() != 1) {
        if (argc <= 1)
            PrintUsage();
        else
            std::fprintf(stderr, "bildora-record: give exactly one FILE.gif\n");
        return false;
    }
    options.file = files[0];
    return true;
}

// One blit into the viewer window, waiting for the encoder.
struct BlitRecord {
    long seq;
    long ms;
    bool fromWindowThread;
    bool changed;
    // The window's picture after the blit, taken when it changed and at the
    // first blit, so that every logged blit has a picture at or before it.
    bool pictured = false;
    // As indices when the pels show at most 256 colours (the viewer's
    // always do), else as RGB.
    bool isIndexed = false;
    DesktopIndexedPicture indexed;
    DesktopPicture picture;
};

struct WindowState {
    bool known = false;
    RECTL rect{};
    bool visible = false;
    std::string title;
};

struct WindowsSnapshot {
    WindowState host;
    WindowState viewer;
};

// Everything the viewer's threads, the platform's notifications and the
// recorder's own threads share, under one mutex.
struct Recording {
    std::mutex mutex;
    std::condition_variable wake;  // a publish, the program's end, a queued blit, a stop
    Clock::time_point start;
    bool recording = true;         // false from the stop on: later blits are not logged
    long seq = 0;
    long publishes = 0;
    std::deque<BlitRecord> queue;
    bool encoderDone = false;      // nothing more will be queued
    bool encoding = false;         // the encoder holds a record it has taken
    bool programEnded = false;
    Clock::time_point programEnd;
    WindowsSnapshot lastWindows;   // taken whenever the host frame changes or goes
    HWND hostFrame = NULLHANDLE;   // the host frame once it was seen
    bool hostGone = false;         // it has been destroyed
    HWND viewerClient = NULLHANDLE;
    long stopAtPublish = 0;        // --until publishes:N, else 0
};

Recording Shared;

long MsSince(Clock::time_point from, Clock::time_point to)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The host frame is the top-level frame whose client is of class
// "Hauptfenster"; the viewer frame is the frame inside that client whose
// own client is of class "GIF".
HWND FindHostFrame()
{
    for (const HWND frame : DesktopFrames())
        if (DesktopWindowClass(DesktopFrameClient(frame)) == "Hauptfenster")
            return frame;
    return NULLHANDLE;
}

HWND FindViewerFrame(HWND hostFrame)
{
    const HWND hostClient = DesktopFrameClient(hostFrame);
    if (hostClient == NULLHANDLE)
        return NULLHANDLE;
    for (const HWND child : DesktopChildren(hostClient))
        if (DesktopWindowClass(DesktopFrameClient(child)) == "GIF")
            return child;
    return NULLHANDLE;
}

WindowState QueryWindow(HWND frame)
{
    WindowState state;
    if (frame != NULLHANDLE && DesktopWindowRect(frame, state.rect)) {
        state.known = true;
        state.visible = DesktopWindowVisible(frame);
        state.title = DesktopWindowTitle(frame);
    }
    return state;
}

WindowsSnapshot QueryWindows()
{
    WindowsSnapshot snapshot;
    const HWND host = FindHostFrame();
    snapshot.host = QueryWindow(host);
    snapshot.viewer = QueryWindow(FindViewerFrame(host));
    return snapshot;
}

// The headless desktop at the chosen size, which also keeps the last state
// of the windows: a program that ends by itself (a refused file) leaves
// nothing to query at the stop.
class RecordingDesktop final : public platform::Backend {
public:
    RecordingDesktop(LONG cx, LONG cy) : size_{cx, cy} {}
    bool Open() override { return true; }
    void Close() override {}
    SIZEL ScreenSize() const override { return size_; }
    LONG TitleBarHeight() const override { return DESKTOP_TITLEBAR_HEIGHT; }
    void FrameCreated(HWND) override { Remember(); }
    void FrameDestroyed(HWND frame) override
    {
        Remember();
        const std::lock_guard<std::mutex> lock(Shared.mutex);
        if (frame == Shared.hostFrame)
            Shared.hostGone = true;
        Shared.wake.notify_all();
    }
    void FrameChanged(HWND) override { Remember(); }
    void FramePelsChanged(HWND) override {}

private:
    static void Remember()
    {
        const HWND host = FindHostFrame();
        const WindowsSnapshot snapshot = QueryWindows();
        const std::lock_guard<std::mutex> lock(Shared.mutex);
        if (snapshot.host.known) {
            Shared.lastWindows = snapshot;
            if (Shared.hostFrame == NULLHANDLE) {
                Shared.hostFrame = host;
                Shared.wake.notify_all();
            }
        }
    }
    SIZEL size_;
};

// Blits into the viewer client are copied at once and queued; the encoder
// thread writes the files.
void ObserveBlit(const DesktopBlit& blit)
{
    const Clock::time_point now = Clock::now();
    std::unique_lock<std::mutex> lock(Shared.mutex);
    if (!Shared.recording)
        return;
    if (Shared.viewerClient == NULLHANDLE) {
        lock.unlock();
        const bool isViewer = DesktopWindowClass(blit.window) == "GIF";
        lock.lock();
        if (!isViewer)
            return;
        Shared.viewerClient = blit.window;
    } else if (blit.window != Shared.viewerClient) {
        return;
    }
    BlitRecord record;
    record.seq = ++Shared.seq;
    record.ms = MsSince(Shared.start, now);
    record.fromWindowThread = blit.ownThread;
    record.changed = blit.changed;
    if (!blit.ownThread) {
        Shared.publishes++;
        // Stop right at the N-th publish, not at whichever comes before the
        // controller wakes.
        if (Shared.publishes == Shared.stopAtPublish)
            Shared.recording = false;
    }
    record.pictured = record.changed || record.seq == 1;
    lock.unlock();
    if (record.pictured) {
        record.isIndexed = blit.CopyIndexed(record.indexed);
        if (!record.isIndexed)
            blit.Copy(record.picture);
    }
    lock.lock();
    // Keep the queue in seq order even if another thread queued meanwhile.
    auto place = Shared.queue.end();
    while (place != Shared.queue.begin() && std::prev(place)->seq > record.seq)
        --place;
    Shared.queue.insert(place, std::move(record));
    Shared.wake.notify_all();
}

std::string FrameFileName(long seq)
{
    char name[32];
    std::snprintf(name, sizeof name, "%06ld.png", seq);
    return name;
}

// Writes the queued pictures and the log lines, in seq order.
void EncodeBlits(const std::string& dir, std::FILE* log)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(Shared.mutex);
        Shared.wake.wait(lock, [] { return !Shared.queue.empty() || Shared.encoderDone; });
        if (Shared.queue.empty())
            return;
        BlitRecord record = std::move(Shared.queue.front());
        Shared.queue.pop_front();
        Shared.encoding = true;
        lock.unlock();

        std::string png = "-";
        if (record.pictured) {
            png = FrameFileName(record.seq);
            const DesktopIndexedPicture& indexed = record.indexed;
            const bool written =
                record.isIndexed
                    ? WritePngRows(dir + "/" + png, indexed.width, indexed.height,
                                   [&](int y, std::uint8_t* rgb) { indexed.RowRgb(LONG(y), rgb); })
                    : WritePngFile(dir + "/" + png, record.picture.width, record.picture.height, 3,
                                   record.picture.rgb.data());
            if (!written)
                std::fprintf(stderr, "bildora-record: cannot write %s/%s\n", dir.c_str(), png.c_str());
        }
        std::fprintf(log, "%ld\t%ld\t%s\t%d\t%s\n", record.seq, record.ms,
                     record.fromWindowThread ? "window" : "decode", record.changed ? 1 : 0, png.c_str());
        record = BlitRecord{};
        lock.lock();
        Shared.encoding = false;
        Shared.wake.notify_all();
    }
}

void WriteWindowLine(std::FILE* file, const char* name, const WindowState& state)
{
    if (!state.known) {
        std::fprintf(file, "%s\t-\t-\t-\t-\t0\t-\n", name);
        return;
    }
    std::fprintf(file, "%s\t%ld\t%ld\t%ld\t%ld\t%d\t%s\n", name, long(state.rect.xLeft), long(state.rect.yBottom),
                 long(state.rect.xRight - state.rect.xLeft), long(state.rect.yTop - state.rect.yBottom),
                 state.visible ? 1 : 0, state.title.c_str());
}

bool WriteWindows(const std::string& dir, const WindowsSnapshot& windows)
{
    std::FILE* file = std::fopen((dir + "/windows.tsv").c_str(), "w");
    if (file == nullptr)
        return false;
    std::fprintf(file, "window\tx\ty\tcx\tcy\tvisible\ttitle\n");
    WriteWindowLine(file, "host", windows.host);
    WriteWindowLine(file, "viewer", windows.viewer);
    return std::fclose(file) == 0;
}

// Waits for the stop, takes the windows and the desktop, then closes the
// host as a user would. Runs beside the viewer's own main thread.
struct ControlResult {
    long stopMs = 0;
    long closeMs = 0;
    bool ended = true;  // the program ended (by itself or after the close)
};

ControlResult Control(const Options& options)
{
    ControlResult result;
    // How long the viewer is given to show its host window after a stop,
    // and to end after the close: the timeout, but never so short that a
    // slow or busy machine is taken for a stuck viewer.
    const auto settle = std::chrono::milliseconds(std::max(options.timeoutMs, 20000L));
    const Clock::time_point deadline = Shared.start + std::chrono::milliseconds(options.timeoutMs);
    std::optional<Clock::time_point> until;
    if (options.until == Until::Milliseconds)
        until = Shared.start + std::chrono::milliseconds(options.untilValue);

    bool endedByItself = false;
    {
        std::unique_lock<std::mutex> lock(Shared.mutex);
        for (;;) {
            if (Shared.programEnded) {
                endedByItself = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline || (until && now >= *until))
                break;
            if (options.until == Until::Publishes && Shared.publishes >= options.untilValue)
                break;
            if (options.until == Until::Idle) {
                lock.unlock();
                const bool idle = DesktopIsIdle();
                lock.lock();
                if (idle)
                    break;
            }
            // Idle detection is polled; the other conditions wake the wait.
            const Clock::time_point next =
                std::min({deadline, until.value_or(deadline), now + std::chrono::milliseconds(2)});
            Shared.wake.wait_until(lock, next);
        }
        Shared.recording = false;
        result.stopMs = MsSince(Shared.start, Clock::now());
    }

    WindowsSnapshot windows;
    if (!endedByItself) {
        // A stop before the host frame exists waits for it; one after it is
        // gone (the desktop counts as idle once its queue is destroyed) finds
        // the program ending by itself.
        std::unique_lock<std::mutex> lock(Shared.mutex);
        const bool settled = Shared.wake.wait_for(lock, settle, [] {
            return Shared.programEnded || Shared.hostGone || Shared.hostFrame != NULLHANDLE;
        });
        if (Shared.hostGone && !Shared.programEnded)
            Shared.wake.wait_for(lock, settle, [] { return Shared.programEnded; });
        endedByItself = Shared.programEnded;
        if (!endedByItself && (!settled || Shared.hostGone)) {
            std::fprintf(stderr, "bildora-record: the program shows no host window and does not end\n");
            std::fflush(stderr);
            std::_Exit(2);
        }
        lock.unlock();
        if (!endedByItself)
            windows = QueryWindows();
    }
    if (endedByItself) {
        const std::lock_guard<std::mutex> lock(Shared.mutex);
        windows = Shared.lastWindows;
    }
    {
        // The frames first: the desktop's picture then does not add to them in memory.
        std::unique_lock<std::mutex> lock(Shared.mutex);
        Shared.wake.wait(lock, [] { return Shared.queue.empty() && !Shared.encoding; });
    }
    if (!WriteWindows(options.out, windows))
        std::fprintf(stderr, "bildora-record: cannot write %s/windows.tsv\n", options.out.c_str());
    DesktopPicture screen;
    if (!DesktopCaptureScreen(screen) ||
        !WritePngFile(options.out + "/desktop.png", screen.width, screen.height, 3, screen.rgb.data()))
        std::fprintf(stderr, "bildora-record: cannot write %s/desktop.png\n", options.out.c_str());

    if (endedByItself)
        return result;

    HWND host = NULLHANDLE;
    {
        const std::lock_guard<std::mutex> lock(Shared.mutex);
        host = Shared.hostFrame;
    }
    const Clock::time_point pressed = Clock::now();
    DesktopPressClose(host);
    std::unique_lock<std::mutex> lock(Shared.mutex);
    result.ended = Shared.wake.wait_for(lock, settle, [] { return Shared.programEnded; });
    if (!result.ended) {
        // The viewer's main thread is stuck; nothing more can be recorded.
        std::fprintf(stderr, "bildora-record: the program did not end within %ld ms of the close\n",
                     long(settle.count()));
        std::fflush(stderr);
        std::_Exit(2);
    }
    result.closeMs = MsSince(pressed, Shared.programEnd);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    // Pictures of whole windows come and go: keep them in mappings of their
    // own, returned at once, rather than let the heap grow to hold them.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    Options options;
    // Each failure of the recorder's own says so in one line (the usage
    // alone when nothing is given) and ends with status 2.
    if (!ParseOptions(argc, argv, options))
        return 2;
    std::error_code error;
    std::filesystem::create_directories(options.out, error);
    std::FILE* log = std::fopen((options.out + "/log.tsv").c_str(), "w");
    if (log == nullptr) {
        std::fprintf(stderr, "bildora-record: cannot write to %s\n", options.out.c_str());
        return 2;
    }
    std::fprintf(log, "seq\tms\tthread\tchanged\tpng\n");

    if (!PlatformSetBackend(std::make_unique<RecordingDesktop>(options.screenWidth, options.screenHeight))) {
        std::fprintf(stderr, "bildora-record: the desktop cannot be set up\n");
        return 2;
    }
    DesktopSetBlitObserver(ObserveBlit);

    if (options.until == Until::Publishes)
        Shared.stopAtPublish = options.untilValue;
    std::thread encoder(EncodeBlits, options.out, log);
    Shared.start = Clock::now();
    ControlResult control;
    std::thread controller([&] { control = Control(options); });

    std::string program = "bildora";
    std::string file = options.file;
    char* programArgv[] = {program.data(), file.data(), nullptr};
    const int status = ProgramEntry(2, programArgv);
    {
        const std::lock_guard<std::mutex> lock(Shared.mutex);
        Shared.programEnd = Clock::now();
        Shared.programEnded = true;
    }
    Shared.wake.notify_all();
    controller.join();
    DesktopSetBlitObserver(nullptr);
    {
        const std::lock_guard<std::mutex> lock(Shared.mutex);
        Shared.encoderDone = true;
    }
    Shared.wake.notify_all();
    encoder.join();
    std::fclose(log);

    std::printf("%ld publishes, %ld ms, closed in %ld ms, exit %d\n", Shared.publishes, control.stopMs,
                control.closeMs, status);
    // A decoding thread that the close left in a read ends with the process.
    EndProgram(status);
}
