// The decoder at the limits of the format, through DecodeThread on a real
// surface of the headless desktop: images far larger than the screen, every
// odd minimum code size, a million images, extensions and image data in
// thousands of sub-blocks.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/gif/raster_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using test::Bytes;
using test::GifWriter;

using test::BLUE, test::GREEN, test::RED, test::YELLOW;
const std::vector<std::uint32_t>& GLOBAL = test::FOUR_COLOURS;
constexpr std::uint8_t GLOBAL_TABLE = 0x81;  // 4 entries

class LimitsTest : public test::SurfaceTest {
protected:
    static GifWriter Screen(int width, int height)
    {
        GifWriter w;
        w.Header(width, height, GLOBAL_TABLE).ColourTable(GLOBAL);
        return w;
    }
    // Runs the whole stream; the thread must end by itself.
    void Run(const GifWriter& w, const std::string& name, ULONG timeoutMs = 60000)
    {
        LoadFile(w.WriteTemp(name));
        ASSERT_TRUE(RunDecoder(timeoutMs)) << "the decoding thread did not end by itself";
    }
    // Image data from codes given by value (widths as the decoder reads them).
    static Bytes CodedData(int minCodeSize, const std::vector<int>& codes, const std::vector<int>& sizes = {})
    {
        return test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, minCodeSize)), sizes);
    }
    void ExpectRow(const DesktopPicture& p, LONG v, const std::vector<ULONG>& colours)
    {
        for (LONG u = 0; u < LONG(colours.size()); u++)
            EXPECT_EQ(p.At(u, v), colours[size_t(u)]) << "at " << u << "," << v;
    }
    static double SecondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Index of image pel (x, y) in the large images below.
std::uint8_t Pattern(size_t x, size_t y) { return std::uint8_t((x + 2 * y) % 4); }

TEST_F(LimitsTest, ImageOf65535SquareOnASmallScreenIsClippedAndEndsWithItsData)
{
    // A few rows of a 65535 x 65535 image: decoding ends with the data, not
    // after the nominal 4.3 G pels. Plain and interlaced (rows 0 and 8 of
    // the first pass land on the screen).
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        const size_t rows = 3;
        std::vector<std::uint8_t> indices(65535 * rows + 5);
        for (size_t i = 0; i < indices.size(); i++)
            indices[i] = Pattern(i % 65535, i / 65535);
        // The indices in stream order: with interlacing, stream row r is
        // image row 8 r.
        auto w = Screen(16, 16);
        w.Descriptor(0, 0, 65535, 65535, interlaced ? 0x40 : 0);
        w.ImageData(2, test::SubBlocks(test::LzwEncode(indices, 2)));
        // The next image lands only if the first left the stream at its end.
        w.Image(15, 15, 1, 1, {3}, 2).Trailer();
        // A walk over the nominal area would take minutes: the thread must
        // end by itself well within the timeout.
        Run(w, interlaced ? "huge-interlaced.gif" : "huge.gif", 20000);
        const DesktopPicture p = Window();
        for (size_t r = 0; r < rows; r++) {
            const LONG screenRow = interlaced ? LONG(r * 8) : LONG(r);
            if (screenRow >= 16)
                continue;
            std::vector<ULONG> colours;
            for (size_t x = 0; x < 16; x++)
                colours.push_back(GLOBAL[Pattern(x, r)]);
            ExpectRow(p, screenRow, colours);
        }
        EXPECT_EQ(p.At(15, 15), YELLOW);
        CloseSurface();
    }
}

struct CodeSizeCase {
    int minCodeSize;
    std::vector<int> codes;          // clear ... end, by value
    std::vector<ULONG> firstRow;     // the 4 x 1 image as shown
};

TEST_F(LimitsTest, EveryMinimumCodeSizeDecodesOrIsDroppedWithoutHarm)
{
    constexpr ULONG NONE = DESKTOP_WINDOW_BACKGROUND;  // a pel the image did not write
    const std::vector<CodeSizeCase> cases = {
        // Clear 1, end 2: only root 0 exists; codes start 1 bit wide, and 3
        // is the string 00.
        {0, {1, 0, 0, 3, 2}, {RED, RED, RED, RED}},
        // Clear 2, end 3.
        {1, {2, 1, 0, 1, 1, 3}, {GREEN, RED, GREEN, GREEN}},
        // Indices of 256 and more write nothing.
        {9, {512, 3, 300, 255, 511, 513}, {YELLOW, NONE, 0x000000, NONE}},
        {11, {2048, 2, 2047, 1, 1500, 2049}, {BLUE, NONE, GREEN, NONE}},
        // Codes would outgrow 12 bits: the data are dropped.
        {12, {4096, 1, 1, 1, 1, 4097}, {NONE, NONE, NONE, NONE}},
        {255, {}, {NONE, NONE, NONE, NONE}},
    };
    for (const CodeSizeCase& c : cases) {
        SCOPED_TRACE("minimum code size " + std::to_string(c.minCodeSize));
        auto w = Screen(4, 2);
        Bytes data = c.minCodeSize <= 11 ? CodedData(c.minCodeSize, c.codes) : test::SubBlocks(Bytes(40, 0xA5));
        w.Descriptor(0, 0, 4, 1).ImageData(c.minCodeSize, data);
        // The stream goes on after the image's data.
        w.Image(0, 1, 4, 1, {2, 2, 2, 2}, 2).Trailer();
        Run(w, "code-size-" + std::to_string(c.minCodeSize) + ".gif");
        EXPECT_EQ(log.Count(), 2u);
        const DesktopPicture p = Window();
        ExpectRow(p, 0, c.firstRow);
        ExpectRow(p, 1, {BLUE, BLUE, BLUE, BLUE});
        CloseSurface();
    }
}

TEST_F(LimitsTest, AMillionTinyImagesAreEachPublished)
{
    // 1 x 1 images, alternating two colours, the last red. The screen is as
    // wide as a palette so that each image's colour probe takes one round.
    // The sanitizer builds run 20,000 unless BILDORA_MILLION_IMAGES=1.
    const char* full = std::getenv("BILDORA_MILLION_IMAGES");
    const size_t kImages = kSanitized && !(full != nullptr && std::string(full) == "1") ? 20000 : 1000000;
    GifWriter w = Screen(256, 1);
    for (size_t i = 0; i < kImages; i++)
        w.Image(0, 0, 1, 1, {std::uint8_t(i % 2 == 0 ? 1 : 0)}, 2);
    w.Trailer();
    const std::string path = w.WriteTemp("million.gif");
    LoadFile(path);
    log.Watch(client, false);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunDecoder(300000)) << "the decoding thread did not end by itself";
    std::printf("%zu images in %.1f s\n", kImages, SecondsSince(start));
    EXPECT_EQ(log.Count(), kImages);
    EXPECT_EQ(Window().At(0, 0), RED);
    std::filesystem::remove(path);
}

TEST_F(LimitsTest, ExtensionsAndImageDataInThousandsOfSubBlocks)
{
    // A comment of 20000 full sub-blocks, an application extension of 100000
    // one-byte sub-blocks, a graphic control extension with 5000 sub-blocks
    // after its fields, then an image whose data come one byte per sub-block.
    std::vector<Bytes> comment(20000, Bytes(255, 'x'));
    std::vector<Bytes> application(100000, Bytes{0x21});
    std::vector<Bytes> control{{0x01, 0, 0, 2}};  // transparent index 2, no delay
    control.resize(5001, Bytes(7, 0x3B));
    std::vector<std::uint8_t> indices(64 * 64);
    for (size_t i = 0; i < indices.size(); i++)
        indices[i] = std::uint8_t((i / 64 + i % 64) % 4);
    auto w = Screen(64, 64);
    w.Extension(0xFE, comment).Extension(0xFF, application).Extension(0xF9, control);
    w.Descriptor(0, 0, 64, 64).ImageData(2, test::SubBlocks(test::LzwEncode(indices, 2), {1}));
    w.Trailer();
    Run(w, "sub-blocks.gif");
    ASSERT_EQ(log.Count(), 1u);
    const DesktopPicture p = Window();
    for (LONG v = 0; v < 64; v++)
        for (LONG u = 0; u < 64; u++) {
            const std::uint8_t index = indices[size_t(v) * 64 + size_t(u)];
            // Index 2 is transparent: the window's own pel stays.
            const ULONG want = index == 2 ? DESKTOP_WINDOW_BACKGROUND : GLOBAL[index];
            ASSERT_EQ(p.At(u, v), want) << u << "," << v;
        }
}

}  // namespace
