// The viewer window: the delayed memory surface, refused screens, repaints
// and the teardown that never races the decoding thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "platform/desktop.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/stalling_pipe.h"
#include "tests/shell/viewer_harness.h"
#include "tests/support/deadlines.h"
#include "tests/support/gif_builder.h"

namespace {

using harness::RunProgram;
using test::GifWriter;

std::string TwoImagesWithPause(const std::string& name, int delay)
{
    return fixtures::RedThenBlue(name, -1, delay);
}

// The decoding thread is always busy with it, and never done: an endless
// animation of large images.
const std::string& BusyFile()
{
    static const std::string path = fixtures::NoisyImages("busy.gif", 3, 1);
    return path;
}

void ExpectTornDown()
{
    EXPECT_EQ(ImageFile, nullptr);
    EXPECT_EQ(DisplaySurface.windowPs, NULLHANDLE);
    EXPECT_EQ(DisplaySurface.memoryPs, NULLHANDLE);
}

// The host frame took another size after its 10 x 10 start.
bool Fitted(const harness::Trace& trace)
{
    bool small = false;
    for (const harness::FrameState& state : trace.host) {
        const bool tenByTen = state.rect.xRight - state.rect.xLeft == 10 && state.rect.yTop - state.rect.yBottom == 10;
        if (small && !tenByTen)
            return true;
        small = small || tenByTen;
    }
    return false;
}

// Runs the viewer on file and closes it after its first publish, with the
// window's picture as it was then in shown.
harness::Run RunToFirstPublish(const std::string& file, DesktopPicture& shown)
{
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 1; };
    options.beforeClose = [&] { DesktopCaptureWindow(ViewerClient, shown); };
    return RunProgram({"bildora", file}, options);
}

TEST(ViewerWindow, BuildsTheMemorySurfaceNoSoonerThan200msAfterItStarts)
{
    const std::string file = TwoImagesWithPause("delay.gif", 0);
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 2; };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    // The host is fitted in the viewer's start-up, right after the header is read.
    double fittedMs = -1;
    for (const harness::FrameState& state : run.trace.host)
        if (fittedMs < 0 && state.rect.xRight - state.rect.xLeft == 8)
            fittedMs = state.ms;
    ASSERT_GE(fittedMs, 0);
    double firstPublish = -1;
    for (const harness::BlitEvent& blit : run.trace.blits) {
        if (blit.windowThread) {
            // A repaint before the surface exists draws nothing.
            if (firstPublish < 0) {
                EXPECT_FALSE(blit.changed) << blit.ms;
            }
        } else if (firstPublish < 0) {
            firstPublish = blit.ms;
        }
    }
    ASSERT_GE(firstPublish, 0);
    EXPECT_GE(firstPublish - fittedMs, 199.5);
}

TEST(ViewerWindow, ScreensThatCannotBeShownEndLikeARefusedHeader)
{
    struct Case {
        const char* name;
        test::Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"not-gif", test::Bytes{'G', 'I', 'F', '9', '0', 'a', 1, 0, 1, 0, 0, 0, 0}},
        {"width-0", GifWriter().Header(0, 5).Trailer().bytes()},
        {"height-0", GifWriter().Header(5, 0).Trailer().bytes()},
        {"65535-wide", GifWriter().Header(65535, 1).Trailer().bytes()},
        {"65535-high", GifWriter().Header(1, 65535).Trailer().bytes()},
        {"32768-wide", GifWriter().Header(32768, 2).Trailer().bytes()},
        {"32768-high", GifWriter().Header(2, 32768).Trailer().bytes()},
        {"8193x8192", GifWriter().Header(8193, 8192).Trailer().bytes()},
        {"8192x8193", GifWriter().Header(8192, 8193).Trailer().bytes()},
        {"32767x2049", GifWriter().Header(32767, 2049).Trailer().bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = test::TempDir() + "/" + c.name + ".gif";
        ASSERT_TRUE(test::WriteFile(file, c.bytes));
        harness::Options options;
        options.closeWhen = [](const harness::Trace&, double) { return false; };
        options.timeoutMs = 3000;
        const harness::Run run = RunProgram({"bildora", file}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(std::string(FileRefusal), "");
        EXPECT_TRUE(run.endedByItself);
        EXPECT_TRUE(run.trace.blits.empty());
        EXPECT_FALSE(Fitted(run.trace));
        // Nothing of the surface was made.
        EXPECT_EQ(DisplaySurface.windowDc, NULLHANDLE);
        EXPECT_EQ(ImageFile, nullptr);
    }
}

// Screens are limited by their area and by what a native window can be, not
// by a side of 8192: long narrow ones are shown, in their true colours (the
// colour probe works on rows of any width they can have).
TEST(ViewerWindow, ScreensUpTo8192x8192PelsWithSidesUpTo32767AreShown)
{
    for (const auto& [width, height] : {std::pair{8192, 1}, std::pair{9000, 50}, std::pair{32767, 2},
                                        std::pair{2, 32767}, std::pair{32767, 2048}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // White over black, one image line across the bottom row.
        const std::string file = GifWriter()
                                     .Header(width, height, 0x80)
                                     .ColourTable({0x000000, 0xFFFFFF})
                                     .Image(0, height - 1, width, 1, std::vector<std::uint8_t>(size_t(width), 1), 2)
                                     .Trailer()
                                     .WriteTemp("long.gif");
        DesktopPicture shown;
        const harness::Run run = RunToFirstPublish(file, shown);
        EXPECT_FALSE(run.endedByItself);
        EXPECT_EQ(harness::Publishes(run.trace), 1);
        ASSERT_EQ(shown.width, width);
        ASSERT_EQ(shown.height, height);
        EXPECT_EQ(shown.At(0, height - 1), 0xFFFFFFu);
        EXPECT_EQ(shown.At(width - 1, height - 1), 0xFFFFFFu);
    }
}

// An image whose data ends before its code size byte: its publish shows the
// picture buffer as it stood, all pel 0, which the probe gave the first
// colour. A screen too large for the static buffer starts the same way: the
// window's capture, taken in the picture's storage, is cleared after it.
TEST(ViewerWindow, APublishBeforeAnyPelIsDrawnShowsTheClearPictureOnEveryScreen)
{
    for (const auto& [width, height] : {std::pair{8, 8}, std::pair{1024, 769}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::string file = GifWriter()
                                     .Header(width, height, 0x81)
                                     .ColourTable(test::FOUR_COLOURS)
                                     .Raw({0x2C, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00})
                                     .WriteTemp("clear.gif");
        DesktopPicture shown;
        const harness::Run run = RunToFirstPublish(file, shown);
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(harness::Publishes(run.trace), 1);
        EXPECT_TRUE(run.trace.blits.back().changed);
        ASSERT_EQ(shown.width, width);
        ASSERT_EQ(shown.height, height);
        LONG red = 0;
        for (LONG v = 0; v < height; v++)
            for (LONG u = 0; u < width; u++)
                red += shown.At(u, v) == test::RED ? 1 : 0;
        EXPECT_EQ(red, width * height);
    }
}

TEST(ViewerWindow, CloseDuringALongPauseStopsTheDecodingThreadFirst)
{
    const std::string file = TwoImagesWithPause("pause.gif", test::kLongPauseCs);
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 1; };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.endedByItself);
    EXPECT_EQ(harness::Publishes(run.trace), 1);
    EXPECT_LT(run.closeMs, test::kEndDeadlineMs);
    ExpectTornDown();
}

TEST(ViewerWindow, CloseAtAnyMomentOfTheStartOrTheDecodingEndsPromptly)
{
    // Before the surface, around its building, inside the first and later images.
    for (const double at : {0.0, 5.0, 150.0, 199.0, 201.0, 205.0, 215.0, 240.0, 300.0}) {
        SCOPED_TRACE(at);
        harness::Options options;
        options.closeWhen = [at](const harness::Trace&, double ms) { return ms >= at; };
        const harness::Run run = RunProgram({"bildora", BusyFile()}, options);
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(run.endedByItself);
        EXPECT_LT(run.closeMs, test::kEndDeadlineMs);
        ExpectTornDown();
    }
}

TEST(ViewerWindow, CloseOfTheViewerItselfEndsTheProgram)
{
    const std::string file = TwoImagesWithPause("viewer-close.gif", test::kLongPauseCs);
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 1; };
    options.close = [](HWND) { WinPostMsg(ViewerClient, WM_CLOSE, MPFROMLONG(0), MPFROMLONG(0)); };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.closeMs, test::kEndDeadlineMs);
    ExpectTornDown();
}

// Whether a thread of this process other than the main one (which runs the
// program's window thread) is in a read of the pipe with nothing left to
// read: every byte written and taken, so that the read waits for good.
bool WaitsInARead(const stall::Pipe& pipe)
{
    if (!pipe.AllWritten())
        return false;
    std::error_code error;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(link.path(), linkError).string() != pipe.path())
            continue;
        const int fd = std::atoi(link.path().filename().c_str());
        if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY)
            continue;  // the writer's end
        int waiting = -1;
        if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting != 0)
            continue;
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "%d 0x%x ", int(SYS_read), fd);
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            if (task.path().filename() == std::to_string(getpid()))
                continue;
            std::ifstream in(task.path() / "syscall");
            std::string line;
            if (std::getline(in, line) && line.rfind(wanted, 0) == 0)
                return true;
        }
    }
    return false;
}

// A read that does not return holds neither close: the program ends without
// the decoding thread, which keeps the open file and the memory surface (it
// may still use them), and the teardown never meets it when the read does
// return (the writer released right after the end).
TEST(ViewerWindow, CloseDuringAStalledReadEndsWithoutWaitingForIt)
{
    const std::vector<std::pair<const char*, std::function<void(HWND)>>> closes = {
        {"host", [](HWND host) { DesktopPressClose(host); }},
        {"viewer", [](HWND) { WinPostMsg(ViewerClient, WM_CLOSE, MPFROMLONG(0), MPFROMLONG(0)); }},
    };
    for (const stall::Case& c : stall::Cases()) {
        for (const auto& [how, close] : closes) {
            SCOPED_TRACE(std::string(c.name) + ", close of the " + how);
            stall::Pipe pipe(test::TempDir() + "/stalled.gif", c.bytes);
            ASSERT_TRUE(pipe.made());
            harness::Options options;
            options.closeWhen = [&](const harness::Trace&, double) { return WaitsInARead(pipe); };
            options.close = close;
            options.afterEnd = [&] {
                EXPECT_TRUE(pipe.AllWritten());
                pipe.Release();
            };
            const harness::Run run = RunProgram({"bildora", pipe.path()}, options);
            EXPECT_EQ(run.status, 0);
            EXPECT_FALSE(run.endedByItself);
            EXPECT_LT(run.closeMs, test::kEndDeadlineMs);
            EXPECT_TRUE(run.decodingLeftRunning);
            EXPECT_TRUE(run.fileOpenAtEnd);
            EXPECT_TRUE(run.memorySurfaceAtEnd);
            std::printf("%s, close of the %s: ended %.1f ms after the close\n", c.name, how, run.closeMs);
        }
    }
}

TEST(ViewerWindow, SurfaceMessageBehindTheViewersCloseStartsNoDecoding)
{
    const std::string file = TwoImagesWithPause("late-surface.gif", 0);
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return Fitted(trace); };
    // The surface message is queued before the WM_QUIT that the close posts.
    options.close = [](HWND) {
        WinPostMsg(ViewerClient, WM_CLOSE, MPFROMLONG(0), MPFROMLONG(0));
        WinPostMsg(ViewerClient, UM_CREATE_SURFACE, MPFROMLONG(0), MPFROMLONG(0));
    };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(harness::Publishes(run.trace), 0);
    ExpectTornDown();
}

TEST(ViewerWindow, RepaintShowsThePublishedPicture)
{
    const std::string file = TwoImagesWithPause("repaint.gif", 0);
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 2; };
    DesktopPicture after;
    options.beforeClose = [&] {
        WinInvalidateRect(ViewerClient, nullptr, FALSE);
        // Idle once the decoding thread has ended and the repaint is made.
        EXPECT_TRUE(DesktopWaitIdle(30000));
        DesktopCaptureWindow(ViewerClient, after);
    };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.trace.blits.empty());
    // The repaint blits the same picture again: nothing changes.
    EXPECT_TRUE(run.trace.blits.back().windowThread);
    EXPECT_FALSE(run.trace.blits.back().changed);
    ASSERT_EQ(after.width, 8);
    EXPECT_EQ(after.At(7, 0), 0x0000FFu);
}

// Repaints meet a stream of images without pauses: the window thread's blit
// and the decoding thread's start of each image share the surface's points
// (the thread checker build catches an unlocked write there).
TEST(ViewerWindow, RepaintsDuringAStreamOfImagesWithoutPauses)
{
    GifWriter gif;
    gif.Header(16, 8, 0x81).ColourTable({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00});
    for (int i = 0; i < 300; i++)
        gif.Image(i % 12, i % 5, 4, 3, std::vector<std::uint8_t>(12, std::uint8_t(i % 4)), 2);
    const std::string file = gif.Trailer().WriteTemp("stream.gif");
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 1; };
    DesktopPicture last;
    options.beforeClose = [&] {
        for (int i = 0; i < 3000; i++) {
            WinInvalidateRect(ViewerClient, nullptr, FALSE);
            DosSleep(0);
        }
        // Once the stream has ended, a repaint shows its last picture.
        EXPECT_TRUE(DesktopWaitIdle(30000));
        WinInvalidateRect(ViewerClient, nullptr, FALSE);
        EXPECT_TRUE(DesktopWaitIdle(30000));
        DesktopCaptureWindow(ViewerClient, last);
    };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    std::vector<ULONG> want(16 * 8, DESKTOP_WINDOW_BACKGROUND);
    const ULONG colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    for (int i = 0; i < 300; i++)
        for (int y = i % 5; y < i % 5 + 3; y++)
            for (int x = i % 12; x < i % 12 + 4; x++)
                want[size_t(y * 16 + x)] = colours[i % 4];
    ASSERT_EQ(last.width, 16);
    ASSERT_EQ(last.height, 8);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(last.At(x, y), want[size_t(y * 16 + x)]) << x << "," << y;
}

}  // namespace
