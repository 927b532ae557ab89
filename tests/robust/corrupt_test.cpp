// Damaged image data in the middle of a stream, through DecodeThread on a
// real surface: the picture up to the fault is shown and the stream goes on
// at the block after the damaged image.
#include "tests/gif/raster_support.h"

namespace {

using test::Bytes;
using test::GifWriter;

using test::BLUE, test::GREEN, test::RED, test::YELLOW;
const std::vector<std::uint32_t>& GLOBAL = test::FOUR_COLOURS;

class CorruptTest : public test::SurfaceTest {};

struct DamageCase {
    const char* name;
    std::vector<int> codes;         // minimum code size 2: clear 4, end 5
    std::vector<ULONG> firstRow;    // the damaged 4 x 1 image as shown
};

// Codes that end the image's pels while sub-blocks of its data remain: what
// remains is data, not blocks, and the next image is drawn as written.
TEST_F(CorruptTest, DataLeftAfterAFaultAreSkippedUpToTheTerminator)
{
    constexpr ULONG NONE = DESKTOP_WINDOW_BACKGROUND;
    const std::vector<DamageCase> cases = {
        // 7 lies beyond the next free code (6) and reads as 6 would, 1 1:
        // 0 completes the image, with the rest of the data left.
        {"code above the table", {4, 1, 7, 0, 0, 0, 0}, {GREEN, GREEN, GREEN, RED}},
        // After a clear code only a root may come.
        {"string code first", {4, 3, 4, 6, 0, 0, 0, 0}, {YELLOW, NONE, NONE, NONE}},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The codes and 40 filler bytes, in sub-blocks of 3 bytes: after the
        // fault, the length byte 3 would begin an image without a descriptor.
        Bytes packed = test::PackCodes(test::WithDecoderWidths(c.codes, 2));
        packed.resize(packed.size() + 40, 0x2C);
        GifWriter w;
        w.Header(4, 2, 0x81).ColourTable(GLOBAL);
        w.Descriptor(0, 0, 4, 1).ImageData(2, test::SubBlocks(packed, {3}));
        w.Image(0, 1, 4, 1, {3, 2, 1, 0}, 2).Trailer();
        LoadFile(w.WriteTemp(std::string("damaged-") + c.name + ".gif"));
        ASSERT_TRUE(RunDecoder());
        EXPECT_EQ(log.Count(), 2u);
        const DesktopPicture p = Window();
        for (LONG u = 0; u < 4; u++)
            EXPECT_EQ(p.At(u, 0), c.firstRow[size_t(u)]) << u;
        const std::vector<ULONG> second = {YELLOW, BLUE, GREEN, RED};
        for (LONG u = 0; u < 4; u++)
            EXPECT_EQ(p.At(u, 1), second[size_t(u)]) << u;
        CloseSurface();
    }
}

}  // namespace
