// The fixture of the graphics tests (colour tables, bitmaps, blits, paint)
// on the headless desktop: a shown frame, window and memory presentation
// spaces with an 8-bit bitmap, the colour probe as the decoder makes it,
// blits and pictures. One test executable each, all of GraphicsTest.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/backend.h"
#include "platform/core.h"
#include "platform/desktop.h"
#include "platform/pm.h"

inline MRESULT PaintingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Distinct colours, none of them the window background.
inline std::vector<ULONG> Palette(ULONG seed, int count = 256)
{
    std::vector<ULONG> p(256, 0);
    for (int i = 0; i < count; i++)
        p[size_t(i)] = (((ULONG(i) + seed) & 0xFF) << 16) | ((ULONG(i * 7 + seed) % 251) << 8) | ((seed * 13) & 0xFF);
    return p;
}

// A block big enough for the header and a full colour table.
struct InfoBlock {
    alignas(4) BYTE bytes[1604] = {};
    BITMAPINFO2* info() { return reinterpret_cast<BITMAPINFO2*>(bytes); }
    ULONG Colour(int entry) const
    {
        RGB2 c;
        std::memcpy(&c, bytes + BITMAPINFO2_COLOURS_OFFSET + 4 * entry, 4);
        return ULONG(c.bRed) << 16 | ULONG(c.bGreen) << 8 | c.bBlue;
    }
};

inline LONG Stride(LONG cx)
{
    return (cx + 3) & ~3;
}

class GraphicsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PlatformUseHeadlessDesktop(1024, 768); }

    void SetUp() override
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Painting", PaintingProc, CS_SIZEREDRAW, 0);
    }
    void TearDown() override
    {
        platform::SetStoreFills(false);
        platform::SetWideConversion(true);
        DesktopSetBlitObserver({});
        for (HWND f : DesktopFrames())
            WinDestroyWindow(f);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    // A shown frame of cx x cy, all client; returns the client.
    HWND Window(LONG cx, LONG cy)
    {
        ULONG flags = 0;
        HWND client = NULLHANDLE;
        const HWND frame =
            WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Painting", "", WS_VISIBLE, NULLHANDLE, 1, &client);
        WinSetWindowPos(frame, HWND_TOP, 0, 0, cx, cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        return client;
    }
    HPS WindowPs(HWND client, LONG cx, LONG cy)
    {
        SIZEL size{cx, cy};
        return GpiCreatePS(hab, WinOpenWindowDC(client), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    }
    // A memory PS with an 8-bit bitmap of cx x cy selected.
    HPS MemoryPs(LONG cx, LONG cy, HBITMAP* bitmap = nullptr)
    {
        const char* data[4] = {nullptr, "Display", nullptr, nullptr};
        const HDC dc = DevOpenDC(hab, OD_MEMORY, "*", 4, const_cast<PSZ*>(data), NULLHANDLE);
        SIZEL size{cx, cy};
        const HPS ps = GpiCreatePS(hab, dc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        BITMAPINFOHEADER2 h{};
        h.cbFix = 64;
        h.cx = ULONG(cx);
        h.cy = ULONG(cy);
        h.cPlanes = 1;
        h.cBitCount = 8;
        const HBITMAP bm = GpiCreateBitmap(ps, &h, 0, nullptr, nullptr);
        GpiSetBitmap(ps, bm);
        if (bitmap != nullptr)
            *bitmap = bm;
        header = h;
        return ps;
    }
    InfoBlock Info(LONG cx, LONG cy)
    {
        InfoBlock b;
        BITMAPINFOHEADER2 h{};
        h.cbFix = 64;
        h.cx = ULONG(cx);
        h.cy = ULONG(cy);
        h.cPlanes = 1;
        h.cBitCount = 8;
        std::memcpy(b.bytes, &h, 16);
        return b;
    }
    // Loads the palette and sets pels 0..n-1 of row 0 to colours 0..n-1;
    // returns the pel value each colour got (the probe, as the decoder makes it).
    std::vector<BYTE> Probe(HPS ps, const std::vector<ULONG>& palette, LONG cx, LONG cy, int n = 256)
    {
        EXPECT_TRUE(GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256,
                                           reinterpret_cast<const LONG*>(palette.data())));
        GpiSetBackMix(ps, BM_OVERPAINT);
        for (int i = 0; i < n; i++) {
            GpiSetColor(ps, i);
            const POINTL p{i, 0};
            EXPECT_EQ(GpiSetPel(ps, &p), GPI_OK);
        }
        std::vector<BYTE> bits(size_t(Stride(cx)) * size_t(cy));
        InfoBlock info = Info(cx, cy);
        EXPECT_EQ(GpiQueryBitmapBits(ps, 0, cy, bits.data(), info.info()), cy);
        return std::vector<BYTE>(bits.begin(), bits.begin() + n);
    }
    void Blit(HPS target, HPS source, LONG cx, LONG cy)
    {
        const POINTL pts[3] = {{0, 0}, {cx, cy}, {0, 0}};
        GpiBitBlt(target, source, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
    }
    static DesktopPicture Picture(HWND hwnd)
    {
        DesktopPicture p;
        EXPECT_TRUE(DesktopCaptureWindow(hwnd, p));
        return p;
    }

    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    BITMAPINFOHEADER2 header{};
};

inline MRESULT PaintingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
