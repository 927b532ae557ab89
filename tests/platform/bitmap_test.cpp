// 8-bit bitmaps on the headless desktop: their bits, in and out, with rows
// padded to whole words.
#include "tests/platform/graphics_fixture.h"

namespace {

TEST_F(GraphicsTest, BitsRoundTripWithRowsPaddedToWholeWords)
{
    for (LONG cx : {1, 3, 10, 12, 257}) {
        SCOPED_TRACE(cx);
        const LONG cy = 5;
        const HPS ps = MemoryPs(cx, cy);
        const LONG stride = Stride(cx);
        // Rows bottom first; the caller's padding bytes hold junk.
        std::vector<BYTE> in(size_t(stride) * cy, 0xEE);
        for (LONG y = 0; y < cy; y++)
            for (LONG x = 0; x < cx; x++)
                in[size_t(y * stride + x)] = BYTE(1 + (x * 3 + y * 11) % 200);
        InfoBlock info = Info(cx, cy);
        EXPECT_EQ(GpiSetBitmapBits(ps, 0, cy, in.data(), info.info()), cy);
        std::vector<BYTE> out(size_t(stride) * cy + 8, 0x55);
        EXPECT_EQ(GpiQueryBitmapBits(ps, 0, cy, out.data(), info.info()), cy);
        for (LONG y = 0; y < cy; y++)
            for (LONG x = 0; x < stride; x++)
                ASSERT_EQ(out[size_t(y * stride + x)], x < cx ? in[size_t(y * stride + x)] : 0) << x << "," << y;
        // Nothing is written past the rows asked for.
        EXPECT_EQ(out[size_t(stride) * cy], 0x55);
        // Part of the rows: scan lines 2 and 3 only, and a start past the end.
        std::vector<BYTE> two(size_t(stride) * 2);
        EXPECT_EQ(GpiQueryBitmapBits(ps, 2, 2, two.data(), info.info()), 2);
        EXPECT_EQ(std::memcmp(two.data(), out.data() + 2 * stride, size_t(stride) * 2), 0);
        EXPECT_EQ(GpiQueryBitmapBits(ps, 3, 10, two.data(), info.info()), 2);
        EXPECT_EQ(GpiQueryBitmapBits(ps, cy, 1, two.data(), info.info()), 0);
        EXPECT_EQ(GpiQueryBitmapBits(ps, -1, 1, two.data(), info.info()), GPI_ALTERROR);
    }
}

}  // namespace
