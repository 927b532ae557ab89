// Runs the whole program in this process on a headless desktop that keeps a
// trace: every state of the host frame as the platform reported it, every
// blit into the viewer window. A helper thread watches and closes the host
// through its system menu, as a user would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "shell/shell.h"

// The viewer's delay thread of the last run (shell/viewer.cpp).
extern TID SurfaceDelayThreadId;

namespace harness {

using Clock = std::chrono::steady_clock;

struct FrameState {
    double ms;  // since the program entry started
    RECTL rect;
    bool visible;
    std::string title;
};

struct BlitEvent {
    double ms;
    bool windowThread;  // a repaint; else a publish of the decoding thread
    bool changed;
};

struct Trace {
    std::vector<FrameState> host;  // the host frame after each change
    std::vector<BlitEvent> blits;  // into the viewer client
    int framesCreated = 0;
    HWND hostFrame = NULLHANDLE;   // the first top-level frame
    bool opened = false;           // the desktop was opened: some window call was made
};

struct Run {
    int status = -1;
    Trace trace;
    bool endedByItself = false;
    double closeMs = -1;  // from the press of Close to the end of the program
    double endMs = -1;    // from the start to the end of the program
    // The close could not wait for the decoding thread (it was in a read):
    // at the program's end it still ran, the file was open and the memory
    // surface made. The run waits for it afterwards (see Options::afterEnd).
    bool decodingLeftRunning = false;
    bool fileOpenAtEnd = false;
    bool memorySurfaceAtEnd = false;
};

class TraceDesktop final : public platform::Backend {
public:
    TraceDesktop(std::mutex& mutex, Trace& trace, Clock::time_point start, LONG cx, LONG cy)
        : mutex_(mutex), trace_(trace), start_(start), size_{cx, cy}
    {
    }
    bool Open() override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        trace_.opened = true;
        return true;
    }
    void Close() override {}
    SIZEL ScreenSize() const override { return size_; }
    LONG TitleBarHeight() const override { return DESKTOP_TITLEBAR_HEIGHT; }
    void FrameCreated(HWND frame) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            trace_.framesCreated++;
            if (trace_.hostFrame == NULLHANDLE)
                trace_.hostFrame = frame;
        }
        Note(frame);
    }
    void FrameDestroyed(HWND) override {}
    void FrameChanged(HWND frame) override { Note(frame); }
    void FramePelsChanged(HWND) override {}

private:
    void Note(HWND frame)
    {
        FrameState state{};
        if (!DesktopWindowRect(frame, state.rect))
            return;
        state.visible = DesktopWindowVisible(frame);
        state.title = DesktopWindowTitle(frame);
        const std::lock_guard<std::mutex> lock(mutex_);
        state.ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        trace_.host.push_back(state);
    }
    std::mutex& mutex_;
    Trace& trace_;
    Clock::time_point start_;
    SIZEL size_;
};

// Returns the process-wide state of every stage to that of a fresh process,
// so that runs in one test process do not meet each other's leftovers.
inline void ResetProgramState()
{
    ResetDecoderState();
    if (DisplayLock != NULLHANDLE)
        DosCloseMutexSem(DisplayLock);
    DisplayLock = NULLHANDLE;
    BITMAPINFO2* const info = DisplaySurface.bitmapInfo;  // kept for reuse, as the surface does
    DisplaySurface = DISPLAYSURFACE{};
    DisplaySurface.bitmapInfo = info;
    std::memset(CaptureBuffer, 0, CAPTURE_BUFFER_BYTES);
    std::memset(CommandLinePath, 0, sizeof CommandLinePath);
    std::memset(ImagePath, 0, sizeof ImagePath);
    HostFrameFlags = 0;
    AnchorBlock = MessageQueue = NULLHANDLE;
    HostFrame = HostClient = ViewerFrame = ViewerClient = NULLHANDLE;
    ViewerPlacement = VIEWERPLACEMENT{};
}

struct Options {
    LONG screenCx = DESKTOP_DEFAULT_CX;
    LONG screenCy = DESKTOP_DEFAULT_CY;
    // Polled about every millisecond with the trace so far and the time
    // since the start; true makes the helper press Close.
    std::function<bool(const Trace&, double ms)> closeWhen = [](const Trace&, double) { return true; };
    // Called on the helper thread just before it presses Close, while the
    // program runs: the place to look at live windows.
    std::function<void()> beforeClose = [] {};
    double timeoutMs = 10000;  // Close is pressed by then whatever closeWhen says
    // What ends the program: by default Close in the host's system menu.
    std::function<void(HWND hostFrame)> close = [](HWND hostFrame) { DesktopPressClose(hostFrame); };
    // Called once the program has ended, before the run waits for a
    // decoding thread it left running: the place to let a stuck read return.
    std::function<void()> afterEnd = [] {};
};

// Runs ProgramEntry with args (the program's own name first) on this thread.
inline Run RunProgram(std::vector<std::string> args, const Options& options = Options())
{
    ResetProgramState();
    Run run;
    std::mutex mutex;
    std::condition_variable ended;
    bool programEnded = false;
    const Clock::time_point start = Clock::now();
    PlatformSetBackend(std::make_unique<TraceDesktop>(mutex, run.trace, start, options.screenCx, options.screenCy));
    DesktopSetBlitObserver([&](const DesktopBlit& blit) {
        if (blit.window != ViewerClient || ViewerClient == NULLHANDLE)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        run.trace.blits.push_back(BlitEvent{ms, blit.ownThread, blit.changed});
    });

    Clock::time_point pressed{};
    bool pressedClose = false;
    std::thread helper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (programEnded)
                return;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (run.trace.hostFrame != NULLHANDLE && (ms >= options.timeoutMs || options.closeWhen(run.trace, ms)))
                break;
            ended.wait_for(lock, std::chrono::milliseconds(1));
        }
        lock.unlock();
        options.beforeClose();
        lock.lock();
        if (programEnded)
            return;
        pressed = Clock::now();
        pressedClose = true;
        const HWND host = run.trace.hostFrame;
        lock.unlock();
        options.close(host);
    });

    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    run.status = ProgramEntry(int(args.size()), argv.data());
    const Clock::time_point end = Clock::now();
    run.decodingLeftRunning = DecodeThreadId != 0;
    run.fileOpenAtEnd = ImageFile != nullptr;
    run.memorySurfaceAtEnd = DisplaySurface.memoryPs != NULLHANDLE;
    options.afterEnd();
    // The process would end here; the next run must not meet the thread.
    if (DecodeThreadId != 0) {
        DosWaitThread(&DecodeThreadId, DCWW_WAIT);
        DecodeThreadId = 0;
        if (ImageFile != nullptr)
            std::fclose(ImageFile);
        ImageFile = nullptr;
        ReleaseSurface();
    }
    // A run closed within its first 200 ms leaves the delay thread asleep;
    // the next run must not meet it.
    if (SurfaceDelayThreadId != 0)
        DosWaitThread(&SurfaceDelayThreadId, DCWW_WAIT);
    SurfaceDelayThreadId = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        programEnded = true;
    }
    ended.notify_all();
    helper.join();
    DesktopSetBlitObserver(nullptr);
    run.endedByItself = !pressedClose;
    run.endMs = std::chrono::duration<double, std::milli>(end - start).count();
    if (pressedClose)
        run.closeMs = std::chrono::duration<double, std::milli>(end - pressed).count();
    return run;
}

inline int Publishes(const Trace& trace)
{
    int n = 0;
    for (const BlitEvent& blit : trace.blits)
        n += blit.windowThread ? 0 : 1;
    return n;
}

}  // namespace harness
