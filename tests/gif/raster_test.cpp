// The rasteriser on a real memory surface of the headless desktop: colour
// probe, bottom-up addressing, interlaced row order and publishes,
// transparency, background fill, clipping, and screens of every size.
#include <algorithm>
#include <numeric>

#include "tests/gif/raster_support.h"

namespace {

using test::Bytes;
using test::DistinctPalette;
using test::ImageDataOf;
using test::SmallPalette;

class RasterTest : public test::SurfaceTest {
protected:
    // Draws one image from its indices through DecodeImage, as the block
    // stream does after the descriptor, and publishes it.
    void Draw(LONG left, LONG top, LONG width, LONG height, const std::vector<std::uint8_t>& indices,
              const std::vector<ULONG>& palette, LONG interlaced = 0, LONG transparent = -1, int minCodeSize = 8,
              const std::vector<int>& sizes = {})
    {
        OpenImage(ImageDataOf(indices, minCodeSize, sizes));
        FrameDesc = FRAMEDESC{left, top, width, height, interlaced};
        DecodeImage(width, height, palette.data(), interlaced, transparent);
        PublishFrame();
    }
    void DrawRaw(LONG left, LONG top, LONG width, LONG height, const Bytes& data,
                 const std::vector<ULONG>& palette, LONG interlaced = 0, LONG transparent = -1)
    {
        OpenImage(data);
        FrameDesc = FRAMEDESC{left, top, width, height, interlaced};
        DecodeImage(width, height, palette.data(), interlaced, transparent);
        PublishFrame();
    }

    // The window pel at (u, v from the top) must show colour.
    void ExpectWindow(const DesktopPicture& p, LONG u, LONG v, ULONG colour)
    {
        EXPECT_EQ(p.At(u, v), colour) << "at " << u << "," << v;
    }
};

TEST_F(RasterTest, ProbeMapsEveryIndexToItsColourAndLeavesNoTrace)
{
    // 16 pels wide: the probe needs 16 rounds; 300 wide: one round.
    for (LONG width : {16, 300}) {
        SCOPED_TRACE(width);
        BuildSurface(width, 16);
        const auto palette = DistinctPalette(3);
        std::vector<std::uint8_t> all(size_t(width) * 16);
        for (size_t i = 0; i < all.size(); i++)
            all[i] = std::uint8_t(i);
        Draw(0, 0, width, 16, all, palette);
        const DesktopPicture p = Window();
        for (LONG v = 0; v < 16; v++)
            for (LONG u = 0; u < width; u++)
                ASSERT_EQ(p.At(u, v), palette[(size_t(v) * size_t(width) + size_t(u)) & 0xFF]) << u << "," << v;
        CloseSurface();
    }
}

TEST_F(RasterTest, NoProbePelsStayInTheBottomRowOfAPartlyCoveredScreen)
{
    BuildSurface(300, 20);
    Draw(0, 0, 10, 5, std::vector<std::uint8_t>(50, 7), SmallPalette());
    const DesktopPicture p = Window();
    for (LONG u = 0; u < 300; u++)
        ASSERT_EQ(p.At(u, 19), DESKTOP_WINDOW_BACKGROUND) << u;
    // The bitmap behind the window holds the same: the next image starts from it.
    Draw(0, 0, 10, 5, std::vector<std::uint8_t>(50, 7), SmallPalette(9));
    const DesktopPicture again = Window();
    for (LONG u = 0; u < 300; u++)
        ASSERT_EQ(again.At(u, 19), DESKTOP_WINDOW_BACKGROUND) << u;
    ExpectWindow(again, 0, 0, SmallPalette(9)[7]);
}

TEST_F(RasterTest, APaletteProbedAgainFollowsTheBitmapsTable)
{
    BuildSurface(8, 2);
    std::vector<ULONG> a(256, 0), b(256, 0);
    a[0] = 0xFF0000, a[1] = 0x00FF00, a[2] = 0x0000FF;
    b[0] = 0xFFFF00, b[1] = 0x00FFFF, b[2] = 0xFF00FF;
    // Twice the same: the second probe may stand on the first.
    for (int pass = 0; pass < 2; pass++)
        Draw(0, 0, 3, 1, {0, 1, 2}, a);
    // Between two images of one palette the bitmap's entries change hands:
    // the image's pels go black, the entries of its colours take others,
    // and pels keep those.
    const HPS ps = DisplaySurface.memoryPs;
    const auto paint = [ps](bool black) {
        for (LONG x = 0; x < 3; x++) {
            GpiSetColor(ps, black ? 3 : x);
            const POINTL point{x, 1};
            GpiSetPel(ps, &point);
        }
    };
    paint(true);
    GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256, reinterpret_cast<const LONG*>(b.data()));
    paint(false);
    Draw(0, 0, 3, 1, {0, 1, 2}, a);
    const DesktopPicture p = Window();
    for (LONG u = 0; u < 3; u++)
        ExpectWindow(p, u, 0, a[size_t(u)]);
}

TEST_F(RasterTest, PelsThatALoadMovesAreReadBackBeforeTheNextImage)
{
    // 256 reds, then 256 blues over the top half: the load of the blues
    // gives up every red's entry, and the reds left below go to the
    // nearest colour that stays, the black both palettes share.
    BuildSurface(64, 64);
    std::vector<ULONG> reds(256), blues(256);
    for (ULONG i = 0; i < 256; i++)
        reds[i] = i << 16, blues[i] = i;
    std::vector<std::uint8_t> all(64 * 64);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = std::uint8_t(i);
    Draw(0, 0, 64, 64, all, reds);
    Draw(0, 0, 64, 32, std::vector<std::uint8_t>(all.begin(), all.begin() + 64 * 32), blues);
    const DesktopPicture p = Window();
    for (LONG v = 0; v < 32; v++)
        for (LONG u = 0; u < 64; u++)
            ASSERT_EQ(p.At(u, v), blues[size_t(v * 64 + u) & 0xFF]) << u << "," << v;
    for (LONG v = 32; v < 64; v++)
        for (LONG u = 0; u < 64; u++)
            ASSERT_EQ(p.At(u, v), 0u) << u << "," << v;
}

TEST_F(RasterTest, PelsAreAddressedBottomUpWithTheRowStride)
{
    BuildSurface(10, 10);
    ASSERT_EQ(ImageInfo.width, 12);
    for (LONG i = 0; i < 256; i++)
        ColourMap[i] = BYTE(i);
    std::memset(PixelBuffer, 0, 120);
    FrameDesc = FRAMEDESC{2, 3, 4, 4, 0};
    PutPixel(0, 0, 9, -1);
    EXPECT_EQ(PixelBuffer[74], 9);
    FrameDesc = FRAMEDESC{0, 0, 10, 10, 0};
    PutPixel(0, 0, 5, -1);  // top-left of the screen
    PutPixel(0, 9, 6, -1);  // bottom-left
    EXPECT_EQ(PixelBuffer[108], 5);
    EXPECT_EQ(PixelBuffer[0], 6);
    // Index at or above 256, the transparent index, and pels off the screen
    // or in the alignment bytes write nothing.
    std::memset(PixelBuffer, 0, 120);
    PutPixel(1, 1, 256, -1);
    PutPixel(1, 1, 4, 4);
    FrameDesc = FRAMEDESC{8, 8, 5, 5, 0};
    for (LONG y = 0; y < 5; y++)
        for (LONG x = 0; x < 5; x++)
            PutPixel(x, y, 3, -1);
    for (LONG offset = 0; offset < 120; offset++) {
        const LONG row = 9 - offset / 12;
        const LONG column = offset % 12;
        const bool drawn = row >= 8 && column >= 8 && column < 10;
        ASSERT_EQ(PixelBuffer[offset], drawn ? 3 : 0) << offset;
    }
}

TEST_F(RasterTest, InterlacedRowsArriveInPassOrder)
{
    const std::vector<std::vector<int>> orders = {
        {0}, {0, 1}, {0, 2, 1}, {0, 2, 1, 3}, {0, 4, 2, 1, 3}, {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9},
    };
    for (const auto& order : orders)
        EXPECT_EQ(test::InterlacedRows(int(order.size())), order);
    for (int height : {1, 2, 3, 4, 5, 11, 29}) {
        SCOPED_TRACE(height);
        BuildSurface(3, height);
        // The n-th row of the stream carries index n.
        std::vector<std::uint8_t> indices;
        for (int n = 0; n < height; n++)
            indices.insert(indices.end(), 3, std::uint8_t(n));
        const auto palette = DistinctPalette();
        Draw(0, 0, 3, height, indices, palette, 1);
        const std::vector<int> rows = test::InterlacedRows(height);
        for (int n = 0; n < height; n++)
            for (LONG u = 0; u < 3; u++)
                ASSERT_EQ(Pel(u, rows[size_t(n)]), ColourMap[n]) << "stream row " << n;
        CloseSurface();
    }
}

TEST_F(RasterTest, InterlacedImagesArePublishedWhileTheFirstNineRowsArrive)
{
    struct Case {
        LONG width;
        LONG height;
        LONG transparentRow;  // image row whose column 1 is transparent, -1 none
        size_t walkPublishes;
    };
    const Case cases[] = {
        {1, 20, -1, 0}, {2, 20, -1, 9}, {5, 9, -1, 9}, {5, 5, -1, 5}, {4, 20, 4, 8}, {4, 20, 12, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " transparent row " << c.transparentRow);
        BuildSurface(c.width, c.height);
        std::vector<std::uint8_t> indices(size_t(c.width) * size_t(c.height), 1);
        // Stream rows come in pass order; find the stream row of the image row.
        const std::vector<int> rows = test::InterlacedRows(c.height);
        if (c.transparentRow >= 0) {
            const auto at = std::find(rows.begin(), rows.end(), c.transparentRow) - rows.begin();
            indices[size_t(at) * size_t(c.width) + 1] = 2;
        }
        OpenImage(ImageDataOf(indices));
        FrameDesc = FRAMEDESC{0, 0, c.width, c.height, 1};
        const auto palette = DistinctPalette();
        DecodeImage(c.width, c.height, palette.data(), 1, 2);
        EXPECT_EQ(log.Count(), c.walkPublishes);
        CloseSurface();
    }
    // Rows beyond the screen's bottom edge are dropped, and with them their
    // publishes: rows 6, 7 and 8 of this 12-row image lie off a 6-row screen.
    BuildSurface(4, 6);
    {
        std::vector<std::uint8_t> indices;
        for (int n = 0; n < 12; n++)
            indices.insert(indices.end(), 4, std::uint8_t(n));
        OpenImage(ImageDataOf(indices));
        FrameDesc = FRAMEDESC{0, 0, 4, 12, 1};
        DecodeImage(4, 12, DistinctPalette().data(), 1, -1);
        EXPECT_EQ(log.Count(), 6u);
        const std::vector<int> rows = test::InterlacedRows(12);
        for (int n = 0; n < 12; n++)
            if (rows[size_t(n)] < 6) {
                ASSERT_EQ(Pel(3, rows[size_t(n)]), ColourMap[n]) << "stream row " << n;
            }
    }
    CloseSurface();

    // A plain image is published only by its caller.
    BuildSurface(4, 20);
    OpenImage(ImageDataOf(std::vector<std::uint8_t>(80, 1)));
    FrameDesc = FRAMEDESC{0, 0, 4, 20, 0};
    DecodeImage(4, 20, DistinctPalette().data(), 0, -1);
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(RasterTest, InterlacedPublishesShowTheRowsSoFar)
{
    BuildSurface(4, 16);
    const auto palette = SmallPalette();
    Draw(0, 0, 4, 16, std::vector<std::uint8_t>(64, 5), palette, 1);
    const auto publishes = log.All();
    ASSERT_EQ(publishes.size(), 10u);
    // The first publish comes at the second pel of row 0: only (0,0) and (1,0) drawn.
    const DesktopPicture& first = publishes[0].picture;
    EXPECT_EQ(first.At(0, 0), palette[5]);
    EXPECT_EQ(first.At(1, 0), palette[5]);
    EXPECT_EQ(first.At(2, 0), DESKTOP_WINDOW_BACKGROUND);
    EXPECT_EQ(first.At(0, 8), DESKTOP_WINDOW_BACKGROUND);
    // After pass 1 (rows 0 and 8), the publish at row 4 shows both rows.
    const DesktopPicture& third = publishes[2].picture;
    EXPECT_EQ(third.At(3, 8), palette[5]);
    EXPECT_EQ(third.At(3, 1), DESKTOP_WINDOW_BACKGROUND);
}

TEST_F(RasterTest, TransparentPelsKeepTheBasePicture)
{
    BuildSurface(8, 8);
    const auto palette = DistinctPalette();
    Draw(0, 0, 8, 8, std::vector<std::uint8_t>(64, 1), palette);
    std::vector<std::uint8_t> second(64, 2);
    for (size_t i = 0; i < 64; i += 3)
        second[i] = 5;
    Draw(0, 0, 8, 8, second, palette, 0, 5);
    DesktopPicture p = Window();
    for (size_t i = 0; i < 64; i++)
        ASSERT_EQ(p.At(LONG(i % 8), LONG(i / 8)), palette[second[i] == 5 ? 1 : 2]) << i;
    // Without a transparent index every index is drawn.
    Draw(0, 0, 8, 8, second, palette, 0, -1);
    p = Window();
    for (size_t i = 0; i < 64; i++)
        ASSERT_EQ(p.At(LONG(i % 8), LONG(i / 8)), palette[second[i]]) << i;
}

TEST_F(RasterTest, BackgroundFillUsesTheCurrentPalette)
{
    const auto first = SmallPalette(1, 8);
    const auto second = SmallPalette(77, 8);
    // Index 0: what the image does not cover keeps the earlier picture.
    BuildSurface(10, 6, 0);
    Draw(0, 0, 10, 6, std::vector<std::uint8_t>(60, 3), first);
    Draw(2, 2, 2, 2, std::vector<std::uint8_t>(4, 4), second);
    DesktopPicture p = Window();
    ExpectWindow(p, 0, 0, first[3]);
    ExpectWindow(p, 2, 2, second[4]);
    CloseSurface();

    // Index 5: the first image of a pass starts from the whole screen in
    // colour 5 of its own palette, the alignment bytes too.
    BuildSurface(10, 6, 5);
    BackgroundFillDue = 1;  // as the block stream sets it when it starts
    Draw(2, 2, 2, 2, std::vector<std::uint8_t>(4, 4), first);
    p = Window();
    ExpectWindow(p, 0, 0, first[5]);
    ExpectWindow(p, 9, 5, first[5]);
    ExpectWindow(p, 3, 3, first[4]);
    for (LONG offset = 0; offset < 12 * 6; offset++) {
        if (offset % 12 >= 10) {
            ASSERT_EQ(PixelBuffer[offset], ColourMap[5]) << offset;
        }
    }
    // A later image of the pass composes over it, whatever its palette.
    Draw(0, 0, 10, 1, std::vector<std::uint8_t>(10, 3), second);
    p = Window();
    ExpectWindow(p, 0, 0, second[3]);
    ExpectWindow(p, 0, 5, first[5]);
    ExpectWindow(p, 3, 3, first[4]);
    // A replay fills again, now with the colour of the next first image.
    BackgroundFillDue = 1;
    Draw(2, 2, 2, 2, std::vector<std::uint8_t>(4, 4), second);
    p = Window();
    ExpectWindow(p, 0, 0, second[5]);
    ExpectWindow(p, 2, 2, second[4]);
}

TEST_F(RasterTest, DataEndingEarlyKeepsTheBaseForTheRest)
{
    BuildSurface(8, 8);
    const auto palette = DistinctPalette();
    Draw(0, 0, 8, 8, std::vector<std::uint8_t>(64, 1), palette);
    // 20 pels of data, then the terminator: no end code.
    std::vector<int> codes = test::LzwCodes(std::vector<std::uint8_t>(20, 2), 8);
    codes.pop_back();
    Bytes data{8};
    const Bytes blocks = test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, 8)));
    data.insert(data.end(), blocks.begin(), blocks.end());
    DrawRaw(0, 0, 8, 8, data, palette);
    EXPECT_EQ(ImageDataEnded(), 1);
    const DesktopPicture p = Window();
    for (LONG i = 0; i < 64; i++)
        ASSERT_EQ(p.At(i % 8, i / 8), palette[i < 20 ? 2 : 1]) << i;

    // No code size byte at all: the picture stays, and is published.
    const size_t before = log.Count();
    DrawRaw(0, 0, 8, 8, Bytes{}, palette);
    EXPECT_EQ(log.Count(), before + 1);
    EXPECT_EQ(Window().At(0, 0), palette[2]);
}

TEST_F(RasterTest, ImagesStopAtTheirLastPixelAndLeaveTheRestOfTheData)
{
    BuildSurface(7, 2);
    const auto palette = DistinctPalette();
    // 14 pels in 20 bits of one sub-block; the end code in a sub-block of
    // its own after it.
    std::vector<int> codes = test::LzwCodes(std::vector<std::uint8_t>(14, 3), 2);
    const int end = codes.back();
    codes.pop_back();
    Bytes data{2};
    const Bytes pixels = test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, 2)), {}, false);
    ASSERT_EQ(pixels.size(), 4u);
    data.insert(data.end(), pixels.begin(), pixels.end());
    data.insert(data.end(), {1, std::uint8_t(end), 0, 0x3B});
    OpenImage(data);
    FrameDesc = FRAMEDESC{0, 0, 7, 2, 0};
    DecodeImage(7, 2, palette.data(), 0, -1);
    EXPECT_EQ(ImageDataEnded(), 0);
    EXPECT_EQ(std::fgetc(ImageFile), 1);  // the end code's sub-block is still unread
}

TEST_F(RasterTest, EmptyAndOversizedImagesWriteOnlyInsideTheScreen)
{
    BuildSurface(10, 10);
    const auto palette = DistinctPalette();
    Draw(0, 0, 10, 10, std::vector<std::uint8_t>(100, 1), palette);
    const std::vector<BYTE> base(PixelBuffer, PixelBuffer + 120);
    // Width 0 and height 0 write nothing.
    Draw(3, 3, 0, 4, std::vector<std::uint8_t>(4, 2), palette);
    Draw(3, 3, 4, 0, std::vector<std::uint8_t>(4, 2), palette);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), PixelBuffer));
    // Reaching beyond the right and bottom edges: only the part on the screen.
    Draw(8, 7, 6, 6, std::vector<std::uint8_t>(36, 2), palette);
    DesktopPicture p = Window();
    for (LONG v = 0; v < 10; v++)
        for (LONG u = 0; u < 10; u++)
            ASSERT_EQ(p.At(u, v), palette[u >= 8 && v >= 7 ? 2 : 1]) << u << "," << v;
    for (LONG offset = 0; offset < 120; offset++) {
        if (offset % 12 >= 10) {
            ASSERT_EQ(PixelBuffer[offset], base[size_t(offset)]) << offset;
        }
    }
    // Far off the screen: nothing at all.
    const std::vector<BYTE> now(PixelBuffer, PixelBuffer + 120);
    Draw(65000, 65000, 3, 3, std::vector<std::uint8_t>(9, 2), palette);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), PixelBuffer));
}

TEST_F(RasterTest, IndicesBeyondTheColourMapDrawNothing)
{
    BuildSurface(4, 1);
    const auto palette = DistinctPalette();
    Draw(0, 0, 4, 1, std::vector<std::uint8_t>(4, 1), palette);
    // Minimum code size 9: roots 0..511; 300 and 511 have no colour.
    Bytes data{9};
    const Bytes blocks = test::SubBlocks(test::PackCodes(test::WithDecoderWidths({512, 2, 300, 511, 3, 513}, 9)));
    data.insert(data.end(), blocks.begin(), blocks.end());
    DrawRaw(0, 0, 4, 1, data, palette);
    const DesktopPicture p = Window();
    ExpectWindow(p, 0, 0, palette[2]);
    ExpectWindow(p, 1, 0, palette[1]);
    ExpectWindow(p, 2, 0, palette[1]);
    ExpectWindow(p, 3, 0, palette[3]);
}

TEST_F(RasterTest, ScreenOfExactlyTheStaticBufferFillsItToTheLastByte)
{
    BuildSurface(1024, 768);
    ASSERT_EQ(ImageInfo.width * ImageInfo.height, PIXEL_BUFFER_BYTES);
    std::vector<std::uint8_t> indices(1024 * 768);
    for (size_t i = 0; i < indices.size(); i++)
        indices[i] = std::uint8_t((i / 1024 + i % 1024) & 0xFF);
    const auto palette = DistinctPalette();
    Draw(0, 0, 1024, 768, indices, palette);
    EXPECT_EQ(PixelBuffer[PIXEL_BUFFER_BYTES - 1], ColourMap[indices[1023]]);
    EXPECT_EQ(PixelBuffer[0], ColourMap[indices[767 * 1024]]);
    const DesktopPicture p = Window();
    ExpectWindow(p, 1023, 0, palette[indices[1023]]);
    ExpectWindow(p, 0, 767, palette[indices[767 * 1024]]);
    ExpectWindow(p, 512, 384, palette[indices[384 * 1024 + 512]]);
}

TEST_F(RasterTest, LargeScreensGetBuffersOfTheirOwnSize)
{
    const auto palette = DistinctPalette();
    for (auto [width, height] : {std::pair<LONG, LONG>{1920, 1080}, {1001, 999}}) {
        SCOPED_TRACE(width);
        BuildSurface(width, height);
        const LONG stride = (width + 3) / 4 * 4;
        ASSERT_EQ(ImageInfo.width, stride);
        ASSERT_EQ(ImageInfo.height, height);
        std::vector<std::uint8_t> indices(size_t(width) * size_t(height));
        for (size_t i = 0; i < indices.size(); i++)
            indices[i] = std::uint8_t((i * 7 / size_t(width)) & 0xFF);
        Draw(0, 0, width, height, indices, palette);
        const DesktopPicture p = Window();
        ASSERT_EQ(p.width, width);
        for (LONG v = 0; v < height; v += 97)
            for (LONG u = 0; u < width; u += 31)
                ASSERT_EQ(p.At(u, v), palette[indices[size_t(v) * size_t(width) + size_t(u)]]) << u << "," << v;
        ExpectWindow(p, width - 1, 0, palette[indices[size_t(width) - 1]]);
        CloseSurface();
    }
}

TEST_F(RasterTest, AStopRequestEndsTheWalkAtTheNextRow)
{
    BuildSurface(8, 8);
    const auto palette = SmallPalette();
    Draw(0, 0, 8, 8, std::vector<std::uint8_t>(64, 1), palette);
    RequestDecodeStop();
    Draw(0, 0, 8, 8, std::vector<std::uint8_t>(64, 2), palette);
    const DesktopPicture p = Window();
    for (LONG i = 0; i < 64; i++)
        ASSERT_EQ(p.At(i % 8, i / 8), palette[i < 8 ? 2 : 1]) << i;
}

}  // namespace
