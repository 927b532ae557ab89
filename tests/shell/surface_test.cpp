// The display surface on the headless desktop: row stride, the bitmap's
// description, the first content taken from the window, the lock that a
// publish waits for, and the buffers of screens larger than the static ones.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/gif/raster_support.h"

namespace {

class DisplaySurfaceTest : public test::SurfaceTest {};

TEST_F(DisplaySurfaceTest, RowStrideIsTheWidthRoundedUpToWholeWords)
{
    const std::pair<LONG, LONG> cases[] = {{10, 12}, {12, 12}, {1, 4}, {13, 16}, {255, 256}};
    for (const auto& [width, stride] : cases) {
        SCOPED_TRACE(width);
        BuildSurface(width, 10);
        EXPECT_EQ(ImageInfo.width, stride);
        EXPECT_EQ(ImageInfo.height, 10);
        // The bitmap and the presentation spaces keep the screen's width.
        EXPECT_EQ(LONG(DisplaySurface.bitmapHeader.cx), width);
        CloseSurface();
    }
}

TEST_F(DisplaySurfaceTest, TheBitmapIsDescribedAsOnePlaneOfEightBits)
{
    BuildSurface(10, 7);
    const BITMAPINFOHEADER2& h = DisplaySurface.bitmapHeader;
    EXPECT_EQ(h.cbFix, 64u);
    EXPECT_EQ(h.cx, 10u);
    EXPECT_EQ(h.cy, 7u);
    EXPECT_EQ(h.cPlanes, 1);
    EXPECT_EQ(h.cBitCount, 8);
    BITMAPINFOHEADER2 rest = h;
    rest.cbFix = rest.cx = rest.cy = 0;
    rest.cPlanes = rest.cBitCount = 0;
    const BITMAPINFOHEADER2 zero{};
    EXPECT_EQ(std::memcmp(&rest, &zero, sizeof rest), 0);
    ASSERT_NE(DisplaySurface.bitmapInfo, nullptr);
    EXPECT_EQ(std::memcmp(DisplaySurface.bitmapInfo, &h, 16), 0);
    EXPECT_NE(DisplaySurface.bitmap, NULLHANDLE);
    EXPECT_NE(DisplaySurface.memoryPs, NULLHANDLE);
    EXPECT_NE(DisplaySurface.windowPs, NULLHANDLE);
    const POINTL* b = DisplaySurface.blitPoints;
    EXPECT_EQ(b[0].x, 0);
    EXPECT_EQ(b[0].y, 0);
    EXPECT_EQ(b[1].x, 10);
    EXPECT_EQ(b[1].y, 7);
    EXPECT_EQ(b[2].x, 0);
    EXPECT_EQ(b[2].y, 0);
}

TEST_F(DisplaySurfaceTest, TheWindowsPictureIsTheBitmapsFirstContent)
{
    BuildSurface(10, 10);
    // The capture is taken in the picture's storage and cleared after it.
    EXPECT_EQ(CaptureBuffer, PixelBuffer);
    EXPECT_EQ(std::count(PixelBuffer, PixelBuffer + 120, 0), 120);
    // The bitmap's rows, bottom-up and padded to the stride, published as
    // they are, show the window unchanged.
    std::vector<BYTE> now(12 * 10);
    GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, 10, now.data(), DisplaySurface.bitmapInfo);
    std::memcpy(PixelBuffer, now.data(), 120);
    DisplaySurface.blitPoints[1] = POINTL{12, 10};
    PublishFrame();
    const DesktopPicture p = Window();
    for (LONG v = 0; v < 10; v++)
        for (LONG u = 0; u < 10; u++)
            ASSERT_EQ(p.At(u, v), DESKTOP_WINDOW_BACKGROUND) << u << "," << v;
}

// The repaint holds the lock on the window thread while it blits: a publish
// from the decoding thread must wait for it, and go ahead once it is let go.
TEST_F(DisplaySurfaceTest, APublishWaitsWhileAnotherThreadHoldsTheLock)
{
    BuildSurface(4, 4);
    ASSERT_NE(DisplayLock, NULLHANDLE);
    ASSERT_EQ(DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT), NO_ERROR);
    APIRET other = NO_ERROR;
    std::thread([&] { other = DosRequestMutexSem(DisplayLock, SEM_IMMEDIATE_RETURN); }).join();
    EXPECT_EQ(other, ERROR_TIMEOUT) << "another thread took the lock while it was held";

    std::mutex m;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool blitWhileHeld = false;
    size_t blits = 0;
    log.OnPublish([&](size_t) {
        std::lock_guard<std::mutex> hold(m);
        blitWhileHeld = blitWhileHeld || !released;
        blits++;
        changed.notify_all();
    });
    std::thread publisher([&] {
        {
            std::lock_guard<std::mutex> hold(m);
            started = true;
            changed.notify_all();
        }
        PublishFrame();
    });
    {
        std::unique_lock<std::mutex> hold(m);
        changed.wait(hold, [&] { return started; });
        // A publish that does not wait for the lock shows up well within
        // this; one that waits cannot show up at all, however long it is.
        changed.wait_for(hold, std::chrono::milliseconds(200), [&] { return blits > 0; });
        released = true;
    }
    EXPECT_EQ(DosReleaseMutexSem(DisplayLock), NO_ERROR);
    {
        // Only a publish that never ends runs into this bound.
        std::unique_lock<std::mutex> hold(m);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return blits > 0; }))
            << "the publish did not go ahead once the lock was released";
    }
    publisher.join();
    log.OnPublish({});
    EXPECT_FALSE(blitWhileHeld) << "published while another thread held the lock";
    EXPECT_EQ(blits, 1u);
}

TEST_F(DisplaySurfaceTest, LargeScreensGetBuffersSizedOnceAndSmallOnesTheStaticOnes)
{
    BuildSurface(64, 64);
    BYTE* const staticPixels = PixelBuffer;
    CloseSurface();

    BuildSurface(1920, 1080);
    EXPECT_NE(PixelBuffer, staticPixels);
    // The capture shares the picture's block, which is cleared after it:
    // the picture starts clear, as in the static buffer.
    EXPECT_EQ(CaptureBuffer, PixelBuffer);
    EXPECT_EQ(std::count(PixelBuffer, PixelBuffer + 1920 * 1080, 0), 1920 * 1080);
    BYTE* const largePixels = PixelBuffer;
    CloseSurface();

    // A second large screen that fits reuses the storage.
    BuildSurface(1200, 755);
    EXPECT_EQ(PixelBuffer, largePixels);
    CloseSurface();

    BuildSurface(1024, 768);
    EXPECT_EQ(CaptureBuffer, staticPixels);
    EXPECT_EQ(PixelBuffer, staticPixels);
}

TEST_F(DisplaySurfaceTest, ReleasedSurfacesDrawNothing)
{
    BuildSurface(4, 4);
    ReleaseSurface();
    EXPECT_EQ(DisplaySurface.windowPs, NULLHANDLE);
    EXPECT_EQ(DisplaySurface.memoryPs, NULLHANDLE);
    PublishFrame();
    EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
