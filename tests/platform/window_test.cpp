// The window manager on the headless desktop: creation order, frame-to-client
// forwarding, the loop's end, cross-thread posting, paint synthesis, geometry,
// destroy order, bad handles, the close request and idle detection. Message
// sequences are checked against tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/pm.h"

namespace {

constexpr ULONG UM_PING = WM_USER + 1;
constexpr ULONG UM_FRAME = WM_USER + 9;
constexpr ULONG MARK = 0xFFFF0000u;  // a marker the test puts in the log itself

struct Entry {
    HWND hwnd;
    ULONG msg;
    bool operator==(const Entry& o) const { return hwnd == o.hwnd && msg == o.msg; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << "{" << e.hwnd << ", 0x" << std::hex << e.msg << std::dec << "}";
}

std::mutex LogLock;
std::vector<Entry> Log;
// Set by tests that want WM_CREATE to post a message to the new window.
bool PostOnCreate = false;
// Windows whose WM_DESTROY checks that their children still exist.
std::vector<std::pair<HWND, bool>> ChildAliveAtDestroy;

void Note(HWND hwnd, ULONG msg)
{
    std::lock_guard<std::mutex> g(LogLock);
    Log.push_back({hwnd, msg});
}

std::vector<Entry> TakeLog()
{
    std::lock_guard<std::mutex> g(LogLock);
    std::vector<Entry> out;
    out.swap(Log);
    return out;
}

MRESULT LoggingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    Note(hwnd, msg);
    switch (msg) {
    case WM_CREATE:
        if (PostOnCreate)
            WinPostMsg(hwnd, UM_PING, nullptr, nullptr);
        return nullptr;
    case WM_PAINT: {
        const HPS ps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
        GpiErase(ps);
        WinEndPaint(ps);
        return nullptr;
    }
    case WM_DESTROY: {
        const HWND child = WinQueryWindow(hwnd, QW_TOP);
        if (child != NULLHANDLE)
            ChildAliveAtDestroy.push_back({hwnd, WinIsWindow(NULLHANDLE, child) != FALSE});
        return nullptr;
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// A client that never validates: WM_PAINT is left to default processing.
MRESULT LazyProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    Note(hwnd, msg);
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PlatformUseHeadlessDesktop(800, 600); }

    void SetUp() override
    {
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hmq, NULLHANDLE);
        ASSERT_TRUE(WinRegisterClass(hab, "Logging", LoggingProc, CS_SIZEREDRAW, 0));
        ASSERT_TRUE(WinRegisterClass(hab, "Lazy", LazyProc, CS_SIZEREDRAW, 0));
        TakeLog();
        PostOnCreate = false;
        ChildAliveAtDestroy.clear();
    }
    void TearDown() override
    {
        for (HWND f : DesktopFrames())
            WinDestroyWindow(f);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    HWND Frame(ULONG flags, HWND* client, HWND parent = HWND_DESKTOP, const char* cls = "Logging",
               const char* title = "T")
    {
        return WinCreateStdWindow(parent, WS_VISIBLE, &flags, cls, title, WS_VISIBLE, NULLHANDLE, 7, client);
    }

    // Dispatches until the loop waits with nothing to deliver; then a helper
    // posts a marker to target (a window of this thread) that ends the pump.
    std::vector<Entry> Pump(HWND target)
    {
        std::thread ender([target] {
            EXPECT_TRUE(DesktopWaitIdle(60000));
            WinPostMsg(target, MARK, nullptr, nullptr);
        });
        QMSG q;
        while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
            if (q.msg == MARK)
                break;
            WinDispatchMsg(hab, &q);
        }
        ender.join();
        return TakeLog();
    }

    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
};

TEST_F(WindowTest, CreateSendsWmCreateBeforeReturningAndThePostedMessageComesAfter)
{
    PostOnCreate = true;
    HWND client = NULLHANDLE;
    const HWND frame = Frame(FCF_TITLEBAR, &client);
    Note(NULLHANDLE, MARK);  // WinCreateStdWindow has returned
    ASSERT_NE(frame, NULLHANDLE);
    ASSERT_NE(client, NULLHANDLE);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 100, 80, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    std::vector<Entry> log = TakeLog();
    const std::vector<Entry> created{{client, WM_CREATE}, {NULLHANDLE, MARK}, {client, WM_SIZE}};
    EXPECT_EQ(log, created);
    // The posted message comes first; paint only once the queue is empty.
    const std::vector<Entry> loop{{client, UM_PING}, {client, WM_PAINT}};
    EXPECT_EQ(Pump(client), loop);
    EXPECT_EQ(WinQueryWindow(client, QW_PARENT), frame);
    EXPECT_EQ(WinQueryWindow(frame, QW_PARENT), HWND_DESKTOP);
}

TEST_F(WindowTest, CreationFailsForUnknownClassesAndThreadsWithoutQueue)
{
    HWND client = 123;
    EXPECT_EQ(Frame(0, &client, HWND_DESKTOP, "NoSuchClass"), NULLHANDLE);
    HWND fromThread = 1;
    std::thread([&] { fromThread = Frame(0, &client); }).join();
    EXPECT_EQ(fromThread, NULLHANDLE);
    // Registering a class again is harmless.
    EXPECT_TRUE(WinRegisterClass(hab, "Logging", LoggingProc, CS_SIZEREDRAW, 0));
}

TEST_F(WindowTest, FrameForwardsCloseAndProgramMessagesToItsClient)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(FCF_TITLEBAR | FCF_SYSMENU, &client);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 50, 50, SWP_SIZE | SWP_SHOW);
    Pump(client);
    struct Case {
        ULONG msg;
        std::vector<Entry> seen;
    };
    const std::vector<Case> cases{
        {UM_FRAME, {{client, UM_FRAME}}},
        {WM_USER, {{client, WM_USER}}},
        {0xBFFF, {{client, 0xBFFF}}},
        {WM_COMMAND, {}},  // below WM_USER: the frame keeps it
        {WM_TIMER, {}},
    };
    for (const Case& c : cases) {
        WinPostMsg(frame, c.msg, nullptr, nullptr);
        EXPECT_EQ(Pump(client), c.seen) << std::hex << c.msg;
    }
    // WM_CLOSE reaches the client; its default processing ends the loop.
    WinPostMsg(frame, WM_CLOSE, nullptr, nullptr);
    QMSG q;
    ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
    WinDispatchMsg(hab, &q);
    EXPECT_FALSE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
    EXPECT_EQ(q.msg, WM_QUIT);
    const std::vector<Entry> closing{{client, WM_CLOSE}};
    EXPECT_EQ(TakeLog(), closing);
}

TEST_F(WindowTest, CloseInTheSystemMenuEndsAsWmCloseToTheClient)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(FCF_TITLEBAR | FCF_SYSMENU, &client);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 50, 50, SWP_SIZE | SWP_SHOW);
    Pump(client);
    std::thread user([&] { EXPECT_TRUE(DesktopPressClose(frame)); });
    user.join();
    QMSG q;
    int dispatched = 0;
    while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
        WinDispatchMsg(hab, &q);
        ASSERT_LT(++dispatched, 10);
    }
    const std::vector<Entry> closing{{client, WM_CLOSE}};
    EXPECT_EQ(TakeLog(), closing);
    // No system menu, no Close; and no frame at all.
    HWND plainClient = NULLHANDLE;
    const HWND plain = Frame(0, &plainClient);
    EXPECT_FALSE(DesktopPressClose(plain));
    EXPECT_FALSE(DesktopPressClose(plainClient));
    EXPECT_FALSE(DesktopPressClose(0xDEAD));
}

TEST_F(WindowTest, PostsFromOtherThreadsWakeTheWaitingLoop)
{
    HWND client = NULLHANDLE;
    Frame(0, &client);
    Pump(client);
    // A plain thread without a queue, and a platform thread, each posting
    // while the loop waits with nothing to deliver: the desktop is idle
    // then until a platform thread starts.
    static HWND target;
    target = client;
    TID tid = 0;
    std::thread plain([&] {
        EXPECT_TRUE(DesktopWaitIdle(30000));
        EXPECT_TRUE(WinPostMsg(client, UM_PING, MPFROMLONG(1), nullptr));
        // Idle again once the loop has taken it and waits once more.
        EXPECT_TRUE(DesktopWaitIdle(30000));
        EXPECT_EQ(DosCreateThread(
                      &tid, [](void*) { WinPostMsg(target, UM_PING, MPFROMLONG(2), nullptr); }, nullptr, 0, 4096),
                  NO_ERROR);
    });
    std::vector<LONG> got;
    QMSG q;
    while (got.size() < 2 && WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
        EXPECT_EQ(q.hwnd, client);
        if (q.msg == UM_PING)
            got.push_back(LONGFROMMP(q.mp1));
    }
    plain.join();
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(got, (std::vector<LONG>{1, 2}));
}

TEST_F(WindowTest, PaintIsMadeWhenTheQueueIsEmptyAndValidatedByEndPaint)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(0, &client);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 40, 30, SWP_SIZE | SWP_SHOW);
    TakeLog();
    // Posted messages first, one WM_PAINT after them, none once validated.
    WinPostMsg(client, UM_PING, nullptr, nullptr);
    WinPostMsg(client, UM_PING, nullptr, nullptr);
    const std::vector<Entry> first{{client, UM_PING}, {client, UM_PING}, {client, WM_PAINT}};
    EXPECT_EQ(Pump(client), first);
    EXPECT_EQ(Pump(client), std::vector<Entry>{});

    // Two invalidations give one paint of their bounding rectangle.
    const RECTL a{1, 2, 5, 6}, b{10, 3, 12, 20};
    WinInvalidateRect(client, &a, FALSE);
    WinInvalidateRect(client, &b, FALSE);
    QMSG q;
    ASSERT_TRUE(WinGetMsg(hab, &q, NULLHANDLE, 0, 0));
    ASSERT_EQ(q.msg, WM_PAINT);
    RECTL update{};
    const HPS ps = WinBeginPaint(client, NULLHANDLE, &update);
    EXPECT_EQ(update.xLeft, 1);
    EXPECT_EQ(update.yBottom, 2);
    EXPECT_EQ(update.xRight, 12);
    EXPECT_EQ(update.yTop, 20);
    // An invalidation while painting is not lost by WinEndPaint.
    WinInvalidateRect(client, nullptr, FALSE);
    WinEndPaint(ps);
    const std::vector<Entry> again{{client, WM_PAINT}};
    EXPECT_EQ(Pump(client), again);

    // Hidden windows wait for paint until they are shown.
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_HIDE);
    WinInvalidateRect(client, nullptr, FALSE);
    EXPECT_EQ(Pump(client), std::vector<Entry>{});
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_SHOW);
    EXPECT_EQ(Pump(client), again);
}

TEST_F(WindowTest, DefaultProcessingValidatesUnpaintedWindows)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(0, &client, HWND_DESKTOP, "Lazy");
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 10, 10, SWP_SIZE | SWP_SHOW);
    TakeLog();
    const std::vector<Entry> once{{client, WM_PAINT}};
    EXPECT_EQ(Pump(client), once);
    EXPECT_EQ(Pump(client), std::vector<Entry>{});
}

TEST_F(WindowTest, GeometryWithAndWithoutTitleBar)
{
    const LONG bar = WinQuerySysValue(HWND_DESKTOP, SV_CYTITLEBAR);
    EXPECT_EQ(bar, DESKTOP_TITLEBAR_HEIGHT);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), 800);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), 600);

    struct Case {
        ULONG flags;
        LONG cx, cy;
        LONG clientCy;
    };
    for (const Case& c : {Case{FCF_TITLEBAR, 120, 90, 90 - bar}, Case{0, 120, 90, 90},
                          Case{FCF_TITLEBAR | FCF_SYSMENU, 10, 10, 0}, Case{FCF_TITLEBAR, 0, 0, 0}}) {
        SCOPED_TRACE(c.flags);
        HWND client = NULLHANDLE;
        const HWND frame = Frame(c.flags, &client);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, -5, 7, c.cx, c.cy, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        RECTL r{};
        ASSERT_TRUE(WinQueryWindowRect(client, &r));
        EXPECT_EQ(r.xRight, c.cx);
        EXPECT_EQ(r.yTop, c.clientCy);
        ASSERT_TRUE(DesktopWindowRect(client, r));
        // The client sits at the bottom of the frame, the title bar above it.
        EXPECT_EQ(r.xLeft, -5);
        EXPECT_EQ(r.yBottom, 7);
        EXPECT_EQ(r.yTop, 7 + c.clientCy);
        WinDestroyWindow(frame);
    }

    // A frame without flags inside a client, as the viewer's: positions add.
    HWND hostClient = NULLHANDLE, childClient = NULLHANDLE;
    const HWND host = Frame(FCF_TITLEBAR, &hostClient);
    WinSetWindowPos(host, HWND_TOP, 100, 50, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    const HWND child = Frame(0, &childClient, hostClient, "Logging", "");
    ASSERT_NE(child, NULLHANDLE);
    WinSetWindowPos(child, HWND_TOP, 10, 20, 30, 40, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    EXPECT_EQ(WinQueryWindow(child, QW_PARENT), hostClient);
    EXPECT_EQ(WinQueryWindow(hostClient, QW_PARENT), host);
    RECTL r{};
    ASSERT_TRUE(DesktopWindowRect(childClient, r));
    EXPECT_EQ(r.xLeft, 110);
    EXPECT_EQ(r.yBottom, 70);
    EXPECT_EQ(r.xRight, 140);
    EXPECT_EQ(r.yTop, 110);
    EXPECT_EQ(DesktopFrames(), std::vector<HWND>{host});
    EXPECT_EQ(DesktopChildren(hostClient), std::vector<HWND>{child});
    EXPECT_EQ(DesktopFrameClient(child), childClient);
    EXPECT_EQ(DesktopWindowTitle(host), "T");
    EXPECT_EQ(DesktopWindowClass(childClient), "Logging");
    EXPECT_TRUE(DesktopWindowVisible(childClient));
    WinSetWindowPos(host, NULLHANDLE, 0, 0, 0, 0, SWP_HIDE);
    EXPECT_FALSE(DesktopWindowVisible(childClient));
}

TEST_F(WindowTest, ZOrderFollowsActivationAndHwndTop)
{
    HWND c1 = NULLHANDLE, c2 = NULLHANDLE;
    const HWND f1 = Frame(0, &c1), f2 = Frame(0, &c2);
    EXPECT_EQ(DesktopFrames(), (std::vector<HWND>{f1, f2}));
    WinSetWindowPos(f1, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
    EXPECT_EQ(DesktopFrames(), (std::vector<HWND>{f2, f1}));
    WinSetWindowPos(f2, NULLHANDLE, 0, 0, 0, 0, SWP_ACTIVATE);
    EXPECT_EQ(DesktopFrames(), (std::vector<HWND>{f1, f2}));
    EXPECT_EQ(WinQueryWindow(HWND_DESKTOP, QW_TOP), f2);
    EXPECT_EQ(WinQueryWindow(f2, QW_NEXT), f1);
    EXPECT_EQ(WinQueryWindow(f1, QW_PREV), f2);
}

TEST_F(WindowTest, DestroySendsWmDestroyToTheWindowThenItsChildrenDepthFirst)
{
    HWND hostClient = NULLHANDLE, childClient = NULLHANDLE, grandClient = NULLHANDLE;
    const HWND host = Frame(FCF_TITLEBAR, &hostClient);
    const HWND child = Frame(0, &childClient, hostClient);
    const HWND grand = Frame(0, &grandClient, childClient);
    HWND otherClient = NULLHANDLE;
    const HWND other = Frame(0, &otherClient);
    TakeLog();
    WinPostMsg(childClient, UM_PING, nullptr, nullptr);
    ASSERT_TRUE(WinDestroyWindow(host));
    // The frames have no procedure of their own; their clients are logged.
    const std::vector<Entry> order{{hostClient, WM_DESTROY}, {childClient, WM_DESTROY}, {grandClient, WM_DESTROY}};
    EXPECT_EQ(TakeLog(), order);
    // Children still exist while their parent hears WM_DESTROY.
    for (const auto& [parent, alive] : ChildAliveAtDestroy)
        EXPECT_TRUE(alive) << parent;
    for (HWND h : {host, hostClient, child, childClient, grand, grandClient}) {
        EXPECT_FALSE(WinIsWindow(hab, h)) << h;
        EXPECT_FALSE(WinDestroyWindow(h)) << h;
    }
    // The message for a destroyed window is gone; others are untouched.
    EXPECT_EQ(Pump(otherClient), std::vector<Entry>{});
    EXPECT_TRUE(WinIsWindow(hab, other));
    EXPECT_EQ(DesktopFrames(), std::vector<HWND>{other});
}

TEST_F(WindowTest, CallsOnHandlesThatNameNoWindowFailHarmlessly)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(0, &client);
    HWND gone = NULLHANDLE;
    WinDestroyWindow(Frame(0, &gone));
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 10, 10, SWP_SIZE);
    TakeLog();
    for (HWND bad : {HWND(NULLHANDLE), HWND(0xDEAD), gone, HWND(0xFFFFFFFF)}) {
        SCOPED_TRACE(bad);
        RECTL r{1, 2, 3, 4};
        QMSG q{};
        q.hwnd = bad;
        q.msg = UM_PING;
        EXPECT_FALSE(WinSetWindowPos(bad, HWND_TOP, 1, 2, 3, 4, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        EXPECT_FALSE(WinQueryWindowRect(bad, &r));
        EXPECT_EQ(r.xLeft, 1);
        EXPECT_EQ(WinQueryWindow(bad, QW_PARENT), NULLHANDLE);
        EXPECT_FALSE(WinIsWindowVisible(bad));
        EXPECT_FALSE(WinDestroyWindow(bad));
        EXPECT_EQ(WinSendMsg(bad, UM_PING, nullptr, nullptr), nullptr);
        EXPECT_EQ(WinDispatchMsg(hab, &q), nullptr);
        EXPECT_EQ(WinBeginPaint(bad, NULLHANDLE, &r), NULLHANDLE);
        EXPECT_EQ(WinOpenWindowDC(bad), NULLHANDLE);
        EXPECT_EQ(WinDefWindowProc(bad, WM_CLOSE, nullptr, nullptr), nullptr);
        if (bad != NULLHANDLE) {
            EXPECT_FALSE(WinPostMsg(bad, UM_PING, nullptr, nullptr));
            EXPECT_FALSE(WinInvalidateRect(bad, nullptr, TRUE));
        }
        EXPECT_EQ(WinCreateStdWindow(bad == NULLHANDLE ? HWND(0xDEAD) : bad, 0, nullptr, "Logging", "", 0,
                                     NULLHANDLE, 1, &client),
                  NULLHANDLE);
        DesktopPicture p;
        EXPECT_FALSE(DesktopCaptureWindow(bad, p));
        EXPECT_FALSE(DesktopWindowRect(bad, r));
        EXPECT_EQ(DesktopWindowTitle(bad), "");
    }
    EXPECT_TRUE(WinIsWindow(hab, frame));
    EXPECT_FALSE(WinEndPaint(0xDEAD));
    // The bad calls reached no procedure; the good window still paints.
    const std::vector<Entry> paint{{client, WM_PAINT}};
    EXPECT_EQ(Pump(client), paint);
}

TEST_F(WindowTest, IdleWhenTheLoopWaitsWithNothingToDeliver)
{
    HWND client = NULLHANDLE;
    const HWND frame = Frame(FCF_TITLEBAR, &client);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 20, 20, SWP_SIZE | SWP_SHOW);
    EXPECT_FALSE(DesktopIsIdle());  // the window thread is not in WinGetMsg

    std::atomic<int> phase{0};
    std::thread watcher([&] {
        // Paint is pending, so the first WinGetMsg returns; then it waits.
        EXPECT_TRUE(DesktopWaitIdle(60000));
        phase = 1;
        // A platform thread alive means not idle: it lives until it is let go.
        static std::atomic<bool> letGo;
        letGo = false;
        TID tid = 0;
        ASSERT_EQ(DosCreateThread(
                      &tid,
                      [](void*) {
                          while (!letGo)
                              DosSleep(1);
                      },
                      nullptr, 0, 4096),
                  NO_ERROR);
        EXPECT_FALSE(DesktopIsIdle());
        letGo = true;
        EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
        EXPECT_TRUE(DesktopWaitIdle(60000));
        // A posted message means not idle from the post on: it waits in the
        // queue, or the loop has taken it and is no longer waiting.
        WinPostMsg(client, WM_CLOSE, nullptr, nullptr);
        EXPECT_FALSE(DesktopIsIdle());
    });
    QMSG q;
    while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &q);
    watcher.join();
    EXPECT_EQ(phase.load(), 1);
    EXPECT_FALSE(DesktopWaitIdle(50));  // not in WinGetMsg any more
}

}  // namespace
