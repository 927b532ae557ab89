// Random sequences of platform calls over live, destroyed and made-up
// handles, with arguments at and past every edge: nothing may crash, read
// or write out of bounds (the sanitizer builds run this too), and the
// colour bookkeeping must still give exact colours afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/pm.h"

namespace {

// Drives the platform with 6000 random calls on one thread, drawing handles from pools that mix
// made-up, live and dead ones. Creating steps add their handles to the pools and destroying steps
// leave them there, so later steps meet stale handles too. Now and then a step pumps the message
// queue dry, which is when this procedure paints its windows. At the end a new presentation space
// gets 256 colours, and each pel read back must show its own.
MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_PAINT) {
        const HPS ps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
        GpiErase(ps);
        WinEndPaint(ps);
        return nullptr;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST(PlatformRobustness, RandomCallsOnAnyHandleFailHarmlessly)
{
    const HAB hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "Robust", Proc, CS_SIZEREDRAW, 0);
    // Carries the pump's marker; never in the pool, so never destroyed.
    ULONG markerFlags = 0;
    HWND markerClient = NULLHANDLE;
    WinCreateStdWindow(HWND_DESKTOP, 0, &markerFlags, "Robust", "", 0, NULLHANDLE, 1, &markerClient);
    constexpr ULONG MARK = WM_USER + 77;

    // BILDORA_ROBUST_SEED picks another sequence for exploring.
    const char* seed = std::getenv("BILDORA_ROBUST_SEED");
    std::mt19937 rng(seed != nullptr ? unsigned(std::strtoul(seed, nullptr, 10)) : 20261220u);
    auto pick = [&](auto& pool) { return pool.empty() ? ULONG(0) : pool[rng() % pool.size()]; };
    auto coord = [&] {
        static const LONG edges[] = {0, 1, -1, 3, 7, 16, 255, 256, 257, 1023, 1024, -100000, 100000, 2147483647,
                                     -2147483647};
        return rng() % 3 == 0 ? LONG(rng() % 64) - 8 : edges[rng() % (sizeof edges / sizeof edges[0])];
    };
    std::vector<ULONG> windows{0, 1, 2, 0xDEAD, 0xFFFFFFFF}, spaces{0, 0xBEEF}, bitmaps{0, 0xFEED};
    alignas(4) BYTE info[1604] = {};
    std::vector<BYTE> buffer;
    std::vector<LONG> table(256);

    for (int step = 0; step < 6000; step++) {
        switch (rng() % 16) {
        case 0: {
            ULONG flags = rng() % 2 ? FCF_TITLEBAR | FCF_SYSMENU : 0;
            HWND client = NULLHANDLE;
            const HWND parent = rng() % 3 == 0 ? pick(windows) : HWND_DESKTOP;
            const HWND f = WinCreateStdWindow(parent, WS_VISIBLE, &flags, "Robust", "r", WS_VISIBLE, NULLHANDLE, 5,
                                              &client);
            if (f != NULLHANDLE) {
                windows.push_back(f);
                windows.push_back(client);
            }
            break;
        }
        case 1:
            WinDestroyWindow(pick(windows));
            break;
        case 2:
            WinSetWindowPos(pick(windows), rng() % 2 ? HWND_TOP : HWND_BOTTOM, coord(), coord(), LONG(rng() % 300) - 10,
                            LONG(rng() % 300) - 10, ULONG(rng() % 0x200));
            break;
        case 3: {
            SIZEL size{coord(), coord()};
            const HDC dc = rng() % 2 ? WinOpenWindowDC(pick(windows))
                                     : DevOpenDC(hab, OD_MEMORY, "*", 0, nullptr, NULLHANDLE);
            const HPS ps = GpiCreatePS(hab, dc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
            if (ps != NULLHANDLE)
                spaces.push_back(ps);
            break;
        }
        case 4: {
            BITMAPINFOHEADER2 h{};
            h.cbFix = 64;
            h.cx = ULONG(rng() % 300);
            h.cy = ULONG(rng() % 40);
            h.cPlanes = rng() % 8 ? 1 : 2;
            h.cBitCount = rng() % 8 ? 8 : 24;
            if (rng() % 50 == 0)
                h.cx = h.cy = 0xFFFFFFFFu;
            const HBITMAP bm = GpiCreateBitmap(pick(spaces), &h, 0, nullptr, nullptr);
            if (bm != NULLHANDLE)
                bitmaps.push_back(bm);
            break;
        }
        case 5:
            GpiSetBitmap(pick(spaces), pick(bitmaps));
            break;
        case 6: {
            // Transfers with buffers as large as the call asks for.
            const LONG start = LONG(rng() % 50) - 5, scans = LONG(rng() % 50) - 5;
            BITMAPINFOHEADER2 h{};
            h.cbFix = 64;
            h.cPlanes = 1;
            h.cBitCount = 8;
            std::memcpy(info, &h, 16);
            buffer.assign(size_t(std::max<LONG>(scans, 0)) * 1024 + 4, BYTE(rng()));
            if (rng() % 2)
                GpiQueryBitmapBits(pick(spaces), start, scans, buffer.data(), reinterpret_cast<BITMAPINFO2*>(info));
            else
                GpiSetBitmapBits(pick(spaces), start, scans, buffer.data(), reinterpret_cast<BITMAPINFO2*>(info));
            break;
        }
        case 7: {
            for (LONG& c : table)
                c = LONG(rng() & 0xFFFFFF);
            const LONG start = LONG(rng() % 300) - 20, count = LONG(rng() % 300) - 20;
            GpiCreateLogColorTable(pick(spaces), 0, LCOLF_CONSECRGB, start, count, table.data());
            break;
        }
        case 8: {
            const HPS ps = pick(spaces);
            GpiSetColor(ps, LONG(rng() % 300) - 20);
            const POINTL p{coord(), coord()};
            GpiSetPel(ps, &p);
            break;
        }
        case 9:
        case 10: {
            const POINTL pts[4] = {{coord(), coord()}, {coord(), coord()}, {coord(), coord()}, {coord(), coord()}};
            GpiBitBlt(pick(spaces), pick(spaces), LONG(rng() % 5), pts, rng() % 8 ? ROP_SRCCOPY : 0x55,
                      rng() % 2 ? BBO_AND : BBO_IGNORE);
            break;
        }
        case 11: {
            RECTL r{coord(), coord(), coord(), coord()};
            WinInvalidateRect(pick(windows), rng() % 2 ? &r : nullptr, rng() % 2);
            break;
        }
        case 12: {
            RECTL r{};
            const HPS ps = WinBeginPaint(pick(windows), rng() % 2 ? pick(spaces) : NULLHANDLE, &r);
            GpiErase(ps);
            WinEndPaint(ps);
            break;
        }
        case 13:
            if (rng() % 2)
                WinReleasePS(pick(spaces));
            else
                GpiDeleteBitmap(pick(bitmaps));
            break;
        case 14: {
            WinPostMsg(pick(windows), WM_USER + rng() % 4, nullptr, nullptr);
            if (rng() % 4 == 0)
                DesktopPressClose(pick(windows));
            break;
        }
        default: {
            // Deliver everything, paint included, until the loop would wait:
            // then a helper posts the marker that ends the pump.
            std::thread ender([&] {
                EXPECT_TRUE(DesktopWaitIdle(60000));
                WinPostMsg(markerClient, MARK, nullptr, nullptr);
            });
            QMSG q;
            for (;;) {
                if (WinGetMsg(hab, &q, NULLHANDLE, 0, 0) == FALSE)
                    continue;  // a WM_QUIT from a close
                if (q.msg == MARK && q.hwnd == markerClient)
                    break;
                WinDispatchMsg(hab, &q);
            }
            ender.join();
            DesktopPicture p;
            DesktopCaptureScreen(p);
            DesktopCaptureWindow(pick(windows), p);
            break;
        }
        }
    }

    // The bookkeeping still works: a fresh probe through a surviving PS
    // gives exact colours.
    const char* data[4] = {nullptr, "Display", nullptr, nullptr};
    SIZEL size{256, 2};
    const HPS ps = GpiCreatePS(hab, DevOpenDC(hab, OD_MEMORY, "*", 4, const_cast<PSZ*>(data), NULLHANDLE), &size,
                               PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    BITMAPINFOHEADER2 h{};
    h.cbFix = 64;
    h.cx = 256;
    h.cy = 2;
    h.cPlanes = 1;
    h.cBitCount = 8;
    ASSERT_NE(GpiSetBitmap(ps, GpiCreateBitmap(ps, &h, 0, nullptr, nullptr)), HBM_ERROR);
    for (LONG i = 0; i < 256; i++)
        table[size_t(i)] = LONG((ULONG(i) << 16) | (ULONG(255 - i) << 8) | 7);
    GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256, table.data());
    for (LONG i = 0; i < 256; i++) {
        GpiSetColor(ps, i);
        const POINTL p{i, 0};
        GpiSetPel(ps, &p);
    }
    std::memcpy(info, &h, 16);
    std::vector<BYTE> row(512);
    ASSERT_EQ(GpiQueryBitmapBits(ps, 0, 2, row.data(), reinterpret_cast<BITMAPINFO2*>(info)), 2);
    for (int i = 0; i < 256; i++) {
        RGB2 c;
        std::memcpy(&c, info + 64 + 4 * row[size_t(i)], 4);
        ASSERT_EQ((ULONG(c.bRed) << 16) | (ULONG(c.bGreen) << 8) | c.bBlue, ULONG(table[size_t(i)])) << i;
    }

    for (HWND f : DesktopFrames())
        WinDestroyWindow(f);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
}

}  // namespace
