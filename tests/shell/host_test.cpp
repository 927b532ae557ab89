// The program entry and the host window, run whole in this process on a
// traced headless desktop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "tests/shell/viewer_harness.h"
#include "tests/support/gif_builder.h"

namespace {

using harness::RunProgram;
using test::GifWriter;

// Writes a single-image GIF whose pels all have index 1, the green entry of the four-colour table,
// and returns the path to hand to the program. The pel vector must hold width * height entries, so
// both sizes have to be positive.
std::string SmallFile(const std::string& name, int width, int height)
{
    return GifWriter()
        .Header(width, height, 0x81)
        .ColourTable({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF})
        .Image(0, 0, width, height, std::vector<std::uint8_t>(std::size_t(width * height), 1), 2)
        .Trailer()
        .WriteTemp(name);
}

// Ends a run once its trace shows a publish. The test is for at least one, so it still holds if
// more have come by the time it is asked.
harness::Options CloseAfterFirstPublish()
{
    harness::Options options;
    options.closeWhen = [](const harness::Trace& trace, double) { return harness::Publishes(trace) >= 1; };
    return options;
}

// RECTL holds edges with y growing upwards, while callers give the lower-left corner and a size:
// 492, 369, 40, 30 matches xRight 532 and yTop 399.
bool SameRect(const RECTL& rect, LONG x, LONG y, LONG cx, LONG cy)
{
    return rect.xLeft == x && rect.yBottom == y && rect.xRight == x + cx && rect.yTop == y + cy;
}

// No file named, an option, or help: the program ends before any
// window-system call, with the usage error's 2 or help's 0.
TEST(ProgramEntry, WithoutAFileNamedEndsBeforeAnyWindowCall)
{
    const std::vector<std::pair<std::vector<std::string>, int>> lines = {
        {{"bildora"}, 2}, {{"bildora", "--"}, 2}, {{"bildora", "-x.gif"}, 2},
        {{"bildora", "--help", "x.gif"}, 0}, {{"bildora", "--version"}, 0}};
    for (const auto& [args, status] : lines) {
        SCOPED_TRACE(args.back());
        const harness::Run run = RunProgram(args);
        EXPECT_EQ(run.status, status);
        EXPECT_TRUE(run.endedByItself);
        EXPECT_FALSE(run.trace.opened);
        EXPECT_EQ(run.trace.framesCreated, 0);
        EXPECT_EQ(HostFrameFlags, 0x4C03u);
    }
}

TEST(ProgramEntry, PathOf255CharactersIsHeldWholeAndLongerIsRefused)
{
    // Neither file exists: the point is what the program takes and opens.
    const std::string exact(255, 'p');
    harness::Options wait;
    wait.closeWhen = [](const harness::Trace&, double) { return false; };
    wait.timeoutMs = 3000;
    const harness::Run held = RunProgram({"bildora", exact}, wait);
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(std::string(FileRefusal), "No such file or directory");
    EXPECT_TRUE(held.endedByItself);
    EXPECT_TRUE(held.trace.opened);
    EXPECT_EQ(held.trace.framesCreated, 1);
    EXPECT_EQ(std::string(CommandLinePath), exact);
    EXPECT_EQ(std::string(ImagePath), exact);

    const std::string longer(256, 'p');
    const harness::Run refused = RunProgram({"bildora", longer}, wait);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.endedByItself);
    EXPECT_FALSE(refused.trace.opened);
    EXPECT_EQ(refused.trace.framesCreated, 0);
    EXPECT_EQ(CommandLinePath[0], '\0');
}

TEST(ProgramEntry, OnlyTheFirstOfSeveralArgumentsIsUsed)
{
    const std::string file = SmallFile("first.gif", 6, 4);
    const harness::Run run = RunProgram({"bildora", file, "/no/such/second.gif", "third"}, CloseAfterFirstPublish());
    EXPECT_EQ(run.status, 0);
    // The close condition ended this run, unlike the runs above that finish without being asked.
    EXPECT_FALSE(run.endedByItself);
    EXPECT_EQ(harness::Publishes(run.trace), 1);
    EXPECT_EQ(std::string(CommandLinePath), file);
}

TEST(HostWindow, StartsAt10x10ThenIsFittedAndCentredAroundTheViewer)
{
    const std::string file = SmallFile("fit.gif", 40, 30);
    harness::Options options = CloseAfterFirstPublish();
    // Filled by beforeClose and compared after the run. viewerFlags starts at 1 because 0 is
    // expected: a callback that never ran would otherwise pass that check.
    struct Live {
        ULONG hostFlags = 0, hostId = 0, viewerFlags = 1, viewerId = 0;
        std::string hostClass, viewerClass, viewerTitle;
        HWND viewerParent = NULLHANDLE;
        RECTL hostClient{}, viewerClient{}, viewerFrame{};
    } live;
    // Copies everything out while the windows still exist. The lambda captures live by reference,
    // so live has to outlast RunProgram.
    options.beforeClose = [&] {
        live.hostFlags = DesktopFrameFlags(HostFrame);
        live.hostId = DesktopWindowId(HostFrame);
        live.hostClass = DesktopWindowClass(HostClient);
        live.viewerFlags = DesktopFrameFlags(ViewerFrame);
        live.viewerId = DesktopWindowId(ViewerFrame);
        live.viewerClass = DesktopWindowClass(ViewerClient);
        live.viewerTitle = DesktopWindowTitle(ViewerFrame);
        live.viewerParent = WinQueryWindow(ViewerFrame, QW_PARENT);
        DesktopWindowRect(HostClient, live.hostClient);
        DesktopWindowRect(ViewerClient, live.viewerClient);
        DesktopWindowRect(ViewerFrame, live.viewerFrame);
    };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);

    // Shown at 10 x 10 in the lower-left corner, and so until the fitting:
    // the client area width x height, centred, the title bar above it.
    const LONG x = (1024 - 40) / 2, y = (768 - 30) / 2;
    const auto& states = run.trace.host;
    // states.size() stands for "not found"; the assertions after the loop rule it out before
    // either value is used as an index.
    std::size_t small = states.size(), fit = states.size();
    for (std::size_t i = 0; i < states.size(); i++) {
        // Only a visible state counts as the start, so a hidden 10 x 10 window recorded earlier is
        // passed over.
        if (small == states.size() && states[i].visible && SameRect(states[i].rect, 0, 0, 10, 10))
            small = i;
        if (fit == states.size() && SameRect(states[i].rect, x, y, 40, 30 + DESKTOP_TITLEBAR_HEIGHT))
            fit = i;
    }
    ASSERT_LT(small, states.size());
    ASSERT_LT(fit, states.size());
    EXPECT_LT(small, fit);
    // Any step in between, such as a window already resized but not yet centred, fails here.
    for (std::size_t i = small; i < fit; i++)
        EXPECT_TRUE(SameRect(states[i].rect, 0, 0, 10, 10)) << i;
    EXPECT_EQ(states[small].title, "Bildora");
    // The last recorded state must still be the fitted one, so a later move or resize is caught
    // too.
    EXPECT_TRUE(SameRect(states.back().rect, x, y, 40, 30 + DESKTOP_TITLEBAR_HEIGHT));
    EXPECT_TRUE(states.back().visible);
    EXPECT_EQ(states.back().title, "Bildora");

    EXPECT_EQ(live.hostFlags, 0x4C03u);
    EXPECT_EQ(live.hostId, 10u);
    EXPECT_EQ(live.hostClass, "Hauptfenster");
    EXPECT_EQ(live.viewerFlags, 0u);
    EXPECT_EQ(live.viewerId, 2000u);
    EXPECT_EQ(live.viewerClass, "GIF");
    EXPECT_EQ(live.viewerTitle, "");
    EXPECT_EQ(live.viewerParent, HostClient);
    // All three rectangles are in desktop coordinates, with lower-left corner 492, 369, even for
    // the viewer inside the host's client area. They coincide because the title bar lies outside
    // that area and the viewer's frame takes no room of its own.
    EXPECT_TRUE(SameRect(live.hostClient, (1024 - 40) / 2, (768 - 30) / 2, 40, 30));
    EXPECT_TRUE(SameRect(live.viewerClient, (1024 - 40) / 2, (768 - 30) / 2, 40, 30));
    EXPECT_TRUE(SameRect(live.viewerFrame, (1024 - 40) / 2, (768 - 30) / 2, 40, 30));
}

TEST(HostWindow, ShowsTheProgramsIcon)
{
    const std::string file = SmallFile("icon.gif", 4, 4);
    harness::Options options = CloseAfterFirstPublish();
    IconImage icon;
    bool found = false;
    options.beforeClose = [&] { found = DesktopFrameIcon(HostFrame, icon); };
    const harness::Run run = RunProgram({"bildora", file}, options);
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(found);
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    EXPECT_EQ(icon.hotX, 16);
    EXPECT_EQ(icon.hotY, 16);
    // Four bytes per pel, 4096 in all. This and the size checks are assertions because the loop
    // below indexes the vector by them.
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    // A light grey square with a one-pel white border, opaque everywhere.
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            // Rows follow one another without padding: x 5, y 2 starts at byte (2 * 32 + 5) * 4 =
            // 276. The expected picture is the same upside down, so the check does not depend on
            // row order.
            const std::uint8_t* pel = &icon.rgba[(std::size_t(y) * 32 + std::size_t(x)) * 4];
            const bool border = x == 0 || y == 0 || x == 31 || y == 31;
            const std::uint8_t level = border ? 255 : 192;
            ASSERT_EQ(pel[0], level) << x << "," << y;
            ASSERT_EQ(pel[1], level) << x << "," << y;
            ASSERT_EQ(pel[2], level) << x << "," << y;
            ASSERT_EQ(pel[3], 255) << x << "," << y;
        }
}

}  // namespace
