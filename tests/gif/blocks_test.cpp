// Whole block streams through DecodeThread on the headless desktop: what is
// published, how often and when.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/gif/raster_support.h"

namespace {

using test::Bytes;
using test::GifWriter;
using namespace std::chrono_literals;

using test::BLUE, test::GREEN, test::RED, test::YELLOW;
// The expected colours below follow from this table: index 1 shows as GREEN, 2 as BLUE and 3 as
// YELLOW.
const std::vector<std::uint32_t>& GLOBAL = test::FOUR_COLOURS;
// Bit 7 of the packed byte announces the table and its low three bits n give 2 << n entries: n = 1
// makes 4. The byte must agree with the table written after it, or the decoder would take palette
// bytes for blocks.
constexpr std::uint8_t GLOBAL_TABLE = 0x81;  // a global table of 4 entries

// Declared ahead because the fixture takes these images by reference while the struct is defined
// further down. Both unnamed namespaces of a source file are the same one, so it is the same type.
struct DisposedImage;

class BlocksTest : public test::SurfaceTest {
protected:
    // Runs a file of these images (animated: two passes) and checks every
    // publish against the disposal model.
    void ExpectDisposals(const std::vector<DisposedImage>& images, int background, bool animated);

    // A 4 x 4 screen with the global table, then the blocks.
    static GifWriter Screen(int width = 4, int height = 4)
    {
        GifWriter w;
        w.Header(width, height, GLOBAL_TABLE).ColourTable(GLOBAL);
        return w;
    }
    void Load(const GifWriter& w) { LoadFile(w.WriteTemp("stream-" + std::to_string(fileCount++) + ".gif")); }
    // A green image, then a blue one after a delay (hundredths of a second).
    static GifWriter GreenThenBlue(int delay)
    {
        auto w = Screen();
        w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2)
            .GraphicControl(delay)
            .Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 2), 2)
            .Trailer();
        return w;
    }

    // Every pel of picture p.
    static std::vector<ULONG> Pels(const DesktopPicture& p)
    {
        // Row by row from the top left, so that pel (u, v) lands at v * width + u. The expected
        // vectors in the tests are laid out the same way and can be compared whole.
        std::vector<ULONG> out;
        for (LONG v = 0; v < p.height; v++)
            for (LONG u = 0; u < p.width; u++)
                out.push_back(p.At(u, v));
        return out;
    }
    static std::vector<ULONG> Filled(size_t n, ULONG colour) { return std::vector<ULONG>(n, colour); }

    // An ASSERT cannot stand in a function that returns a value, so a thread that does not end is
    // only recorded here and the log is returned all the same. Callers therefore assert the number
    // of publishes before they index them.
    std::vector<test::Publish> Run(const GifWriter& w)
    {
        Load(w);
        EXPECT_TRUE(RunDecoder()) << "the decoding thread did not end by itself";
        return log.All();
    }

    static double Ms(std::chrono::steady_clock::duration d)
    {
        // Kept as a fraction: 9.6 ms stays 9.6 instead of being cut to 9, which matters for the
        // tight lower bounds on pauses.
        return std::chrono::duration<double, std::milli>(d).count();
    }

    // Runs run with the decoding thread's timed waits told instead of taken,
    // so that its pauses are known exactly however fast the machine is:
    // each as (publishes before it, ms). The test's own polling is left out.
    template <typename F>
    std::vector<std::pair<size_t, ULONG>> TellingPauses(F run)
    {
        std::mutex mutex;
        std::vector<std::pair<size_t, ULONG>> pauses;
        const std::thread::id self = std::this_thread::get_id();
        DesktopSetWaitObserver([&](ULONG ms) {
            if (std::this_thread::get_id() == self)
                return;
            const std::lock_guard<std::mutex> hold(mutex);
            pauses.emplace_back(log.Count(), ms);
        });
        run();
        DesktopSetWaitObserver({});
        return pauses;
    }
};

TEST_F(BlocksTest, OneImageIsPublishedOnceAndTheThreadEndsAtTheTrailer)
{
    auto w = Screen();
    // A minimum code size of 2 bits covers the indices 0 to 3, the whole of the global table.
    w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2).Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 1u);
    EXPECT_EQ(Pels(publishes[0].picture), Filled(16, GREEN));
    EXPECT_EQ(AnimationSeen, 0);
}

TEST_F(BlocksTest, ImagesWithoutDelayFollowEachOtherAndTheLastStays)
{
    auto w = Screen();
    for (std::uint8_t i : {1, 2, 3})
        w.GraphicControl(0).Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, i), 2);
    w.Trailer();
    std::vector<test::Publish> publishes;
    const auto pauses = TellingPauses([&] { publishes = Run(w); });
    EXPECT_EQ(pauses, (std::vector<std::pair<size_t, ULONG>>{}));
    ASSERT_EQ(publishes.size(), 3u);
    EXPECT_EQ(Pels(publishes[0].picture), Filled(16, GREEN));
    EXPECT_EQ(Pels(publishes[1].picture), Filled(16, BLUE));
    EXPECT_EQ(Pels(publishes[2].picture), Filled(16, YELLOW));
    EXPECT_EQ(Pels(Window()), Filled(16, YELLOW));
}

TEST_F(BlocksTest, ADelayMakesTheFileReplayWithThePauseBeforeEachImage)
{
    auto w = Screen();
    // Delays count hundredths of a second, so 1 asks for 10 ms.
    w.GraphicControl(1).Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 2), 2).Trailer();
    Load(w);
    // The file holds one image, so six publishes take the first pass and five replays.
    ASSERT_TRUE(RunDecoderFor(6));
    const auto publishes = log.All();
    EXPECT_EQ(AnimationSeen, 1);
    for (size_t i = 1; i < publishes.size(); i++)
        EXPECT_GE(Ms(publishes[i].time - publishes[i - 1].time), 9.0) << i;
}

TEST_F(BlocksTest, ADelayOfFiftyPausesHalfASecondBeforeTheNextImage)
{
    Load(GreenThenBlue(50));
    ASSERT_TRUE(RunDecoderFor(3));
    const auto publishes = log.All();
    EXPECT_EQ(Pels(publishes[0].picture), Filled(16, GREEN));
    EXPECT_EQ(Pels(publishes[1].picture), Filled(16, BLUE));
    EXPECT_GE(Ms(publishes[1].time - publishes[0].time), 495.0);
    EXPECT_EQ(Pels(publishes[2].picture), Filled(16, GREEN));
}

// The same file with its pauses told: the delay is the one pause, of
// exactly 500 ms, and the replay begins with the first image at once
// after the trailer.
TEST_F(BlocksTest, TheDelayIsTheOnlyPauseAndTheReplayFollowsTheTrailerAtOnce)
{
    Load(GreenThenBlue(50));
    auto pauses = TellingPauses([&] { EXPECT_TRUE(RunDecoderFor(3)); });
    // Waits after the third publish belong to the stop.
    pauses.erase(std::remove_if(pauses.begin(), pauses.end(), [](const auto& p) { return p.first >= 3; }),
                 pauses.end());
    EXPECT_EQ(pauses, (std::vector<std::pair<size_t, ULONG>>{{1, 500}}));
    const auto publishes = log.All();
    ASSERT_GE(publishes.size(), 3u);
    EXPECT_EQ(Pels(publishes[2].picture), Filled(16, GREEN));
}

TEST_F(BlocksTest, StoppingCutsALongPauseShort)
{
    Load(GreenThenBlue(60000));
    // The stop comes once the first image is out, so that the thread is
    // on its way into the pause however slowly it got there.
    std::thread stopper([this] {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (log.Count() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        RequestDecodeStop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunDecoder(60000));
    stopper.join();
    // The pause is ten minutes: only the stop can have ended it.
    EXPECT_LT(Ms(std::chrono::steady_clock::now() - start), 30000.0);
    EXPECT_EQ(log.Count(), 1u);
}

TEST_F(BlocksTest, AThreadAskedToStopBeforeItStartsReadsNothing)
{
    auto w = Screen();
    // The file is valid and would publish one image, so an empty log can only be due to the stop
    // requested before the run.
    w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2).Trailer();
    Load(w);
    RequestDecodeStop();
    EXPECT_TRUE(RunDecoder(5000));
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(BlocksTest, TransparencyHoldsForTheNextImageOnly)
{
    auto w = Screen();
    // Indices 2 and 3 only, drawn twice over green: the first time 2 is transparent, the second
    // time there is no graphic control and 2 has to be drawn.
    const std::vector<std::uint8_t> mixed = {2, 3, 2, 3, 3, 2, 3, 2, 2, 2, 3, 3, 3, 3, 2, 2};
    w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2)
        .GraphicControl(0, 2)
        .Image(0, 0, 4, 4, mixed, 2)
        .Image(0, 0, 4, 4, mixed, 2)
        .Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 3u);
    std::vector<ULONG> seeThrough;
    std::vector<ULONG> drawn;
    for (std::uint8_t i : mixed) {
        // Where the index is 2, the first of the two shows the green underneath and the second
        // shows blue. Index 3 is yellow in both.
        seeThrough.push_back(i == 2 ? GREEN : YELLOW);
        drawn.push_back(i == 2 ? BLUE : YELLOW);
    }
    EXPECT_EQ(Pels(publishes[1].picture), seeThrough);
    EXPECT_EQ(Pels(publishes[2].picture), drawn);
}

TEST_F(BlocksTest, TheLastGraphicControlBeforeAnImageDecides)
{
    auto w = Screen();
    // The first control would make index 2 transparent and leave the screen green. The second one,
    // without transparency, replaces it, so the image of index 2 must come out blue.
    w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2)
        .GraphicControl(0, 2)
        .GraphicControl(0)
        .Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 2), 2)
        .Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 2u);
    EXPECT_EQ(Pels(publishes[1].picture), Filled(16, BLUE));
}

TEST_F(BlocksTest, ShortGraphicControlFieldsCountAsZero)
{
    auto w = Screen();
    // The first extension leaves index 3 and the flag in the buffer; the
    // second carries only its packed byte: transparent index 0, no delay.
    w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2)
        .GraphicControl(0, 3)
        .Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2)
        .Raw({0x21, 0xF9, 1, 0x01, 0})
        .Image(0, 0, 4, 4, {0, 3, 0, 3, 3, 0, 3, 0, 0, 0, 0, 0, 3, 3, 3, 3}, 2)
        // An empty first sub-block is the terminator: the image after it stays an image.
        .Raw({0x21, 0xF9, 0})
        .Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 2), 2)
        .Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 4u);
    const std::vector<std::uint8_t> third = {0, 3, 0, 3, 3, 0, 3, 0, 0, 0, 0, 0, 3, 3, 3, 3};
    std::vector<ULONG> expected;
    // Index 0 lets the green of the second image through. Had the 3 of the first extension been
    // kept as the transparent index, the pels of index 3 would be green instead and those of index
    // 0 drawn.
    for (std::uint8_t i : third)
        expected.push_back(i == 0 ? GREEN : YELLOW);
    EXPECT_EQ(Pels(publishes[2].picture), expected);
    EXPECT_EQ(Pels(publishes[3].picture), Filled(16, BLUE));
    EXPECT_EQ(AnimationSeen, 0);
}

TEST_F(BlocksTest, ZeroBytesAreSkippedAfterAnImageButBeginAnImageAfterAnExtension)
{
    auto w = Screen();
    // The two rectangles differ so that the last image shows which descriptor it took. Its data
    // holds a single pel, which is all that the 1 x 1 rectangle of the second image needs.
    w.Image(1, 1, 2, 2, std::vector<std::uint8_t>(4, 1), 2)
        .Raw({0, 0, 0})
        .Image(0, 0, 1, 1, {2}, 2)
        .GraphicControl(0)
        .Raw({0})
        .ImageData(2, test::SubBlocks(test::LzwEncode({3}, 2)))
        .Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 3u);
    EXPECT_EQ(publishes[1].picture.At(0, 0), BLUE);
    EXPECT_EQ(publishes[1].picture.At(1, 1), GREEN);
    // No descriptor: the previous one (1 x 1 at 0, 0) again.
    EXPECT_EQ(publishes[2].picture.At(0, 0), YELLOW);
    // Still green from the first image: had its 2 x 2 rectangle at 1, 1 been taken again, the
    // yellow pel would have landed here.
    EXPECT_EQ(publishes[2].picture.At(1, 1), GREEN);
}

TEST_F(BlocksTest, AStrayByteBeginsAnImageWithThePreviousDescriptor)
{
    struct Case {
        const char* name;
        bool firstImage;  // an image with a descriptor comes first
        std::vector<std::uint32_t> firstTable;
        // When the reused descriptor announces a local table, a table of that size is read again
        // after the stray byte. It must have as many entries as firstTable, here two.
        std::vector<std::uint32_t> strayTable;  // read after the stray byte
        ULONG expectedColour;
    };
    const Case cases[] = {
        {"before any descriptor: global palette, whole screen", false, {}, {}, BLUE},
        {"after an image without a local table", true, {}, {}, BLUE},
        {"after an image with a local table", true, {0x111111, 0x222222}, {0x333333, 0x444444}, 0x444444},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = Screen();
        if (c.firstImage)
            w.Image(1, 1, 2, 2, std::vector<std::uint8_t>(4, 0), 2, false, c.firstTable);
        // This value is none of the bytes that start an extension (0x21), an image (0x2C) or the
        // trailer (0x3B), and it is not zero.
        w.Raw({0x42});
        w.ColourTable(c.strayTable);
        // A local table of two entries has only the indices 0 and 1, so 1 picks its second colour,
        // 0x444444. Without one, index 2 picks blue from the global table.
        const std::uint8_t index = c.strayTable.empty() ? 2 : 1;
        // The data must fill the rectangle that is in force: 2 x 2 after a first image, the whole
        // 4 x 4 screen when no descriptor has come yet.
        const size_t pels = c.firstImage ? 4 : 16;
        w.ImageData(2, test::SubBlocks(test::LzwEncode(std::vector<std::uint8_t>(pels, index), 2))).Trailer();
        const auto publishes = Run(w);
        ASSERT_EQ(publishes.size(), c.firstImage ? 2u : 1u);
        const DesktopPicture& p = publishes.back().picture;
        EXPECT_EQ(p.At(1, 1), c.expectedColour);
        EXPECT_EQ(p.At(2, 2), c.expectedColour);
        // Pel 3, 3 lies outside the 2 x 2 rectangle at 1, 1. It keeps the window's colour when
        // that descriptor is reused and is drawn only when the image covers the whole screen.
        EXPECT_EQ(p.At(3, 3), c.firstImage ? DESKTOP_WINDOW_BACKGROUND : c.expectedColour);
        CloseSurface();
        ResetDecoderState();
    }
}

TEST_F(BlocksTest, EveryOtherExtensionIsSkippedWithAllItsSubBlocks)
{
    auto w = Screen();
    // The contents are the very bytes that start an image, an extension and the trailer, so a skip
    // that stops early or miscounts would read them as blocks. 255 is the longest a sub-block can
    // be.
    const std::vector<Bytes> blocks = {Bytes(11, 0x2C), Bytes(255, 0x21), Bytes(3, 0x3B)};
    for (std::uint8_t label : {0x01, 0xFE, 0xFF, 0x99})
        w.Extension(label, blocks);
    w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 3), 2).Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 1u);
    EXPECT_EQ(Pels(publishes[0].picture), Filled(16, YELLOW));
}

// The background fill comes before the first image of each pass only (the
// start, and every replay); every later image composes over the picture,
// as with background index 0, which never fills.
TEST_F(BlocksTest, TheBackgroundFillsTheScreenBeforeTheFirstImageOfEachPass)
{
    const std::vector<std::uint32_t> global = {0x101010, 0x202020, 0x303030, 0x404040,
                                               0x505050, 0x606060, 0x707070, 0x808080};
    // Differs from the global table in entry 5 alone, the background index of the cases, so the
    // colour of the fill tells which table it was taken from: 0x606060 is the global one, 0x0A0B0C
    // the local one.
    std::vector<std::uint32_t> local = global;
    local[5] = 0x0A0B0C;
    constexpr int W = 8, H = 6;
    struct Image {
        int left, top, width, height;
        std::vector<std::uint8_t> indices;
        int transparent;
        std::vector<std::uint32_t> localTable;
    };
    // Over the whole screen with column 0 transparent; smaller, with one
    // transparent pel; one pel where the first image left the base.
    std::vector<std::uint8_t> first(W * H, 1);
    // Index 7 is the transparent one, so column 0 keeps whatever lay beneath: the fill or the
    // window's own colour.
    for (int v = 0; v < H; v++)
        first[size_t(v * W)] = 7;
    const Image whole{0, 0, W, H, first, 7, {}};
    const Image wholeLocal{0, 0, W, H, first, 7, local};
    const Image smaller{2, 2, 3, 2, {2, 7, 2, 2, 2, 2}, 7, {}};
    const Image corner{0, 0, 1, 1, {3}, -1, {}};
    const Image lone{1, 1, 3, 3, {4, 7, 4, 7, 4, 7, 4, 7, 4}, 7, {}};
    struct Case {
        const char* name;
        int background;
        int delay;  // above 0: animated, replayed
        std::vector<Image> images;
        size_t publishes;  // followed: two passes when animated
    };
    // The counts are images times passes: three images reach 6 in two passes, while the single
    // image reaches 3 in three.
    const Case cases[] = {
        {"still, index 0", 0, 0, {whole, smaller, corner}, 3},
        {"still, index 5", 5, 0, {whole, smaller, corner}, 3},
        {"still, index 5, first image with a local table", 5, 0, {wholeLocal, smaller, corner}, 3},
        {"animated, index 0", 0, 1, {whole, smaller, corner}, 6},
        {"animated, index 5", 5, 1, {whole, smaller, corner}, 6},
        {"one image animated, index 0", 0, 1, {lone}, 3},
        {"one image animated, index 5", 5, 1, {lone}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GifWriter w;
        // The low bits of 0x82 are 2, which gives 2 << 2 = 8 entries. The images use a minimum
        // code size of 3 to match, as their indices go up to 7.
        w.Header(W, H, 0x82, std::uint8_t(c.background)).ColourTable(global);
        for (const Image& image : c.images)
            w.GraphicControl(c.delay, image.transparent)
                .Image(image.left, image.top, image.width, image.height, image.indices, 3, false,
                       image.localTable);
        w.Trailer();
        Load(w);
        if (c.delay > 0)
            ASSERT_TRUE(RunDecoderFor(c.publishes));
        else
            ASSERT_TRUE(RunDecoder());
        const auto publishes = log.All();
        // A replayed file may publish a few more before it is stopped. Only the first c.publishes
        // are compared.
        ASSERT_GE(publishes.size(), c.publishes);

        // What the viewer must show after each image: the window's own
        // colour until something is drawn, the fill at the start of a pass.
        std::vector<ULONG> screen(W * H, DESKTOP_WINDOW_BACKGROUND);
        for (size_t n = 0; n < c.publishes; n++) {
            const Image& image = c.images[n % c.images.size()];
            const auto& table = image.localTable.empty() ? global : image.localTable;
            // The fill uses the table of the pass's first image, the local one if it has one. It
            // wipes the whole screen, so nothing of the previous pass shows through the
            // transparent pels.
            if (n % c.images.size() == 0 && c.background > 0)
                std::fill(screen.begin(), screen.end(), table[size_t(c.background)]);
            for (int y = 0; y < image.height; y++)
                for (int x = 0; x < image.width; x++) {
                    const int index = image.indices[size_t(y * image.width + x)];
                    if (index != image.transparent)
                        screen[size_t((image.top + y) * W + image.left + x)] = table[size_t(index)];
                }
            EXPECT_EQ(Pels(publishes[n].picture), screen) << "after image " << n;
        }
        CloseSurface();
        CloseImage();
        ResetDecoderState();
    }
}

// An image of few codes needs its own indices mapped, and the fill its
// index besides, which may lie far beyond them.
TEST_F(BlocksTest, TheFillIsExactWhenItsIndexLiesBeyondTheImagesCodes)
{
    std::vector<std::uint32_t> table(64);
    // The steps keep every byte below 256, so all 64 colours differ: entry 0 is 0x030201 and entry
    // 50, the background, is 51 times that, 0x996633.
    for (size_t i = 0; i < table.size(); i++)
        table[i] = std::uint32_t(0x030201 * (i + 1));
    constexpr int W = 6, H = 4, BACKGROUND = 50;
    struct Case {
        const char* name;
        int minCodeSize;
        bool animated;
    };
    // Codes of 2 bits reach only the indices 0 to 3, far from 50. Codes of 6 bits reach 0 to 63
    // and so include the background index.
    const Case cases[] = {{"codes of 2 bits, still", 2, false},
                          {"codes of 2 bits, replayed", 2, true},
                          {"codes of 6 bits, still", 6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GifWriter w;
        w.Header(W, H, 0x85, BACKGROUND).ColourTable(table);
        if (c.animated)
            w.GraphicControl(1, -1);
        w.Image(1, 1, 2, 2, {0, 1, 2, 3}, c.minCodeSize, false, {}).Trailer();
        Load(w);
        if (c.animated)
            ASSERT_TRUE(RunDecoderFor(2));
        else
            ASSERT_TRUE(RunDecoder());
        const auto publishes = log.All();
        ASSERT_GE(publishes.size(), c.animated ? 2u : 1u);
        std::vector<ULONG> screen(W * H, table[BACKGROUND]);
        // The four pels go row by row into the 2 x 2 rectangle at 1, 1, which on a screen 6 wide
        // means positions 7, 8, 13 and 14. All others keep the fill.
        for (int i = 0; i < 4; i++)
            screen[size_t((1 + i / 2) * W + 1 + i % 2)] = table[size_t(i)];
        for (size_t n = 0; n < (c.animated ? 2u : 1u); n++)
            EXPECT_EQ(Pels(publishes[n].picture), screen) << "after image " << n;
        CloseSurface();
        CloseImage();
        ResetDecoderState();
    }
}

TEST_F(BlocksTest, LocalTablesOfTheSmallestAndLargestSize)
{
    std::vector<std::uint32_t> large(256);
    for (size_t i = 0; i < 256; i++)
        large[i] = std::uint32_t(i * 0x010101);
    auto w = Screen();
    // The smallest local table has two entries, so index 1 is its last, 0x654321. The largest has
    // 256 and needs a minimum code size of 8; its entry i is the grey i * 0x010101, so index 254
    // is 0xFEFEFE.
    w.Image(0, 0, 2, 2, std::vector<std::uint8_t>(4, 1), 2, false, {0x123456, 0x654321})
        .Image(2, 2, 2, 2, {255, 254, 128, 1}, 8, false, large)
        .Trailer();
    const auto publishes = Run(w);
    ASSERT_EQ(publishes.size(), 2u);
    EXPECT_EQ(publishes[0].picture.At(0, 0), 0x654321u);
    // (With 256 new colours the bitmap gives up the old ones: only the new image is exact.)
    const DesktopPicture& p = publishes[1].picture;
    EXPECT_EQ(p.At(2, 2), 0xFFFFFFu);
    EXPECT_EQ(p.At(3, 2), 0xFEFEFEu);
    EXPECT_EQ(p.At(2, 3), 0x808080u);
    EXPECT_EQ(p.At(3, 3), 0x010101u);
}

TEST_F(BlocksTest, FilesCutShortShowTheImagesBeforeTheCut)
{
    // One complete green image and no trailer: what follows it is up to each case.
    auto first = [] {
        auto w = Screen();
        w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 1), 2);
        return w;
    };
    struct Case {
        const char* name;
        Bytes tail;
    };
    // Each tail breaks off inside something it has begun. The descriptor has 3 of the 9 bytes that
    // follow its 0x2C, and the local table, of 4 entries by its 0x81, has 3 of its 12 bytes.
    const Case cases[] = {
        {"inside an extension", {0x21, 0xFE, 5, 'a', 'b'}},
        {"inside a graphic control", {0x21, 0xF9, 4, 0x01}},
        {"after an extension label", {0x21}},
        {"inside the zero bytes", {0, 0, 0}},
        {"without a trailer", {}},
        {"inside a descriptor", {0x2C, 0, 0, 1}},
        {"inside a local table", {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = first();
        w.Raw(c.tail);
        const auto publishes = Run(w);
        // Run also requires the thread to end by itself at the end of the file. The cut block must
        // not add a publish of its own.
        ASSERT_EQ(publishes.size(), 1u);
        EXPECT_EQ(Pels(Window()), Filled(16, GREEN));
        CloseSurface();
        ResetDecoderState();
    }
}

TEST_F(BlocksTest, TheRestOfAnImagesDataIsNotReadAsBlocks)
{
    // The end code alone in a later sub-block, then a sub-block of data
    // after it that would read as an image descriptor and a trailer.
    std::vector<int> codes = test::LzwCodes(std::vector<std::uint8_t>(14, 3), 2);
    // The end code closes the list. It is taken off so that the first image can carry it in a
    // sub-block of its own and the second can go without it.
    const int end = codes.back();
    codes.pop_back();
    Bytes data = test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, 2)), {}, false);
    // A sub-block of one byte with the end code, one of three bytes that look like blocks, and the
    // zero that closes the data.
    const Bytes rest = {1, std::uint8_t(end), 3, 0x2C, 0x3B, 0x3B, 0};
    data.insert(data.end(), rest.begin(), rest.end());
    auto w = Screen(7, 2);
    w.Descriptor(0, 0, 7, 2).ImageData(2, data);
    // Pixels followed by padding sub-blocks and no end code at all.
    Bytes padded = test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, 2)), {}, false);
    // One padding sub-block of two zeros and one holding 0x3B, which read as a block would be the
    // trailer and end the file before the third image.
    padded.insert(padded.end(), {2, 0, 0, 1, 0x3B, 0});
    w.Descriptor(0, 0, 7, 2).ImageData(2, padded);
    w.Image(0, 0, 7, 2, std::vector<std::uint8_t>(14, 1), 2).Trailer();
    const auto publishes = Run(w);
    // The third image is published only if the data of both images before it was skipped exactly
    // to its closing zero.
    ASSERT_EQ(publishes.size(), 3u);
    EXPECT_EQ(Pels(publishes[0].picture), Filled(14, YELLOW));
    EXPECT_EQ(Pels(publishes[2].picture), Filled(14, GREEN));
}

}  // namespace

// ---------------------------------------------------------------- disposal

namespace {

constexpr int DW = 8, DH = 6;  // the screen of the disposal cases
// Entry i is the grey 0x101010 * (i + 1). ForeignPalette leaves greys out, so its palettes share
// no colour with this one.
const std::vector<std::uint32_t> DISPOSAL_GLOBAL = {0x101010, 0x202020, 0x303030, 0x404040,
                                                    0x505050, 0x606060, 0x707070, 0x808080};

// The cases fill this in by field order: {2, 1, 3, 2, 2, 3, false, {}, false, 7} is a 3 x 2 image
// at 2, 1 of index 2 with method 3 and transparent index 7. A field added in the middle would
// shift the values after it.
struct DisposedImage {
    int left, top, width, height;
    std::uint8_t index;  // every pel but the transparent column
    int method;          // disposal method in the graphic control before it
    bool interlaced = false;
    std::vector<std::uint32_t> localTable = {};
    bool cancelled = false;  // a second graphic control without disposal follows the first
    int transparent = -1;    // column 0 of the image, when not -1, uses this index
    // The index of image pel (x, y).
    std::uint8_t At(int x) const { return transparent >= 0 && x == 0 ? std::uint8_t(transparent) : index; }
};

// The screen after every publish, by the rules: each image's disposal is
// carried out just before the next image is drawn, the first image of the
// next pass included; interlaced images are published after the second pel
// of each of their rows 0 to 8 as well.
std::vector<std::vector<ULONG>> DisposalModel(const std::vector<DisposedImage>& images, int background,
                                              size_t passes)
{
    std::vector<std::vector<ULONG>> publishes;
    std::vector<ULONG> screen(DW * DH, DESKTOP_WINDOW_BACKGROUND);
    ULONG fill = 0;
    // The image whose disposal is still owed. It is declared outside the loop over passes so that
    // the last image of one pass is disposed of before the first of the next.
    const DisposedImage* pending = nullptr;
    std::vector<ULONG> saved;
    for (size_t pass = 0; pass < passes; pass++) {
        for (size_t n = 0; n < images.size(); n++) {
            const DisposedImage& image = images[n];
            const auto& table = image.localTable.empty() ? DISPOSAL_GLOBAL : image.localTable;
            // The fill covers the whole screen, so a disposal due at the same moment would be
            // overwritten and is left out.
            const bool fillDue = n == 0 && background > 0;
            auto inArea = [](const DisposedImage& i, int u, int v) {
                return u >= i.left && u < i.left + i.width && v >= i.top && v < i.top + i.height && u < DW &&
                       v < DH;
            };
            if (pending != nullptr && !fillDue)
                for (int v = 0; v < DH; v++)
                    for (int u = 0; u < DW; u++)
                        if (inArea(*pending, u, v)) {
                            ULONG& pel = screen[size_t(v * DW + u)];
                            // Method 2 gives back the fill colour of the pass, or the window's own
                            // colour when the background index is 0. Method 3 gives back the copy
                            // taken before the image was drawn. The others leave the picture as it
                            // is.
                            if (pending->method == 2)
                                pel = background > 0 ? fill : DESKTOP_WINDOW_BACKGROUND;
                            else if (pending->method == 3)
                                pel = saved[size_t(v * DW + u)];
                        }
            if (fillDue) {
                fill = table[size_t(background)];
                std::fill(screen.begin(), screen.end(), fill);
            }
            // The copy must come after the disposal and the fill but before any pel is drawn. With
            // two method 3 images in a row, the second then restores a screen from which the first
            // is already gone.
            saved = screen;
            // A second graphic control without disposal replaces the first, so nothing is owed for
            // this image.
            pending = image.cancelled ? nullptr : &image;
            const std::vector<int> rows =
                image.interlaced ? test::InterlacedRows(image.height) : std::vector<int>();
            for (int r = 0; r < image.height; r++) {
                // InterlacedRows turns the order in which rows arrive into their place in the
                // image, so the pictures in between show the rows that have come so far.
                const int y = image.interlaced ? rows[size_t(r)] : r;
                for (int x = 0; x < image.width; x++) {
                    const std::uint8_t index = image.At(x);
                    if (int(index) == image.transparent)
                        continue;
                    const int u = image.left + x, v = image.top + y;
                    // Pels beyond the screen are dropped one by one, yet the row still counts for
                    // the publish below.
                    if (u < DW && v < DH)
                        screen[size_t(v * DW + u)] = table[index];
                    // Reached for x == 1 in any image at least two wide, since only column 0 can
                    // be transparent. An interlaced image of 6 rows thus gives 6 publishes and one
                    // more when it is complete, 7 in all.
                    if (image.interlaced && x == 1 && y < 9)
                        publishes.push_back(screen);
                }
            }
            publishes.push_back(screen);
        }
    }
    return publishes;
}

// count colours, none a grey or a colour of another seed's palette.
std::vector<std::uint32_t> ForeignPalette(std::uint32_t seed, size_t count)
{
    std::vector<std::uint32_t> p;
    for (std::uint32_t k = 0; p.size() < count; k++) {
        // Red and green come from the product, blue is the seed: with seed 1, k = 1 gives
        // 0x9E3701. Palettes of different seeds cannot share a colour because their blue bytes
        // differ.
        const std::uint32_t c = ((k * 0x9E3779B1u) >> 8 & 0xFFFF00u) | (seed & 0xFF);
        // A grey would need red equal to blue, so such colours are passed over, as are repeats.
        // The loop goes on until count colours are found.
        if ((c >> 16) != (c & 0xFF) && std::find(p.begin(), p.end(), c) == p.end())
            p.push_back(c);
    }
    return p;
}

GifWriter DisposalFile(const std::vector<DisposedImage>& images, int background, bool animated)
{
    GifWriter w;
    w.Header(DW, DH, 0x82, std::uint8_t(background)).ColourTable(DISPOSAL_GLOBAL);
    for (const DisposedImage& image : images) {
        // The disposal method sits in bits 2 to 4 of the packed byte: method 3 becomes 0x0C.
        w.GraphicControl(animated ? 1 : 0, image.transparent, std::uint8_t(image.method << 2));
        if (image.cancelled)
            w.GraphicControl(animated ? 1 : 0, image.transparent);
        std::vector<std::uint8_t> indices;
        const std::vector<int> rows = image.interlaced ? test::InterlacedRows(image.height) : std::vector<int>();
        // An index depends on the column alone, so all rows of an image are alike and the order in
        // which interlacing stores them does not change the data.
        for (int r = 0; r < image.height; r++)
            for (int x = 0; x < image.width; x++)
                indices.push_back(image.At(x));
        // Codes of 8 bits whatever the table, because some cases use an index far above 7, such as
        // 200.
        w.Image(image.left, image.top, image.width, image.height, indices, 8, image.interlaced, image.localTable);
    }
    w.Trailer();
    return w;
}

void BlocksTest::ExpectDisposals(const std::vector<DisposedImage>& images, int background, bool animated)
{
    // Two passes when animated, so that the disposal of the last image before the first one of the
    // replay is checked as well.
    const auto want = DisposalModel(images, background, animated ? 2 : 1);
    Load(DisposalFile(images, background, animated));
    // A replayed file does not end by itself and may publish more than the model holds, hence the
    // weaker check on the count. A failed ASSERT leaves only this function, so the caller still
    // closes the surface before its next case.
    if (animated)
        ASSERT_TRUE(RunDecoderFor(want.size()));
    else
        ASSERT_TRUE(RunDecoder());
    const auto publishes = log.All();
    if (animated)
        ASSERT_GE(publishes.size(), want.size());
    else
        ASSERT_EQ(publishes.size(), want.size());
    for (size_t n = 0; n < want.size(); n++)
        EXPECT_EQ(Pels(publishes[n].picture), want[n]) << "publish " << n;
}

}  // namespace

TEST_F(BlocksTest, EachImageIsDisposedOfBeforeTheNextIsDrawn)
{
    const DisposedImage whole{0, 0, DW, DH, 1, 0};
    // Colours that neither the screen's table, the window nor each other
    // share, enough of them that loading one takes the entries of colours
    // nothing shows at that moment.
    const std::vector<std::uint32_t> foreign = ForeignPalette(1, 240);
    const std::vector<std::uint32_t> other = ForeignPalette(2, 240);
    struct Case {
        const char* name;
        int background;
        bool animated;
        std::vector<DisposedImage> images;
    };
    std::vector<Case> cases;
    // Methods 2 and 3 restore something, while 0, 1 and 5 must leave the image in place. The third
    // image covers only part of the second, so both the restored and the overdrawn pels are seen.
    for (int background : {0, 5})
        for (int method : {0, 1, 2, 3, 5})
            cases.push_back({"a smaller second image", background, false,
                             {whole, {2, 1, 3, 2, 2, method, false, {}, false, 7}, {1, 2, 5, 3, 3, 0}}});
    for (int background : {0, 5}) {
        // The image at 5, 4 is 6 x 5 but shows only columns 5 to 7 and rows 4 and 5. Drawing,
        // saving and restoring must all stop at the edge of the screen. The last image leaves
        // column 0 transparent.
        cases.push_back({"partly outside the screen", background, false,
                         {whole, {5, 4, 6, 5, 2, 2}, {4, 3, 4, 3, 3, 0}, {6, 0, 4, 9, 4, 3}, {0, 0, 8, 6, 5, 0, false,
                                                                                           {}, false, 7}}});
        // Nothing is drawn before this image, so what comes back is the window's own colour, or
        // the fill when there is one.
        cases.push_back({"restore-previous on the first image", background, false,
                         {{1, 1, 4, 3, 2, 3}, {3, 2, 3, 3, 3, 0}}});
        cases.push_back({"two restore-previous images in a row", background, false,
                         {whole, {0, 0, 4, 4, 2, 3}, {2, 2, 4, 4, 3, 3}, {1, 1, 2, 2, 4, 0}}});
        cases.push_back({"an interlaced restore-previous image, then another", background, false,
                         {{0, 0, 7, 6, 2, 3, true}, {1, 0, 6, 6, 3, 3, true}, {2, 2, 2, 2, 4, 0}}});
        // Only with background 0 does the replay carry out this disposal. With background 5 the
        // fill of the new pass takes its place.
        cases.push_back({"the last image restores the background before the replay", background, true,
                         {{0, 0, 5, 4, 2, 1}, {2, 1, 6, 5, 3, 2}}});
        cases.push_back({"restore-previous last, replayed", background, true,
                         {{0, 0, 5, 4, 2, 1}, {2, 1, 6, 5, 3, 3, false, {}, false, 7}}});
        cases.push_back({"a later graphic control without disposal decides", background, false,
                         {whole, {2, 1, 3, 2, 2, 2, false, {}, true}, {0, 0, 1, 1, 3, 0}}});
        // Index 9 of the last image exists only in its local table, as the global one has 8
        // entries.
        cases.push_back({"the next palette shares no colour with what is restored", background, false,
                         {whole, {2, 1, 3, 2, 2, 2}, {1, 0, 5, 4, 3, 3, false, foreign}, {3, 0, 2, 2, 9, 0, false,
                                                                                          other}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", background " + std::to_string(c.background) + ", method " +
                     std::to_string(c.images.size() > 1 ? c.images[1].method : c.images[0].method));
        ExpectDisposals(c.images, c.background, c.animated);
        CloseSurface();
        CloseImage();
        ResetDecoderState();
    }
}

// A colour a disposal restores may have lost its entry in the bitmap's
// table: once nothing showed it, a load of many new colours took the entry.
TEST_F(BlocksTest, ARestoredColourIsExactAfterItsEntryWasGivenAway)
{
    // 250 colours nearly fill an 8-bit bitmap's 256 entries, so loading them has to take entries
    // that are in use for nothing.
    std::vector<std::uint32_t> many = test::DistinctPalette(3);
    many.resize(250);
    const std::vector<std::uint32_t> foreign = ForeignPalette(1, 16);
    for (int background : {0, 5}) {
        SCOPED_TRACE("background " + std::to_string(background));
        // The first image hides the whole screen, so neither the window's colour nor the fill
        // 0x606060 shows when the 250 colours are loaded. The disposal before the third image then
        // needs that hidden colour back, exactly, in the 3 x 2 pels at 2, 1.
        const std::vector<DisposedImage> images = {
            {0, 0, DW, DH, 1, 0}, {2, 1, 3, 2, 200, 2, false, many}, {0, 0, 1, 1, 9, 0, false, foreign}};
        ExpectDisposals(images, background, false);
        CloseSurface();
        CloseImage();
        ResetDecoderState();
    }
}
