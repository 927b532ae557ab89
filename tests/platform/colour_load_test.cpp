// Colour table loads as the viewer meets them, through whole files and
// through the platform calls: what a load remembers holds only for the
// bitmap table it was given, the pel counts that decide which entries are
// free follow pels set one by one, and when more than 256 colours are in
// play only as many old colours give way as the new table needs entries.
#include <algorithm>
#include <sstream>

#include "platform/colour_table.h"
#include "tests/gif/raster_support.h"

namespace {

using test::GifWriter;

// One image of a test file, with the colours it shows.
struct Image {
    int left, top, width, height;
    std::vector<std::uint8_t> indices;     // row by row
    std::vector<std::uint32_t> local = {};  // none: the global table
};

LONG Distance(ULONG a, ULONG b)
{
    LONG d = 0;
    for (int shift : {0, 8, 16}) {
        const LONG c = LONG((a >> shift) & 0xFF) - LONG((b >> shift) & 0xFF);
        d += c * c;
    }
    return d;
}

// count colours that neither each other, the window, black nor the four
// colours of the test tables show, from seed on.
std::vector<std::uint32_t> NewColours(std::uint32_t seed, size_t count)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; out.size() < count; i++)
        out.push_back(0x010000u * ((seed + i * 7) % 251 + 1) + 0x000100u * ((seed * 3 + i * 13) % 241 + 7) +
                      (seed + i) % 239 + 5);
    return out;
}

class ColourLoadTest : public test::SurfaceTest {
protected:
    // Runs a file of these images over a global table and returns the last
    // picture published; expected gets the picture drawn exactly.
    DesktopPicture Run(int width, int height, const std::vector<std::uint32_t>& global,
                       const std::vector<Image>& images, std::vector<ULONG>& expected)
    {
        GifWriter w;
        w.Header(width, height, std::uint8_t(0x80 | test::TableSizeCode(global.size()))).ColourTable(global);
        expected.assign(size_t(width) * size_t(height), DESKTOP_WINDOW_BACKGROUND);
        for (const Image& m : images) {
            w.Image(m.left, m.top, m.width, m.height, m.indices, 8, false, m.local);
            const auto& table = m.local.empty() ? global : m.local;
            for (int y = 0; y < m.height; y++)
                for (int x = 0; x < m.width; x++)
                    expected[size_t(m.top + y) * size_t(width) + size_t(m.left + x)] =
                        table[m.indices[size_t(y * m.width + x)]];
        }
        w.Trailer();
        LoadFile(w.WriteTemp("colours-" + std::to_string(fileCount++) + ".gif"));
        EXPECT_TRUE(RunDecoder());
        const auto publishes = log.All();
        EXPECT_EQ(publishes.size(), images.size());
        return publishes.empty() ? DesktopPicture{} : publishes.back().picture;
    }
    // The pels of p that do not show what expected holds.
    static std::vector<size_t> Wrong(const DesktopPicture& p, const std::vector<ULONG>& expected)
    {
        std::vector<size_t> wrong;
        for (LONG v = 0; v < p.height; v++)
            for (LONG u = 0; u < p.width; u++)
                if (p.At(u, v) != expected[size_t(v) * size_t(p.width) + size_t(u)])
                    wrong.push_back(size_t(v) * size_t(p.width) + size_t(u));
        return wrong;
    }
    static std::string Describe(const DesktopPicture& p, const std::vector<ULONG>& expected,
                                const std::vector<size_t>& wrong)
    {
        std::ostringstream s;
        s << wrong.size() << " pels wrong";
        for (size_t k = 0; k < std::min<size_t>(wrong.size(), 4); k++) {
            const LONG u = LONG(wrong[k] % size_t(p.width)), v = LONG(wrong[k] / size_t(p.width));
            s << "; at " << u << "," << v << " " << std::hex << p.At(u, v) << " for " << expected[wrong[k]]
              << std::dec;
        }
        return s.str();
    }
};

// Palette P of 200 colours over the screen, P again, then Q's 16 new
// colours in a square, then P once more: the bitmap's table before that
// last load differs from the one before the second only in the entries Q
// took, all above entry 199. The last load must not be taken for the
// second, which would give Q's entries back to what they showed before.
TEST_F(ColourLoadTest, APaletteBackAfterAnotherWhosePelsStayKeepsEveryColourExact)
{
    std::vector<std::uint32_t> p = NewColours(1, 200);
    p.resize(256, 0);
    const std::vector<std::uint32_t> q = NewColours(90, 16);
    std::vector<std::uint8_t> all(64 * 16);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = std::uint8_t(i % 200);
    std::vector<std::uint8_t> square(16);
    for (size_t i = 0; i < square.size(); i++)
        square[i] = std::uint8_t(i);
    std::vector<ULONG> expected;
    const DesktopPicture shown = Run(64, 16, p,
                                     {{0, 0, 64, 16, all},
                                      {0, 0, 64, 16, all},
                                      {20, 6, 4, 4, square, q},
                                      {0, 0, 2, 2, {7, 8, 9, 10}}},
                                     expected);
    const auto wrong = Wrong(shown, expected);
    EXPECT_TRUE(wrong.empty()) << Describe(shown, expected, wrong);
}

// The same through the platform calls, with and without what loads
// remember: a load over a bitmap table that differs from one met before
// only above entry 63 gets its own result, the one a load afresh gives.
TEST_F(ColourLoadTest, LoadsOverTablesThatDifferOnlyAboveEntry63GiveEachItsOwnResult)
{
    const LONG cx = 64, cy = 16;
    BuildSurface(cx, cy);
    std::vector<ULONG> p = NewColours(1, 200);
    p.resize(256, 0);
    std::vector<ULONG> q = NewColours(90, 16);
    q.resize(256, q[0]);
    // Each run on a surface of its own.
    HPS ps = NULLHANDLE;
    BITMAPINFO2* info = nullptr;
    const BYTE* tableBytes = nullptr;
    auto colourOf = [&](BYTE pel) {
        const BYTE* e = tableBytes + 4 * size_t(pel);
        return ULONG(e[2]) << 16 | ULONG(e[1]) << 8 | ULONG(e[0]);
    };
    // Loads the palette and returns the pel each of its first n colours takes.
    auto load = [&](const std::vector<ULONG>& palette, int n) {
        GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256, reinterpret_cast<const LONG*>(palette.data()));
        GpiSetBackMix(ps, BM_OVERPAINT);
        std::vector<BYTE> pels(static_cast<size_t>(n));
        std::vector<BYTE> row(static_cast<size_t>(cx));
        for (int first = 0; first < n; first += cx) {
            for (int i = first; i < std::min(n, first + int(cx)); i++) {
                GpiSetColor(ps, i);
                const POINTL at{i - first, 0};
                GpiSetPel(ps, &at);
            }
            GpiQueryBitmapBits(ps, 0, 1, row.data(), info);
            for (int i = first; i < std::min(n, first + int(cx)); i++)
                pels[size_t(i)] = row[size_t(i - first)];
        }
        return pels;
    };
    std::vector<BYTE> bits(size_t(cx) * size_t(cy));
    auto sequence = [&]() {
        ps = DisplaySurface.memoryPs;
        info = DisplaySurface.bitmapInfo;
        tableBytes = reinterpret_cast<const BYTE*>(info) + BITMAPINFO2_COLOURS_OFFSET;
        const std::vector<BYTE> mapP = load(p, 200);
        for (size_t i = 0; i < bits.size(); i++)
            bits[i] = mapP[i % 200];
        GpiSetBitmapBits(ps, 0, cy, bits.data(), info);
        load(p, 200);
        GpiSetBitmapBits(ps, 0, cy, bits.data(), info);
        const std::vector<BYTE> mapQ = load(q, 16);
        for (size_t i = 0; i < 16; i++)
            bits[(6 + i / 4) * size_t(cx) + 20 + i % 4] = mapQ[i];
        GpiSetBitmapBits(ps, 0, cy, bits.data(), info);
        const std::vector<BYTE> again = load(p, 200);
        GpiSetBitmapBits(ps, 0, cy, bits.data(), info);
        GpiQueryBitmapBits(ps, 0, 0, nullptr, info);
        for (size_t i = 0; i < 16; i++)
            EXPECT_EQ(colourOf(mapQ[i]), q[i]) << "colour " << i << " of Q";
        for (size_t i = 0; i < 200; i++)
            EXPECT_EQ(colourOf(again[i]), p[i]) << "colour " << i << " of P";
        return std::vector<BYTE>(tableBytes, tableBytes + 1024);
    };
    const std::vector<BYTE> remembered = sequence();
    CloseSurface();
    BuildSurface(cx, cy);
    platform::LoadMemoEnabled = false;
    const std::vector<BYTE> afresh = sequence();
    platform::LoadMemoEnabled = true;
    EXPECT_EQ(remembered, afresh);
}

// A red screen, then a few pels of a colour nothing else shows in a wide
// row (set one by one when the picture is published), then a table of 254
// new colours: 256 in play, so every pel keeps its colour. Were the few
// pels not counted, their entry would look free and go to a new colour.
TEST_F(ColourLoadTest, AFewPelsSetInAWideRowKeepTheirColourThroughTheNextLoad)
{
    const std::uint32_t few = NewColours(40, 1)[0];
    std::vector<std::uint32_t> many = NewColours(120, 254);
    many.push_back(test::RED);
    many.push_back(test::RED);
    std::vector<ULONG> expected;
    const DesktopPicture shown = Run(256, 8, test::FOUR_COLOURS,
                                     {{0, 0, 256, 8, std::vector<std::uint8_t>(256 * 8, 0)},
                                      {100, 5, 3, 1, {0, 0, 0}, {few, few}},
                                      {7, 2, 1, 1, {33}, many}},
                                     expected);
    const auto wrong = Wrong(shown, expected);
    EXPECT_TRUE(wrong.empty()) << Describe(shown, expected, wrong);
}

// 257 colours in play: a red screen, one green pel, then one pel of a table
// of 254 new colours padded with black. One old colour gives way, the least
// used: the green pel takes the nearest colour left; every red pel and the
// new pel stay exact. The padding is one colour, needing one entry.
TEST_F(ColourLoadTest, OnlyAsManyOldColoursGiveWayAsTheNewTableNeedsEntries)
{
    std::vector<std::uint32_t> local = test::DistinctPalette(3);
    local.resize(254);
    local.resize(256, 0);
    std::vector<ULONG> expected;
    const DesktopPicture shown = Run(64, 16, test::FOUR_COLOURS,
                                     {{0, 0, 64, 16, std::vector<std::uint8_t>(64 * 16, 0)},
                                      {5, 5, 1, 1, {1}},
                                      {10, 10, 1, 1, {7}, local}},
                                     expected);
    const auto wrong = Wrong(shown, expected);
    ASSERT_EQ(wrong.size(), 1u) << Describe(shown, expected, wrong);
    ASSERT_EQ(wrong[0], size_t(5 * 64 + 5)) << Describe(shown, expected, wrong);
    // The colours left: red, the new table's.
    LONG nearest = Distance(test::RED, test::GREEN);
    for (const std::uint32_t c : local)
        nearest = std::min(nearest, Distance(c, test::GREEN));
    EXPECT_EQ(Distance(shown.At(5, 5), test::GREEN), nearest) << std::hex << shown.At(5, 5);
}

// The same over an image with transparent pels: 240 old colours on the
// screen, five of them on one pel each outside the image, and a table of
// 20 new colours padded with black: 261 in play, so the five give way and
// nothing else changes, the old colours the transparent pels let through
// included. The table's black words once counted as a colour each, and
// every old colour gave way.
TEST_F(ColourLoadTest, TransparentPelsOverOldColoursKeepThemWhenFewNeedToGiveWay)
{
    std::vector<std::uint32_t> old = NewColours(7, 240);
    old.resize(256, old[100]);  // no black: its padding repeats a colour
    const int width = 64, height = 16;
    const std::vector<std::pair<int, int>> lonely = {{0, 0}, {63, 0}, {0, 15}, {63, 15}, {30, 1}};
    std::vector<std::uint8_t> screen(size_t(width * height));
    for (size_t i = 0; i < screen.size(); i++)
        screen[i] = std::uint8_t(5 + i % 235);
    for (size_t k = 0; k < lonely.size(); k++)
        screen[size_t(lonely[k].second * width + lonely[k].first)] = std::uint8_t(k);
    const std::vector<std::uint32_t> fresh = NewColours(150, 20);
    std::vector<std::uint8_t> image(16 * 8);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = i % 3 == 0 ? 0 : std::uint8_t(1 + i % 19);  // 0 is transparent

    GifWriter w;
    w.Header(width, height, 0x87).ColourTable(old);
    w.Image(0, 0, width, height, screen);
    w.GraphicControl(0, 0);
    w.Image(8, 4, 16, 8, image, 8, false, fresh);
    w.Trailer();
    LoadFile(w.WriteTemp("transparent-over-many.gif"));
    ASSERT_TRUE(RunDecoder());
    const auto publishes = log.All();
    ASSERT_EQ(publishes.size(), 2u);
    const DesktopPicture& shown = publishes.back().picture;

    std::vector<ULONG> expected(screen.size());
    for (size_t i = 0; i < screen.size(); i++)
        expected[i] = old[screen[i]];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            if (image[size_t(y * 16 + x)] != 0)
                expected[size_t((4 + y) * width + 8 + x)] = fresh[image[size_t(y * 16 + x)]];
    std::vector<size_t> wrong = Wrong(shown, expected);
    std::vector<size_t> lonelyAt;
    for (const auto& [u, v] : lonely)
        lonelyAt.push_back(size_t(v * width + u));
    std::sort(lonelyAt.begin(), lonelyAt.end());
    ASSERT_EQ(wrong, lonelyAt) << Describe(shown, expected, wrong);
    // Each of the five shows the nearest colour left.
    std::vector<ULONG> left(fresh.begin(), fresh.end());
    left.push_back(0);
    left.insert(left.end(), old.begin() + 5, old.begin() + 240);
    for (size_t k = 0; k < lonely.size(); k++) {
        LONG nearest = Distance(left[0], old[k]);
        for (const ULONG c : left)
            nearest = std::min(nearest, Distance(c, old[k]));
        EXPECT_EQ(Distance(shown.At(lonely[k].first, lonely[k].second), old[k]), nearest) << "old colour " << k;
    }
}

}  // namespace
