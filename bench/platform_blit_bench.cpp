// The publish path of the display surface: GpiSetBitmapBits of a whole
// 1024 x 768 8-bit bitmap plus its blit to a window (target: at most 2 ms),
// each part alone, and the 256-pel colour probe (target: under 50 us).
// Every row of the picture changes between publishes, except in the Same
// benchmark: unchanged rows are neither copied nor converted again. The
// blit alone runs both ways rows are converted (64 pels at a time, where
// the processor can, and eight at a time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/backend.h"
#include "platform/desktop.h"
#include "platform/pm.h"

namespace {

constexpr LONG CX = 1024;
constexpr LONG CY = 768;

MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

struct Surface {
    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    HWND frame = NULLHANDLE, client = NULLHANDLE;
    HPS windowPs = NULLHANDLE, memoryPs = NULLHANDLE;
    alignas(4) BYTE info[1604] = {};
    std::vector<BYTE> pels[2];  // two pictures that differ in every row
    int next = 0;
    std::vector<ULONG> palette;
    POINTL points[3] = {{0, 0}, {CX, CY}, {0, 0}};

    Surface()
    {
        PlatformUseHeadlessDesktop(CX, CY);
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Bench", Proc, CS_SIZEREDRAW, 0);
        ULONG flags = 0;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Bench", "", WS_VISIBLE, NULLHANDLE, 1, &client);
        WinSetWindowPos(frame, HWND_TOP, 0, 0, CX, CY, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        SIZEL size{CX, CY};
        windowPs = GpiCreatePS(hab, WinOpenWindowDC(client), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        const char* data[4] = {nullptr, "Display", nullptr, nullptr};
        const HDC dc = DevOpenDC(hab, OD_MEMORY, "*", 4, const_cast<PSZ*>(data), NULLHANDLE);
        memoryPs = GpiCreatePS(hab, dc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        BITMAPINFOHEADER2 h{};
        h.cbFix = 64;
        h.cx = CX;
        h.cy = CY;
        h.cPlanes = 1;
        h.cBitCount = 8;
        GpiSetBitmap(memoryPs, GpiCreateBitmap(memoryPs, &h, 0, nullptr, nullptr));
        std::memcpy(info, &h, 16);
        palette.resize(256);
        for (ULONG i = 0; i < 256; i++)
            palette[i] = (i << 16) | ((255 - i) << 8) | ((i * 37) & 0xFF);
        Probe();
        // A dithered picture over all 256 pel values the probe gave.
        std::vector<BYTE> row(CX);
        GpiQueryBitmapBits(memoryPs, 0, 1, row.data(), reinterpret_cast<BITMAPINFO2*>(info));
        for (int k = 0; k < 2; k++) {
            pels[k].resize(size_t(CX) * CY);
            for (LONG y = 0; y < CY; y++)
                for (LONG x = 0; x < CX; x++)
                    pels[k][size_t(y) * CX + size_t(x)] = row[size_t((x * 7 + y * 13 + k) & 0xFF)];
        }
    }
    ~Surface()
    {
        WinDestroyWindow(frame);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void Probe()
    {
        GpiCreateLogColorTable(memoryPs, 0, LCOLF_CONSECRGB, 0, 256, reinterpret_cast<const LONG*>(palette.data()));
        GpiSetBackMix(memoryPs, BM_OVERPAINT);
        SetPels();
    }
    void SetPels()
    {
        for (LONG i = 0; i < 256; i++) {
            GpiSetColor(memoryPs, i);
            const POINTL p{i, 0};
            GpiSetPel(memoryPs, &p);
        }
    }
    // The other picture, or with same the one set last.
    void SetBits(bool same = false)
    {
        if (!same)
            next ^= 1;
        GpiSetBitmapBits(memoryPs, 0, CY, pels[next].data(), reinterpret_cast<BITMAPINFO2*>(info));
    }
    void Blit() { GpiBitBlt(windowPs, memoryPs, 3, points, ROP_SRCCOPY, BBO_AND); }
};

Surface& TheSurface()
{
    static Surface surface;
    return surface;
}

void BM_SetBitsAndBlit1024x768(benchmark::State& state)
{
    Surface& s = TheSurface();
    for (auto _ : state) {
        s.SetBits();
        s.Blit();
    }
    state.SetItemsProcessed(state.iterations() * CX * CY);
}
BENCHMARK(BM_SetBitsAndBlit1024x768)->Unit(benchmark::kMillisecond);

// A publish of the picture shown already, as during an interlaced image.
void BM_SetBitsAndBlitSame1024x768(benchmark::State& state)
{
    Surface& s = TheSurface();
    s.SetBits();
    s.Blit();
    for (auto _ : state) {
        s.SetBits(true);
        s.Blit();
    }
}
BENCHMARK(BM_SetBitsAndBlitSame1024x768)->Unit(benchmark::kMillisecond);

void BM_SetBits1024x768(benchmark::State& state)
{
    Surface& s = TheSurface();
    for (auto _ : state)
        s.SetBits();
}
BENCHMARK(BM_SetBits1024x768)->Unit(benchmark::kMillisecond);

// Argument 1: rows converted 64 pels at a time where the processor can; 0:
// eight at a time.
void BM_Blit1024x768(benchmark::State& state)
{
    Surface& s = TheSurface();
    const bool wide = platform::SetWideConversion(state.range(0) != 0);
    if (state.range(0) != 0 && !wide) {
        state.SkipWithError("this processor has no AVX-512 VBMI");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        s.SetBits();
        state.ResumeTiming();
        s.Blit();
    }
    platform::SetWideConversion(true);
}
BENCHMARK(BM_Blit1024x768)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The 256 GpiSetColor/GpiSetPel pairs of the probe, the table loaded.
void BM_ProbeSetPel256(benchmark::State& state)
{
    Surface& s = TheSurface();
    s.Probe();
    for (auto _ : state)
        s.SetPels();
}
BENCHMARK(BM_ProbeSetPel256)->Unit(benchmark::kMicrosecond);

// The whole probe: loading a new 256-colour table, then the 256 pels.
void BM_ProbeWithTableLoad(benchmark::State& state)
{
    Surface& s = TheSurface();
    ULONG round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        round++;
        for (ULONG i = 0; i < 256; i++)
            s.palette[i] = ((i + round) & 0xFF) << 16 | (((255 - i) << 8) & 0xFF00) | (round & 0xFF);
        state.ResumeTiming();
        s.Probe();
    }
}
BENCHMARK(BM_ProbeWithTableLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
