// The headless desktop's pictures and automation: frames with and without a
// title bar composed in z-order, child windows over their parent, hidden
// windows left out, the frame's icon, the screen size, and windows far
// larger than any screen.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/desktop.h"
#include "platform/pm.h"

namespace {

MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(PlatformUseHeadlessDesktop(320, 240)); }

    void SetUp() override
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Plain", Proc, CS_SIZEREDRAW, 0);
    }
    void TearDown() override
    {
        for (HWND f : DesktopFrames())
            WinDestroyWindow(f);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    HWND Frame(HWND parent, ULONG flags, LONG x, LONG y, LONG cx, LONG cy, HWND* client, ULONG id = 1)
    {
        const HWND f =
            WinCreateStdWindow(parent, WS_VISIBLE, &flags, "Plain", "Title", WS_VISIBLE, NULLHANDLE, id, client);
        WinSetWindowPos(f, HWND_TOP, x, y, cx, cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        return f;
    }
    // Fills the window with one colour through a window PS.
    void Fill(HWND hwnd, ULONG colour)
    {
        RECTL r{};
        WinQueryWindowRect(hwnd, &r);
        SIZEL size{r.xRight, r.yTop};
        const HPS ps = GpiCreatePS(hab, WinOpenWindowDC(hwnd), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        const LONG table[1] = {LONG(colour)};
        GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 1, table);
        GpiSetColor(ps, 0);
        for (LONG y = 0; y < r.yTop; y++)
            for (LONG x = 0; x < r.xRight; x++) {
                const POINTL p{x, y};
                GpiSetPel(ps, &p);
            }
        GpiDestroyPS(ps);
    }

    // Sets pels of the window through a window PS, at[i] to colours[i].
    void SetPels(HWND hwnd, const std::vector<POINTL>& at, const std::vector<LONG>& colours)
    {
        RECTL r{};
        WinQueryWindowRect(hwnd, &r);
        SIZEL size{r.xRight, r.yTop};
        const HPS ps = GpiCreatePS(hab, WinOpenWindowDC(hwnd), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, LONG(colours.size()), colours.data());
        for (size_t i = 0; i < at.size(); i++) {
            GpiSetColor(ps, LONG(i));
            GpiSetPel(ps, &at[i]);
        }
        GpiDestroyPS(ps);
    }

    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
};

TEST_F(DesktopTest, TheScreenComposesFramesInZOrderWithTheirChildren)
{
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 320);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 240);
    // The size is fixed while the platform is in use.
    EXPECT_FALSE(PlatformUseHeadlessDesktop(640, 480));

    HWND hostClient = NULLHANDLE, otherClient = NULLHANDLE, viewerClient = NULLHANDLE;
    const HWND host = Frame(HWND_DESKTOP, FCF_TITLEBAR | FCF_SYSMENU, 10, 20, 100, 80, &hostClient);
    Frame(hostClient, 0, 5, 5, 30, 20, &viewerClient);
    const HWND other = Frame(HWND_DESKTOP, 0, 90, 40, 50, 50, &otherClient);
    Fill(hostClient, 0x112233);
    Fill(viewerClient, 0x445566);
    Fill(otherClient, 0x778899);

    DesktopPicture screen;
    ASSERT_TRUE(DesktopCaptureScreen(screen));
    ASSERT_EQ(screen.width, 320);
    ASSERT_EQ(screen.height, 240);
    const LONG bar = DESKTOP_TITLEBAR_HEIGHT;
    // Screen y counts from the bottom; pictures count rows from the top.
    auto at = [&](LONG x, LONG y) { return screen.At(x, 239 - y); };
    struct Probe {
        LONG x, y;
        ULONG colour;
    };
    const Probe probes[] = {
        {0, 0, DESKTOP_SCREEN_BACKGROUND},
        {10, 20, 0x112233},                     // host client, lower-left
        {15, 25, 0x445566},                     // viewer inside the host client
        {44, 44, 0x445566},                     // its top-right pel
        {45, 45, 0x112233},                     // just beyond it
        {10, 20 + 80 - bar, DESKTOP_TITLEBAR_COLOUR},  // title bar, on top
        {109, 99, DESKTOP_TITLEBAR_COLOUR},
        {10, 100, DESKTOP_SCREEN_BACKGROUND},    // above the frame
        {95, 45, 0x778899},                     // the later frame is above the host
        {139, 89, 0x778899},
        {140, 89, DESKTOP_SCREEN_BACKGROUND},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(at(p.x, p.y), p.colour) << p.x << "," << p.y;

    // Activating the host brings it over the other frame.
    WinSetWindowPos(host, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER | SWP_ACTIVATE);
    ASSERT_TRUE(DesktopCaptureScreen(screen));
    EXPECT_EQ(at(95, 45), 0x112233u);
    // Hidden frames are not on the screen, but can still be pictured.
    WinSetWindowPos(other, NULLHANDLE, 0, 0, 0, 0, SWP_HIDE);
    WinSetWindowPos(host, NULLHANDLE, 0, 0, 0, 0, SWP_HIDE);
    ASSERT_TRUE(DesktopCaptureScreen(screen));
    EXPECT_EQ(at(120, 60), DESKTOP_SCREEN_BACKGROUND);
    DesktopPicture frame;
    ASSERT_TRUE(DesktopCaptureWindow(host, frame));
    ASSERT_EQ(frame.width, 100);
    ASSERT_EQ(frame.height, 80);
    EXPECT_EQ(frame.At(0, 0), DESKTOP_TITLEBAR_COLOUR);
    EXPECT_EQ(frame.At(0, bar), 0x112233u);
    EXPECT_EQ(frame.At(5, 79 - 5), 0x445566u);
}

TEST_F(DesktopTest, ANewWindowShowsTheBackgroundAndAFrameWithoutFlagsIsAllClient)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(HWND_DESKTOP, 0, 0, 0, 7, 5, &client);
    DesktopPicture p;
    ASSERT_TRUE(DesktopCaptureWindow(frame, p));
    ASSERT_EQ(p.rgb.size(), size_t(7 * 5 * 3));
    for (LONG y = 0; y < 5; y++)
        for (LONG x = 0; x < 7; x++)
            ASSERT_EQ(p.At(x, y), DESKTOP_WINDOW_BACKGROUND);
    RECTL f{}, c{};
    DesktopWindowRect(frame, f);
    DesktopWindowRect(client, c);
    EXPECT_EQ(std::make_tuple(f.xLeft, f.yBottom, f.xRight, f.yTop),
              std::make_tuple(c.xLeft, c.yBottom, c.xRight, c.yTop));
}

TEST_F(DesktopTest, TheFrameIconComesFromThePointerResourceOfItsId)
{
    HWND client = NULLHANDLE;
    const HWND withIcon = Frame(HWND_DESKTOP, FCF_TITLEBAR | FCF_ICON, 0, 0, 50, 50, &client, 10);
    const HWND withoutFlag = Frame(HWND_DESKTOP, FCF_TITLEBAR, 0, 0, 50, 50, &client, 10);
    const HWND otherId = Frame(HWND_DESKTOP, FCF_ICON, 0, 0, 50, 50, &client, 11);
    IconImage icon;
    ULONG size = 0;
    if (DosQueryResourceSize(NULLHANDLE, RT_POINTER, 10, &size) != NO_ERROR)
        GTEST_SKIP() << "this executable carries no icon resource";
    ASSERT_TRUE(DesktopFrameIcon(withIcon, icon));
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.rgba.size(), size_t(32 * 32 * 4));
    EXPECT_FALSE(DesktopFrameIcon(withoutFlag, icon));
    EXPECT_FALSE(DesktopFrameIcon(otherId, icon));
    EXPECT_FALSE(DesktopFrameIcon(client, icon));
    EXPECT_EQ(DesktopFrameFlags(withIcon), FCF_TITLEBAR | FCF_ICON);
    EXPECT_EQ(DesktopWindowId(withIcon), 10u);
}

TEST_F(DesktopTest, WindowsFarLargerThanTheScreenKeepBoundedPels)
{
    // A logical screen of 65535 x 65535 sizes the viewer's frame so.
    HWND hostClient = NULLHANDLE, viewerClient = NULLHANDLE;
    const HWND host = Frame(HWND_DESKTOP, FCF_TITLEBAR, 0, 0, 40, 40, &hostClient);
    const HWND viewer = Frame(hostClient, 0, 0, 0, 0, 0, &viewerClient);
    ASSERT_TRUE(WinSetWindowPos(viewer, HWND_TOP, 0, 0, 65535, 65535, SWP_SIZE | SWP_SHOW));
    ASSERT_TRUE(WinSetWindowPos(host, HWND_TOP, -32000, -32000, 65535, 65535 + 20, SWP_SIZE | SWP_MOVE));
    RECTL r{};
    ASSERT_TRUE(WinQueryWindowRect(viewerClient, &r));
    EXPECT_EQ(r.xRight, 65535);
    EXPECT_EQ(r.yTop, 65535);
    DesktopPicture screen;
    ASSERT_TRUE(DesktopCaptureScreen(screen));
    EXPECT_EQ(screen.width, 320);
    // Drawing into it stays inside what it keeps; the largest screen the
    // viewer shows, 8192 x 8192, is kept whole.
    SIZEL size{65535, 65535};
    const HPS ps = GpiCreatePS(hab, WinOpenWindowDC(viewerClient), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    const POINTL far{65000, 65000};
    EXPECT_EQ(GpiSetPel(ps, &far), GPI_OK);
    LONG keptCx = 0, keptCy = 0;
    DesktopSetBlitObserver([&](const DesktopBlit& b) {
        keptCx = b.width;
        keptCy = b.height;
    });
    const POINTL pts[3] = {{60000, 60000}, {65535, 65535}, {0, 0}};
    GpiBitBlt(ps, ps, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
    DesktopSetBlitObserver({});
    EXPECT_GE(keptCx, 8192);
    EXPECT_GE(keptCy, 8192);
    EXPECT_LE(std::int64_t(keptCx) * keptCy, 8256LL * 8256);
    // Negative sizes become empty windows.
    ASSERT_TRUE(WinSetWindowPos(viewer, HWND_TOP, 0, 0, -5, -5, SWP_SIZE));
    ASSERT_TRUE(WinQueryWindowRect(viewerClient, &r));
    EXPECT_EQ(r.xRight, 0);
}

// Resident memory of the process now, in bytes.
long long ResidentBytes()
{
    long long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(DesktopTest, AHugeWindowTakesNoPelsUntilSomethingIsDrawnIntoIt)
{
    // Sized as a refused 65535 x 65535 file would size the viewer, and
    // erased as the host client is: no store is taken.
    HWND hostClient = NULLHANDLE, viewerClient = NULLHANDLE;
    const HWND host = Frame(HWND_DESKTOP, FCF_TITLEBAR, 0, 0, 40, 40, &hostClient);
    const HWND viewer = Frame(hostClient, 0, 0, 0, 0, 0, &viewerClient);
    const long long before = ResidentBytes();
    ASSERT_TRUE(WinSetWindowPos(viewer, HWND_TOP, 0, 0, 65535, 65535, SWP_SIZE | SWP_SHOW));
    ASSERT_TRUE(WinSetWindowPos(host, HWND_TOP, 0, 0, 65535, 65535 + 20, SWP_SIZE));
    SIZEL size{65535, 65535};
    const HPS ps = GpiCreatePS(hab, WinOpenWindowDC(viewerClient), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    EXPECT_TRUE(GpiErase(ps));
    const HPS hostPs = GpiCreatePS(hab, WinOpenWindowDC(hostClient), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    EXPECT_TRUE(GpiErase(hostPs));
    // A blit that draws nothing is still observed, as background.
    DesktopPicture seen;
    DesktopSetBlitObserver([&](const DesktopBlit& b) {
        if (b.width <= 64)
            b.Copy(seen);
        else
            seen.width = b.width;
    });
    const POINTL pts[3] = {{0, 0}, {10, 10}, {0, 0}};
    GpiBitBlt(ps, NULLHANDLE, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
    DesktopSetBlitObserver({});
    EXPECT_GE(seen.width, 8192);
    const long long after = ResidentBytes();
    EXPECT_LT(after - before, 32LL << 20) << "resident memory grew by " << (after - before) << " bytes";
    // The first pel drawn takes the store; the rest still shows the background.
    const POINTL pel{1, 1};
    const LONG table[1] = {LONG(0x123456)};
    GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 1, table);
    GpiSetColor(ps, 0);
    EXPECT_EQ(GpiSetPel(ps, &pel), GPI_OK);
    ASSERT_TRUE(WinSetWindowPos(viewer, HWND_TOP, 0, 0, 4, 4, SWP_SIZE));
    DesktopPicture p;
    ASSERT_TRUE(DesktopCaptureWindow(viewerClient, p));
    EXPECT_EQ(p.At(1, 2), 0x123456u);
    EXPECT_EQ(p.At(0, 3), DESKTOP_WINDOW_BACKGROUND);
    EXPECT_EQ(p.At(3, 0), DESKTOP_WINDOW_BACKGROUND);
    // Erasing all of it again gives the store up and shows the background.
    EXPECT_TRUE(GpiErase(ps));
    ASSERT_TRUE(DesktopCaptureWindow(viewerClient, p));
    EXPECT_EQ(p.At(1, 2), DESKTOP_WINDOW_BACKGROUND);
    GpiDestroyPS(ps);
    GpiDestroyPS(hostPs);
}

TEST_F(DesktopTest, AWaitingLoopUsesNoProcessorTime)
{
    HWND client = NULLHANDLE;
    Frame(HWND_DESKTOP, 0, 0, 0, 5, 5, &client);
    std::thread poster([&] {
        ASSERT_TRUE(DesktopWaitIdle(60000));
        DosSleep(1000);
        WinPostMsg(client, WM_QUIT, nullptr, nullptr);
    });
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    QMSG q;
    while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &q);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    poster.join();
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    // A second of waiting: a polling loop would burn most of it, a loop
    // that sleeps next to none (a quarter tells them apart on a busy
    // machine too).
    EXPECT_LT(cpuMs, 250.0);
}

// What a backend is given to present: the rows of a frame's content that
// changed, each as the picture of the content shows it.
using platform::PresentFits;
using platform::TakeFrameChanges;

struct Presented {
    LONG cx, cy;
    std::vector<ULONG> pels;  // top row first; 1 where nothing was given
    int rows = 0;
    Presented(LONG w, LONG h) : cx(w), cy(h), pels(std::size_t(w) * std::size_t(h), 1) {}
    static void Put(void* context, LONG x, LONG y, LONG n, const ULONG* row)
    {
        auto& self = *static_cast<Presented*>(context);
        std::copy_n(row, n, self.pels.begin() + std::ptrdiff_t(y) * self.cx + x);
        self.rows++;
    }
};

TEST_F(DesktopTest, BackendsAreGivenWhatChangedAsTheWindowsShowIt)
{
    // The viewer's arrangement: a frame with a title bar, and in its client
    // a frame without one whose client fills it; a small child of the host
    // client lies partly over the viewer.
    HWND hostClient = NULLHANDLE, viewerClient = NULLHANDLE, smallClient = NULLHANDLE;
    const HWND host = Frame(HWND_DESKTOP, FCF_TITLEBAR | FCF_SYSMENU, 10, 20, 60, 40 + 20, &hostClient);
    Frame(hostClient, 0, 0, 0, 60, 40, &viewerClient);
    RECTL area{};
    Presented first(60, 40);
    ASSERT_TRUE(TakeFrameChanges(host, false, 60, 40, &Presented::Put, &first, area));
    EXPECT_FALSE(TakeFrameChanges(host, false, 60, 40, &Presented::Put, &first, area)) << "nothing changed since";

    Fill(viewerClient, 0x00112233);
    Frame(hostClient, 0, 50, 30, 20, 20, &smallClient, 2);  // partly outside the host client too
    Fill(smallClient, 0x00445566);
    Presented all(60, 40);
    ASSERT_TRUE(TakeFrameChanges(host, false, 60, 40, &Presented::Put, &all, area));
    EXPECT_EQ(area.xLeft, 0);
    EXPECT_EQ(area.yBottom, 0);
    EXPECT_EQ(area.xRight, 60);
    EXPECT_EQ(area.yTop, 40);
    DesktopPicture want;
    ASSERT_TRUE(DesktopCaptureWindow(hostClient, want));
    for (LONG y = 0; y < 40; y++)
        for (LONG x = 0; x < 60; x++)
            ASSERT_EQ(all.pels[std::size_t(y) * 60 + std::size_t(x)], want.At(x, y)) << x << "," << y;

    // One pel (lower-left origin in the window) is one pel given.
    SIZEL size{60, 40};
    const HPS ps = GpiCreatePS(hab, WinOpenWindowDC(viewerClient), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    const LONG table[1] = {LONG(0x00ABCDEF)};
    GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 1, table);
    GpiSetColor(ps, 0);
    const POINTL pel{5, 7};
    GpiSetPel(ps, &pel);
    GpiDestroyPS(ps);
    Presented one(60, 40);
    ASSERT_TRUE(TakeFrameChanges(host, false, 60, 40, &Presented::Put, &one, area));
    EXPECT_EQ(area.xLeft, 5);
    EXPECT_EQ(area.xRight, 6);
    EXPECT_EQ(area.yBottom, 40 - 1 - 7);
    EXPECT_EQ(area.yTop, 40 - 7);
    EXPECT_EQ(one.rows, 1);
    EXPECT_EQ(one.pels[std::size_t(40 - 1 - 7) * 60 + 5], 0x00ABCDEFu);

    // Pels on a few rows of the viewer's client, over a child that fills a
    // corner of the host client's: each row lands where it shows.
    const std::vector<LONG> colours = {LONG(0x00010203), LONG(0x00040506), LONG(0x00070809)};
    const std::vector<POINTL> at = {{8, 9}, {12, 13}, {20, 16}};
    SetPels(viewerClient, at, colours);
    // A backend that cannot take so much is told the size first, and the
    // change waits for it, neither given nor lost.
    Presented refused(60, 40);
    static LONG askedCx, askedCy;
    const PresentFits no = [](void*, LONG cx, LONG cy) { return askedCx = cx, askedCy = cy, false; };
    EXPECT_FALSE(TakeFrameChanges(host, false, 60, 40, &Presented::Put, &refused, area, nullptr, nullptr, no));
    EXPECT_EQ(refused.rows, 0);
    EXPECT_EQ(askedCx, 13);
    EXPECT_EQ(askedCy, 8);
    EXPECT_EQ(area.xRight - area.xLeft, 13);
    EXPECT_EQ(area.yTop - area.yBottom, 8);
    Presented rows(60, 40);
    const PresentFits yes = [](void*, LONG, LONG) { return true; };
    ASSERT_TRUE(TakeFrameChanges(host, false, 60, 40, &Presented::Put, &rows, area, nullptr, nullptr, yes));
    EXPECT_EQ(area.xLeft, 8);
    EXPECT_EQ(area.xRight, 21);
    EXPECT_EQ(area.yBottom, 40 - 1 - 16);
    EXPECT_EQ(area.yTop, 40 - 9);
    ASSERT_TRUE(DesktopCaptureWindow(hostClient, want));
    for (LONG y = area.yBottom; y < area.yTop; y++)
        for (LONG x = area.xLeft; x < area.xRight; x++)
            ASSERT_EQ(rows.pels[std::size_t(y) * 60 + std::size_t(x)], want.At(x, y)) << x << "," << y;
    for (LONG i = 0; i < 3; i++)
        EXPECT_EQ(rows.pels[std::size_t(40 - 1 - at[i].y) * 60 + std::size_t(at[i].x)], ULONG(colours[i])) << i;

    // All of it, cut to a smaller native window.
    Presented cut(60, 40);
    ASSERT_TRUE(TakeFrameChanges(host, true, 30, 20, &Presented::Put, &cut, area));
    EXPECT_EQ(area.xRight, 30);
    EXPECT_EQ(area.yTop, 20);
    EXPECT_EQ(cut.rows, 20);
    EXPECT_EQ(cut.pels[std::size_t(40 - 1 - 7) * 60 + 5], 1u) << "a row beyond the cut was given";
    EXPECT_FALSE(TakeFrameChanges(hostClient, true, 60, 40, &Presented::Put, &cut, area)) << "not a top-level frame";
}

// The backend's shared memory, faked: blocks handed out and back.
struct SharedFake {
    static inline std::map<const void*, std::size_t> out;  // live blocks
    static inline int taken = 0, given = 0;
    static void* Take(std::size_t bytes)
    {
        void* p = ::operator new(bytes);
        out[p] = bytes;
        taken++;
        return p;
    }
    static void Give(void* p, std::size_t bytes)
    {
        EXPECT_EQ(out.count(p), 1u);
        EXPECT_EQ(out[p], bytes);
        out.erase(p);
        given++;
        ::operator delete(p);
    }
    static bool Holds(const void* p, std::size_t bytes)
    {
        for (const auto& [block, size] : out)
            if (p >= block && static_cast<const char*>(p) + bytes <= static_cast<const char*>(block) + size)
                return true;
        return false;
    }
};

struct Straight {
    std::vector<const ULONG*> rows;
    std::vector<LONG> ys;
    std::vector<ULONG> pels;  // top row first, as given
    LONG cx = 0;
    int ends = 0;
    bool rowAfterEnd = false;
    static void Put(void* context, LONG x, LONG y, LONG n, const ULONG* row)
    {
        auto& self = *static_cast<Straight*>(context);
        self.rowAfterEnd = self.rowAfterEnd || self.ends > 0;
        EXPECT_EQ(x, 0);
        self.rows.push_back(row);
        self.ys.push_back(y);
        self.cx = n;
        self.pels.insert(self.pels.end(), row, row + n);
    }
    static void End(void* context) { static_cast<Straight*>(context)->ends++; }
};

TEST_F(DesktopTest, LargeStoresComeFromTheBackendsMemoryAndArePresentedStraightFromIt)
{
    SharedFake::taken = SharedFake::given = 0;
    platform::SetStoreMemory(&SharedFake::Take, &SharedFake::Give);
    HWND hostClient = NULLHANDLE, viewerClient = NULLHANDLE, smallClient = NULLHANDLE;
    const HWND host = Frame(HWND_DESKTOP, FCF_TITLEBAR | FCF_SYSMENU, 10, 20, 160, 128 + 20, &hostClient);
    const HWND viewer = Frame(hostClient, 0, 0, 0, 160, 128, &viewerClient);
    Fill(viewerClient, 0x00112233);  // 80 KiB of pels
    ASSERT_EQ(SharedFake::out.size(), 1u);
    Frame(HWND_DESKTOP, 0, 300, 300, 16, 16, &smallClient, 2);
    Fill(smallClient, 0x00445566);  // 1 KiB: the heap's
    EXPECT_EQ(SharedFake::out.size(), 1u);

    // A pel on a few rows, so that rows out of order would show.
    const std::vector<LONG> colours = {LONG(0x00010203), LONG(0x00040506), LONG(0x00070809)};
    const std::vector<POINTL> at = {{0, 0}, {80, 64}, {159, 127}};
    SetPels(viewerClient, at, colours);

    Straight all;
    RECTL area{};
    ASSERT_TRUE(TakeFrameChanges(host, true, 160, 128, &Straight::Put, &all, area, &Straight::End));
    ASSERT_EQ(all.rows.size(), 128u);
    EXPECT_EQ(all.ends, 1);
    EXPECT_FALSE(all.rowAfterEnd);
    for (size_t k = 0; k < all.rows.size(); k++) {
        EXPECT_EQ(all.ys[k], LONG(k));
        EXPECT_TRUE(SharedFake::Holds(all.rows[k], 160 * sizeof(ULONG))) << "row " << k << " was copied";
        if (k > 0) {
            EXPECT_EQ(all.rows[k] - all.rows[k - 1], 160) << "rows follow each other, top first";
        }
    }
    DesktopPicture want;
    ASSERT_TRUE(DesktopCaptureWindow(hostClient, want));
    for (LONG y = 0; y < 128; y++)
        for (LONG x = 0; x < 160; x++)
            ASSERT_EQ(all.pels[size_t(y) * 160 + size_t(x)], want.At(x, y)) << x << "," << y;
    for (LONG i = 0; i < 3; i++)
        EXPECT_EQ(want.At(at[i].x, 127 - at[i].y), ULONG(colours[i])) << i;

    // Resized, the store is taken anew and the old one given back, the
    // pels that stay kept in place from the lower-left corner.
    WinSetWindowPos(viewer, HWND_TOP, 0, 0, 150, 120, SWP_SIZE);
    EXPECT_EQ(SharedFake::out.size(), 1u);
    EXPECT_EQ(SharedFake::given, 1);
    ASSERT_TRUE(DesktopCaptureWindow(viewerClient, want));
    EXPECT_EQ(want.At(0, 119), ULONG(colours[0]));
    EXPECT_EQ(want.At(80, 119 - 64), ULONG(colours[1]));
    EXPECT_EQ(want.At(149, 0), 0x00112233u);

    // Erased whole, it needs no store; destroyed, none is left.
    SIZEL size{150, 120};
    const HPS erase = GpiCreatePS(hab, WinOpenWindowDC(viewerClient), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    GpiErase(erase);
    GpiDestroyPS(erase);
    EXPECT_TRUE(SharedFake::out.empty());
    Fill(viewerClient, 0x00778899);
    EXPECT_EQ(SharedFake::out.size(), 1u);
    WinDestroyWindow(host);
    EXPECT_TRUE(SharedFake::out.empty());
    EXPECT_EQ(SharedFake::taken, SharedFake::given);
    platform::SetStoreMemory(nullptr, nullptr);
}

}  // namespace
