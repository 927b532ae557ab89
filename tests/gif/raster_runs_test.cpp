// The raster walk in runs against a walk of one LzwDecode and one PutPixel
// per index, on the same surface, base picture and data: placements on and
// off the screen, transparency, interlacing, minimum code sizes on both
// sides of 8, and data that ends early, carries a corrupt code or an early
// end code. Pels, publishes, the file position and the end of the data must
// agree.
#include <algorithm>
#include <random>

#include "tests/gif/raster_support.h"

namespace {

using test::Bytes;

struct Outcome {
    std::vector<BYTE> pels;
    std::size_t publishes = 0;
    long position = 0;
    int dataEnded = 0;
    bool endedEarly = false;  // the walk of one index a call: a negative result before the last pixel
};

class RasterRunsTest : public test::SurfaceTest {
protected:
    static constexpr LONG SCREEN_WIDTH = 13;
    static constexpr LONG SCREEN_HEIGHT = 9;

    // A fresh surface with a base picture that differs from pel to pel.
    void StartScreen(const std::vector<ULONG>& palette)
    {
        BuildSurface(SCREEN_WIDTH, SCREEN_HEIGHT);
        std::vector<std::uint8_t> base;
        for (LONG i = 0; i < SCREEN_WIDTH * SCREEN_HEIGHT; i++)
            base.push_back(std::uint8_t(200 + i % 50));
        OpenImage(test::ImageDataOf(base));
        FrameDesc = FRAMEDESC{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 0};
        DecodeImage(SCREEN_WIDTH, SCREEN_HEIGHT, palette.data(), 0, -1);
        PublishFrame();
    }

    Outcome Finish(std::size_t publishesBefore)
    {
        Outcome o;
        const std::size_t bytes = std::size_t(ImageInfo.width) * std::size_t(ImageInfo.height);
        o.pels.assign(PixelBuffer, PixelBuffer + bytes);
        o.publishes = log.Count() - publishesBefore;
        o.position = std::ftell(ImageFile);
        o.dataEnded = LzwDataEnded();
        CloseSurface();
        CloseImage();
        return o;
    }

    // The screen with its base picture, the image's data open and its
    // descriptor set: the count of publishes so far.
    std::size_t Begin(const FRAMEDESC& d, const Bytes& data, const std::vector<ULONG>& palette)
    {
        StartScreen(palette);
        OpenImage(data);
        FrameDesc = d;
        return log.Count();
    }

    Outcome InRuns(const FRAMEDESC& d, const Bytes& data, const std::vector<ULONG>& palette, LONG interlaced,
                   LONG transparent)
    {
        const std::size_t before = Begin(d, data, palette);
        DecodeImage(d.width, d.height, palette.data(), interlaced, transparent);
        return Finish(before);
    }

    // DecodeImage's steps with one index a call, each through PutPixel.
    Outcome PerIndex(const FRAMEDESC& d, const Bytes& data, const std::vector<ULONG>& palette, LONG interlaced,
                     LONG transparent)
    {
        const std::size_t before = Begin(d, data, palette);
        ProbeColours(palette.data());
        LzwDecode(1, std::fgetc(ImageFile));
        GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, ImageInfo.height, PixelBuffer, DisplaySurface.bitmapInfo);
        std::vector<int> rows(std::size_t(d.height));
        for (LONG y = 0; y < d.height; y++)
            rows[std::size_t(y)] = int(y);
        if (interlaced != 0)
            rows = test::InterlacedRows(int(d.height));
        bool ended = false;
        for (int y : rows) {
            for (LONG x = 0; x < d.width && !ended; x++) {
                const int index = LzwDecode(0, 0);
                if (index < 0)
                    ended = true;
                else
                    PutPixel(x, y, index, transparent);
            }
            if (ended)
                break;
        }
        Outcome o = Finish(before);
        o.endedEarly = ended;
        return o;
    }
};

enum class Data { Whole, Cut, Corrupt, EarlyEnd };

Bytes ImageData(const std::vector<std::uint8_t>& indices, int minCodeSize, Data kind)
{
    std::vector<int> codes = test::LzwCodes(indices, minCodeSize);
    const int clear = 1 << minCodeSize;
    const std::size_t at = codes.size() / 3 + 1;
    switch (kind) {
    case Data::Whole:
        break;
    case Data::Cut:
        codes.resize(codes.size() / 2);  // and no end code
        break;
    case Data::Corrupt:
        // Codes before it made at - 2 entries: NextCode is clear + at. A
        // code above it stays the old code, so the root after it makes
        // entry clear + at + 1 its own prefix, and that entry's chain loops.
        codes[at] = clear + int(at) + 1;
        codes.at(at + 1) = 0;
        codes.at(at + 2) = clear + int(at) + 1;
        break;
    case Data::EarlyEnd:
        codes[at] = clear + 1;
        break;
    }
    Bytes out{std::uint8_t(minCodeSize)};
    const Bytes blocks = test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, minCodeSize)), {7});
    out.insert(out.end(), blocks.begin(), blocks.end());
    out.push_back(0x3B);
    return out;
}

TEST_F(RasterRunsTest, RunsDrawAsOnePutPixelPerIndex)
{
    const FRAMEDESC placements[] = {
        {0, 0, 13, 9, 0},  {3, 2, 6, 4, 0},   {8, 1, 9, 5, 0}, {2, 6, 5, 7, 0},
        {14, 0, 4, 4, 0},  {0, 10, 3, 3, 0},  {0, 0, 1, 12, 0}, {0, 0, 2, 20, 0},
        {12, 8, 30, 2, 0}, {0, 0, 300, 2, 0},
    };
    const auto palette = test::DistinctPalette(3);
    std::mt19937 random(17);
    for (const FRAMEDESC& place : placements) {
        for (LONG interlaced : {0, 1}) {
            for (LONG transparent : {-1, 2, 300}) {
                for (int minCodeSize : {2, 8, 9}) {
                    for (Data kind : {Data::Whole, Data::Cut, Data::Corrupt, Data::EarlyEnd}) {
                        const int values = minCodeSize == 2 ? 4 : 256;
                        std::vector<std::uint8_t> indices(std::size_t(place.width) * std::size_t(place.height));
                        // Runs of a few equal indices, so strings are long and short.
                        for (std::size_t i = 0; i < indices.size(); i++)
                            indices[i] = (i % 5 == 0 || i == 0) ? std::uint8_t(random() % unsigned(values))
                                                                : indices[i - 1];
                        const Bytes data = ImageData(indices, minCodeSize, kind);
                        FRAMEDESC d = place;
                        d.interlaced = interlaced;
                        SCOPED_TRACE(testing::Message()
                                     << d.left << "," << d.top << " " << d.width << "x" << d.height << " interlaced "
                                     << interlaced << " transparent " << transparent << " min " << minCodeSize
                                     << " data " << int(kind));
                        const Outcome expected = PerIndex(d, data, palette, interlaced, transparent);
                        // Each kind of damage lies within the image's pixels, where runs
                        // must stop as one index a call stops.
                        ASSERT_EQ(expected.endedEarly, kind != Data::Whole);
                        const Outcome got = InRuns(d, data, palette, interlaced, transparent);
                        ASSERT_EQ(got.pels, expected.pels);
                        ASSERT_EQ(got.publishes, expected.publishes);
                        ASSERT_EQ(got.position, expected.position);
                        ASSERT_EQ(got.dataEnded, expected.dataEnded);
                    }
                }
            }
        }
    }
}

// A transparent index outside the image's indices, and FrameDesc's interlace
// flag apart from the walk's: the publishes follow the flag, the rows the walk.
TEST_F(RasterRunsTest, PublishesFollowTheDescriptorsFlag)
{
    const auto palette = test::DistinctPalette(5);
    std::vector<std::uint8_t> indices(6 * 12);
    for (std::size_t i = 0; i < indices.size(); i++)
        indices[i] = std::uint8_t(i / 3);
    const Bytes data = test::ImageDataOf(indices);
    for (LONG flag : {0, 1}) {
        for (LONG walk : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "flag " << flag << " walk " << walk);
            const FRAMEDESC d{1, 0, 6, 12, flag};
            const Outcome expected = PerIndex(d, data, palette, walk, 255);
            const Outcome got = InRuns(d, data, palette, walk, 255);
            EXPECT_EQ(got.pels, expected.pels);
            EXPECT_EQ(got.publishes, expected.publishes);
            EXPECT_EQ(got.position, expected.position);
        }
    }
}

}  // namespace
