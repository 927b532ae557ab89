// The paint cycle on the headless desktop: drawing clipped to the update
// region on the painting thread only, and one thread blitting while another
// paints and a third watches.
#include "tests/platform/graphics_fixture.h"

#include <atomic>
#include <thread>

namespace {

TEST_F(GraphicsTest, PaintingIsClippedToTheUpdateRegionOnThePaintingThreadOnly)
{
    const LONG cx = 10, cy = 10;
    const HWND client = Window(cx, cy);
    const HPS window = WindowPs(client, cx, cy);
    const HPS ps = MemoryPs(cx, cy);
    const auto palette = Palette(2, 1);
    std::vector<BYTE> bits(size_t(Stride(cx)) * cy, Probe(ps, palette, cx, cy, 1)[0]);
    InfoBlock info = Info(cx, cy);
    GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());

    // Validate everything, then invalidate a corner.
    WinEndPaint(WinBeginPaint(client, NULLHANDLE, nullptr));
    const RECTL corner{0, 0, 3, 2};
    WinInvalidateRect(client, &corner, FALSE);
    const HPS paint = WinBeginPaint(client, window, nullptr);
    EXPECT_EQ(paint, window);
    Blit(window, ps, cx, cy);
    DesktopPicture p = Picture(client);
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            ASSERT_EQ(p.At(x, cy - 1 - y), x < 3 && y < 2 ? palette[0] : DESKTOP_WINDOW_BACKGROUND) << x << "," << y;
    // Another thread's blit through the same PS meanwhile is not clipped.
    std::thread([&] { Blit(window, ps, cx, cy); }).join();
    p = Picture(client);
    EXPECT_EQ(p.At(9, 0), palette[0]);
    WinEndPaint(paint);
    // GpiErase fills with the window background.
    GpiErase(window);
    EXPECT_EQ(Picture(client).At(5, 5), DESKTOP_WINDOW_BACKGROUND);
}
TEST_F(GraphicsTest, OneThreadBlitsWhileAnotherPaintsAndAThirdWatches)
{
    const LONG cx = 64, cy = 48;
    const HWND client = Window(cx, cy);
    const HPS window = WindowPs(client, cx, cy);
    const HPS ps = MemoryPs(cx, cy);
    InfoBlock info = Info(cx, cy);
    const auto palette = Palette(11);
    const std::vector<BYTE> map = Probe(ps, palette, cx, cy);

    std::atomic<bool> stop{false};
    static std::vector<BYTE> frames[2];
    frames[0].assign(size_t(cx) * cy, map[1]);
    frames[1].assign(size_t(cx) * cy, map[2]);
    GpiSetBitmapBits(ps, 0, cy, frames[0].data(), info.info());
    struct Shared {
        HPS window, ps;
        BITMAPINFO2* info;
        LONG cx, cy;
        std::atomic<bool>* stop;
    } shared{window, ps, info.info(), cx, cy, &stop};
    TID decoder = 0;
    ASSERT_EQ(DosCreateThread(
                  &decoder,
                  [](void* arg) {
                      auto* s = static_cast<Shared*>(arg);
                      const POINTL pts[3] = {{0, 0}, {s->cx, s->cy}, {0, 0}};
                      for (int i = 0; i < 300 && !s->stop->load(); i++) {
                          GpiSetBitmapBits(s->ps, 0, s->cy, frames[i & 1].data(), s->info);
                          GpiBitBlt(s->window, s->ps, 3, pts, ROP_SRCCOPY, BBO_AND);
                      }
                  },
                  &shared, 0, 4096),
              NO_ERROR);
    std::thread watcher([&] {
        while (!stop.load()) {
            DesktopPicture p;
            DesktopCaptureScreen(p);
            // The window shows its background or one of the two frames.
            DesktopCaptureWindow(client, p);
            const ULONG c = p.At(0, 0);
            EXPECT_TRUE(c == palette[1] || c == palette[2] || c == DESKTOP_WINDOW_BACKGROUND) << std::hex << c;
        }
    });
    for (int i = 0; i < 300; i++) {
        WinInvalidateRect(client, nullptr, FALSE);
        const HPS paint = WinBeginPaint(client, window, nullptr);
        Blit(window, ps, cx, cy);
        WinEndPaint(paint);
    }
    EXPECT_EQ(DosWaitThread(&decoder, DCWW_WAIT), NO_ERROR);
    stop = true;
    watcher.join();
}

}  // namespace
