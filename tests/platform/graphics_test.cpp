// Presentation spaces, 8-bit bitmaps, colour and blits on the headless
// desktop: bit transfers with row padding, the colour table, the colour
// probe, palettes in turn over one bitmap, captures, clipping, paint clips,
// the blit observer, and one thread blitting while another paints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/core.h"
#include "platform/desktop.h"
#include "platform/pm.h"

namespace {

MRESULT PaintingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Distinct colours, none of them the window background.
std::vector<ULONG> Palette(ULONG seed, int count = 256)
{
    std::vector<ULONG> p(256, 0);
    for (int i = 0; i < count; i++)
        p[size_t(i)] = (((ULONG(i) + seed) & 0xFF) << 16) | ((ULONG(i * 7 + seed) % 251) << 8) | ((seed * 13) & 0xFF);
    return p;
}

// A block big enough for the header and a full colour table.
struct InfoBlock {
    alignas(4) BYTE bytes[1604] = {};
    BITMAPINFO2* info() { return reinterpret_cast<BITMAPINFO2*>(bytes); }
    ULONG Colour(int entry) const
    {
        RGB2 c;
        std::memcpy(&c, bytes + BITMAPINFO2_COLOURS_OFFSET + 4 * entry, 4);
        return ULONG(c.bRed) << 16 | ULONG(c.bGreen) << 8 | c.bBlue;
    }
};

LONG Stride(LONG cx)
{
    return (cx + 3) & ~3;
}

class GraphicsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PlatformUseHeadlessDesktop(1024, 768); }

    void SetUp() override
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Painting", PaintingProc, CS_SIZEREDRAW, 0);
    }
    void TearDown() override
    {
        platform::SetStoreFills(false);
        platform::SetWideConversion(true);
        DesktopSetBlitObserver({});
        for (HWND f : DesktopFrames())
            WinDestroyWindow(f);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    // A shown frame of cx x cy, all client; returns the client.
    HWND Window(LONG cx, LONG cy)
    {
        ULONG flags = 0;
        HWND client = NULLHANDLE;
        const HWND frame =
            WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Painting", "", WS_VISIBLE, NULLHANDLE, 1, &client);
        WinSetWindowPos(frame, HWND_TOP, 0, 0, cx, cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        return client;
    }
    HPS WindowPs(HWND client, LONG cx, LONG cy)
    {
        SIZEL size{cx, cy};
        return GpiCreatePS(hab, WinOpenWindowDC(client), &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
    }
    // A memory PS with an 8-bit bitmap of cx x cy selected.
    HPS MemoryPs(LONG cx, LONG cy, HBITMAP* bitmap = nullptr)
    {
        const char* data[4] = {nullptr, "Display", nullptr, nullptr};
        const HDC dc = DevOpenDC(hab, OD_MEMORY, "*", 4, const_cast<PSZ*>(data), NULLHANDLE);
        SIZEL size{cx, cy};
        const HPS ps = GpiCreatePS(hab, dc, &size, PU_PELS | GPIT_MICRO | GPIA_ASSOC);
        BITMAPINFOHEADER2 h{};
        h.cbFix = 64;
        h.cx = ULONG(cx);
        h.cy = ULONG(cy);
        h.cPlanes = 1;
        h.cBitCount = 8;
        const HBITMAP bm = GpiCreateBitmap(ps, &h, 0, nullptr, nullptr);
        GpiSetBitmap(ps, bm);
        if (bitmap != nullptr)
            *bitmap = bm;
        header = h;
        return ps;
    }
    InfoBlock Info(LONG cx, LONG cy)
    {
        InfoBlock b;
        BITMAPINFOHEADER2 h{};
        h.cbFix = 64;
        h.cx = ULONG(cx);
        h.cy = ULONG(cy);
        h.cPlanes = 1;
        h.cBitCount = 8;
        std::memcpy(b.bytes, &h, 16);
        return b;
    }
    // Loads the palette and sets pels 0..n-1 of row 0 to colours 0..n-1;
    // returns the pel value each colour got (the probe, as the decoder makes it).
    std::vector<BYTE> Probe(HPS ps, const std::vector<ULONG>& palette, LONG cx, LONG cy, int n = 256)
    {
        EXPECT_TRUE(GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256,
                                           reinterpret_cast<const LONG*>(palette.data())));
        GpiSetBackMix(ps, BM_OVERPAINT);
        for (int i = 0; i < n; i++) {
            GpiSetColor(ps, i);
            const POINTL p{i, 0};
            EXPECT_EQ(GpiSetPel(ps, &p), GPI_OK);
        }
        std::vector<BYTE> bits(size_t(Stride(cx)) * size_t(cy));
        InfoBlock info = Info(cx, cy);
        EXPECT_EQ(GpiQueryBitmapBits(ps, 0, cy, bits.data(), info.info()), cy);
        return std::vector<BYTE>(bits.begin(), bits.begin() + n);
    }
    void Blit(HPS target, HPS source, LONG cx, LONG cy)
    {
        const POINTL pts[3] = {{0, 0}, {cx, cy}, {0, 0}};
        GpiBitBlt(target, source, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
    }
    static DesktopPicture Picture(HWND hwnd)
    {
        DesktopPicture p;
        EXPECT_TRUE(DesktopCaptureWindow(hwnd, p));
        return p;
    }

    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    BITMAPINFOHEADER2 header{};
};

MRESULT PaintingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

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

TEST_F(GraphicsTest, TheProbeGivesPelsThatShowTheTablesColoursExactly)
{
    const LONG cx = 300, cy = 4;
    const HWND client = Window(cx, cy);
    const HPS window = WindowPs(client, cx, cy);
    const HPS ps = MemoryPs(cx, cy);
    const auto palette = Palette(3);
    const std::vector<BYTE> pels = Probe(ps, palette, cx, cy);
    // The colour table of the query says what every pel shows.
    InfoBlock info = Info(cx, cy);
    GpiQueryBitmapBits(ps, 0, 1, nullptr, info.info());
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(info.Colour(pels[size_t(i)]), palette[size_t(i)]) << i;
    // And the window shows them after a blit.
    Blit(window, ps, cx, cy);
    const DesktopPicture p = Picture(client);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(p.At(i, cy - 1), palette[size_t(i)]) << i;
    // Pels outside the bitmap are clipped away, harmlessly.
    const POINTL outside{cx, 0};
    EXPECT_EQ(GpiSetPel(ps, &outside), GPI_OK);
}

TEST_F(GraphicsTest, PalettesInTurnKeepTheColoursOfOldPels)
{
    const LONG cx = 256, cy = 16;
    const HWND client = Window(cx, cy);
    const HPS window = WindowPs(client, cx, cy);
    const HPS ps = MemoryPs(cx, cy);
    InfoBlock info = Info(cx, cy);
    const LONG stride = Stride(cx);

    // First image: 100 colours over the whole bitmap.
    const auto first = Palette(1, 100);
    const std::vector<BYTE> map1 = Probe(ps, first, cx, cy, 100);
    std::vector<BYTE> picture(size_t(stride) * cy, 0);
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            picture[size_t(y * stride + x)] = map1[size_t((x + y * cx) % 100)];
    GpiSetBitmapBits(ps, 0, cy, picture.data(), info.info());

    // Second palette, 150 other colours: 250 in play, all of them exact.
    const auto second = Palette(120, 150);
    const std::vector<BYTE> map2 = Probe(ps, second, cx, cy, 150);
    for (int i = 0; i < 150; i++)
        for (int j = 0; j < 100; j++)
            ASSERT_NE(map2[size_t(i)], map1[size_t(j)]) << "a pel value of the first image was taken";
    GpiSetBitmapBits(ps, 0, cy, picture.data(), info.info());  // the probe's row back
    Blit(window, ps, cx, cy);
    DesktopPicture p = Picture(client);
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            ASSERT_EQ(p.At(x, cy - 1 - y), first[size_t((x + y * cx) % 100)]) << x << "," << y;

    // A third palette of 256 colours: more than 256 in play. Its own colours
    // stay exact; the old ones are approximated by the nearest left.
    const auto third = Palette(200);
    const std::vector<BYTE> map3 = Probe(ps, third, cx, cy);
    GpiQueryBitmapBits(ps, 0, 1, nullptr, info.info());
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(info.Colour(map3[size_t(i)]), third[size_t(i)]) << i;
}

TEST_F(GraphicsTest, UnusedEntriesAreRecycledBeforeAnyColourIsApproximated)
{
    const LONG cx = 256, cy = 2;
    const HPS ps = MemoryPs(cx, cy);
    InfoBlock info = Info(cx, cy);
    // Ten palettes of 200 colours one after the other, each image using only
    // its colour 0: the entries of the others come free again.
    std::vector<ULONG> shown;
    std::vector<BYTE> row(size_t(cx) * cy, 0);
    for (ULONG round = 0; round < 10; round++) {
        const auto palette = Palette(round * 17 + 5, 200);
        const std::vector<BYTE> map = Probe(ps, palette, cx, cy);
        GpiQueryBitmapBits(ps, 0, 1, nullptr, info.info());
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(info.Colour(map[size_t(i)]), palette[size_t(i)]) << round << ":" << i;
        row[round] = map[0];
        shown.push_back(palette[0]);
        // The picture: one pel per round so far, the rest of it colour 0.
        std::vector<BYTE> bits(size_t(cx) * cy, map[0]);
        for (ULONG r = 0; r <= round; r++)
            bits[r] = row[r];
        GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
        GpiQueryBitmapBits(ps, 0, 1, nullptr, info.info());
        for (ULONG r = 0; r <= round; r++)
            ASSERT_EQ(info.Colour(row[r]), shown[r]) << "round " << round << " pel " << r;
    }
}

// A load of the table a bitmap was last loaded with may reuse that load's
// result. The same random run of loads (a few palettes, some with more
// colours than the bitmap can keep), pels, probes and bits, once so and
// once with every load made afresh, must read back the same everywhere.
TEST_F(GraphicsTest, LoadingATableAgainGivesWhatALoadAfreshGives)
{
    // A small bitmap, so that colours come and go from its pels; tables
    // that share colours, one with a colour twice, one of 256 new colours.
    const LONG cx = 8, cy = 3;
    const LONG stride = Stride(cx);
    std::vector<ULONG> twice = Palette(1, 16);
    std::copy(twice.begin(), twice.begin() + 8, twice.begin() + 8);
    const std::vector<std::vector<ULONG>> mixed = {Palette(1, 16), Palette(1, 20), twice, Palette(5, 12),
                                                   Palette(7, 256)};
    // Full tables of distinct colours, as an animation's global table: once
    // the bitmap shows one of them whole, loading it again does not depend
    // on the pels. Two of them differ in a few colours only.
    std::vector<ULONG> nearly = Palette(7, 256);
    nearly[3] = 0x010203;
    nearly[200] = 0x040506;
    const std::vector<std::vector<ULONG>> full = {Palette(7, 256), nearly};
    auto run = [&](const std::vector<std::vector<ULONG>>& palettes, bool reuse, unsigned seed) {
        platform::LoadMemoEnabled = reuse;
        std::mt19937 random(seed);
        const HPS ps = MemoryPs(cx, cy);
        InfoBlock info = Info(cx, cy);
        std::vector<BYTE> bits(size_t(stride) * size_t(cy));
        std::vector<std::vector<ULONG>> seen;
        const std::vector<ULONG>* palette = &palettes[0];
        for (int step = 0; step < 300; step++) {
            switch (random() % 5) {
            case 0:
                palette = &palettes[random() % palettes.size()];
                GpiCreateLogColorTable(ps, 0, LCOLF_CONSECRGB, 0, 256, reinterpret_cast<const LONG*>(palette->data()));
                break;
            case 1: {
                GpiSetColor(ps, LONG(random() % 24));
                const POINTL p{LONG(random() % ULONG(cx)), LONG(random() % ULONG(cy))};
                GpiSetPel(ps, &p);
                break;
            }
            case 2:
                // The probe, as every image starts.
                Probe(ps, *palette, cx, cy, int(cx));
                break;
            default: {
                // A publish: the picture read back, part of it changed to
                // pels the bitmap already has, or to any value.
                GpiQueryBitmapBits(ps, 0, cy, bits.data(), info.info());
                const size_t from = random() % bits.size(), count = random() % 8;
                const bool any = random() % 4 == 0;
                for (size_t i = from; i < std::min(bits.size(), from + count); i++)
                    bits[i] = any ? BYTE(random() % 32) : bits[random() % bits.size()];
                GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
                break;
            }
            }
            GpiQueryBitmapBits(ps, 0, cy, bits.data(), info.info());
            std::vector<ULONG> state(bits.begin(), bits.end());
            std::set<ULONG> colours;
            for (int e = 0; e < 256; e++) {
                state.push_back(info.Colour(e));
                colours.insert(info.Colour(e));
            }
            // No colour is ever shown by two entries.
            EXPECT_EQ(colours.size(), 256u) << "after step " << step;
            seen.push_back(std::move(state));
        }
        GpiDestroyPS(ps);
        platform::LoadMemoEnabled = true;
        return seen;
    };
    for (unsigned seed = 1; seed <= 80; seed++) {
        SCOPED_TRACE(seed);
        const auto& palettes = seed <= 40 ? mixed : full;
        const auto reused = run(palettes, true, seed);
        const auto afresh = run(palettes, false, seed);
        ASSERT_EQ(reused.size(), afresh.size());
        for (size_t step = 0; step < reused.size(); step++)
            ASSERT_EQ(reused[step], afresh[step]) << "after step " << step;
    }
}

TEST_F(GraphicsTest, TheLeastUsedColoursGiveWayWhetherPelsCameWholeOrOneByOne)
{
    // 200 colours: colour i < 199 on 199 - i pels, colour 199 on the rest.
    // A second palette of 156 new colours puts 357 in play with black (the
    // rest of both tables, shown by the fresh bitmap's entry 0), so 101 old
    // entries are given up: those of colours 98 to 198, the least used (and
    // not the lowest entries), however the pels were written. Their pels,
    // in rows 57 to 78 (bands of their own), take the nearest colour left.
    const LONG cx = 256, cy = 96;
    const LONG stride = Stride(cx);
    const auto first = Palette(3, 200);
    const auto second = Palette(140, 156);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "set whole" : "set row by row, then pel by pel");
        const HPS ps = MemoryPs(cx, cy);
        InfoBlock info = Info(cx, cy);
        const std::vector<BYTE> map = Probe(ps, first, cx, cy, 200);
        std::vector<BYTE> bits(size_t(stride) * cy, map[199]);
        std::vector<int> colourAt(size_t(cx) * cy, 199);
        size_t next = size_t(cx);  // row 0 is left to the probe
        for (int i = 0; i < 199; i++)
            for (int n = 0; n < 199 - i && next < colourAt.size(); n++, next++) {
                colourAt[next] = i;
                bits[next / size_t(cx) * size_t(stride) + next % size_t(cx)] = map[size_t(i)];
            }
        if (whole) {
            GpiSetBitmapBits(ps, 1, cy - 1, bits.data() + stride, info.info());
        } else {
            // Half the rows set, the table loaded again (counting them), then
            // the rest set, and one pel drawn on the way.
            GpiSetBitmapBits(ps, 1, cy / 2 - 1, bits.data() + stride, info.info());
            Probe(ps, first, cx, cy, 200);
            GpiSetBitmapBits(ps, cy / 2, cy - cy / 2, bits.data() + size_t(stride) * size_t(cy / 2), info.info());
            GpiSetColor(ps, 199);
            const POINTL p{cx - 1, cy - 1};
            GpiSetPel(ps, &p);
        }
        const std::vector<BYTE> map2 = Probe(ps, second, cx, cy, 156);
        std::vector<BYTE> now(size_t(stride) * cy);
        GpiQueryBitmapBits(ps, 0, cy, now.data(), info.info());
        for (int i = 0; i < 156; i++)
            ASSERT_EQ(info.Colour(map2[size_t(i)]), second[size_t(i)]) << i;
        std::vector<ULONG> left(second.begin(), second.begin() + 156);
        left.insert(left.end(), first.begin(), first.begin() + 98);
        left.push_back(first[199]);
        left.push_back(0);
        auto distance = [](ULONG a, ULONG b) {
            LONG d = 0;
            for (int shift : {0, 8, 16}) {
                const LONG c = LONG((a >> shift) & 0xFF) - LONG((b >> shift) & 0xFF);
                d += c * c;
            }
            return d;
        };
        for (LONG y = 1; y < cy; y++)
            for (LONG x = 0; x < cx; x++) {
                const int colour = colourAt[size_t(y) * size_t(cx) + size_t(x)];
                const ULONG shown = info.Colour(now[size_t(y) * size_t(stride) + size_t(x)]);
                if (colour < 98 || colour == 199) {
                    ASSERT_EQ(shown, first[size_t(colour)]) << "colour " << colour << " at " << x << "," << y;
                } else {
                    LONG nearest = distance(left[0], first[size_t(colour)]);
                    for (const ULONG c : left)
                        nearest = std::min(nearest, distance(c, first[size_t(colour)]));
                    ASSERT_EQ(distance(shown, first[size_t(colour)]), nearest)
                        << "given-up colour " << colour << " at " << x << "," << y << " shows " << std::hex << shown;
                }
            }
        GpiDestroyPS(ps);
    }
}

// A bitmap whose pels show 256 colours, each on its own number of pels,
// and a new table that shares some of them and brings new ones: more than
// 256 in play, so old entries must be given up. A shared colour keeps its
// entry, however lightly used, and an entry given to a colour of the new
// table is never given up again in the same load: every colour of the new
// table is shown by the pel the probe finds for it, the pels of shared
// colours keep their colour, and of the others exactly the least used give
// way, one for each new colour.
TEST_F(GraphicsTest, ColoursSharedWithLightlyUsedEntriesStayExactThroughEvictions)
{
    const LONG cx = 256, cy = 130;
    const LONG stride = Stride(cx);
    const auto old = Palette(3);
    const auto fresh = Palette(100);  // shares no colour with old
    // Old colour k lies on 1 + rank(k) pels: ranks 0 to 255, one each, so
    // that which colours are least used is never a tie.
    auto rank = [](int k) { return (k * 97 + 11) % 256; };
    std::vector<int> ofRank(256);
    for (int k = 0; k < 256; k++)
        ofRank[size_t(rank(k))] = k;
    // The old colour of each pel, row by row from row 1: the probes
    // overwrite row 0, which the most used colour fills, as it fills the
    // rest, and stays the most used.
    std::vector<int> design(size_t(cx), ofRank[255]);
    for (int k = 0; k < 256; k++)
        design.insert(design.end(), size_t(1 + rank(k)), k);
    design.resize(size_t(cx) * size_t(cy), ofRank[255]);
    std::vector<int> pelsOf(256, 0);  // below row 0
    for (size_t i = size_t(cx); i < design.size(); i++)
        pelsOf[size_t(design[i])]++;

    struct Case {
        const char* name;
        std::vector<int> sharedRanks;  // the old colours the new table shares, by rank of use
    };
    std::vector<int> everyOther;
    for (int r = 0; r < 64; r += 2)
        everyOther.push_back(r);
    std::vector<int> allButTheMostUsed;
    for (int r = 0; r < 255; r++)
        allButTheMostUsed.push_back(r);
    std::vector<int> leastUsedHalf;
    for (int r = 0; r < 128; r++)
        leastUsedHalf.push_back(r);
    const std::vector<Case> cases = {
        {"the least used", {0}},
        {"the three least used and the most used", {0, 1, 2, 255}},
        {"every other of the 64 least used", everyOther},
        {"the least used half: all the others give way", leastUsedHalf},
        {"all but the most used, which gives way", allButTheMostUsed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HPS ps = MemoryPs(cx, cy);
        InfoBlock info = Info(cx, cy);
        const std::vector<BYTE> map1 = Probe(ps, old, cx, cy);
        std::vector<BYTE> bits(size_t(stride) * size_t(cy));
        for (LONG y = 0; y < cy; y++)
            for (LONG x = 0; x < cx; x++)
                bits[size_t(y * stride + x)] = map1[size_t(design[size_t(y * cx + x)])];
        GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
        GpiQueryBitmapBits(ps, 0, 1, nullptr, info.info());
        for (int k = 0; k < 256; k++)
            ASSERT_EQ(info.Colour(map1[size_t(k)]), old[size_t(k)]) << "old colour " << k;

        // The new table: its own colours, the shared ones spread over it.
        std::vector<ULONG> table = fresh;
        std::vector<bool> shared(256, false);
        for (size_t j = 0; j < c.sharedRanks.size(); j++) {
            const int k = ofRank[size_t(c.sharedRanks[j])];
            table[(j * 53 + 200) % 256] = old[size_t(k)];
            shared[size_t(k)] = true;
        }
        const std::vector<BYTE> map2 = Probe(ps, table, cx, cy);
        std::vector<BYTE> now(size_t(stride) * size_t(cy));
        GpiQueryBitmapBits(ps, 0, cy, now.data(), info.info());
        for (int i = 0; i < 256; i++)
            EXPECT_EQ(info.Colour(map2[size_t(i)]), table[size_t(i)]) << "colour " << i << " of the new table";

        // Which old colours changed, below the probe's row: of the colours
        // not shared, the least used, one for each colour of the new table
        // that had no entry, all their pels; no pel of any other.
        std::vector<int> changed(256, 0);
        for (LONG y = 1; y < cy; y++)
            for (LONG x = 0; x < cx; x++) {
                const int k = design[size_t(y * cx + x)];
                if (info.Colour(now[size_t(y * stride + x)]) != old[size_t(k)])
                    changed[size_t(k)]++;
            }
        size_t toGiveWay = 256 - c.sharedRanks.size();
        for (int r = 0; r < 256; r++) {
            const int k = ofRank[size_t(r)];
            const bool givesWay = !shared[size_t(k)] && toGiveWay > 0;
            toGiveWay -= givesWay ? 1 : 0;
            EXPECT_EQ(changed[size_t(k)], givesWay ? pelsOf[size_t(k)] : 0)
                << "pels of old colour " << k << " (rank of use " << r << (shared[size_t(k)] ? ", shared" : "")
                << ") changed";
        }
        GpiDestroyPS(ps);
    }
}

TEST_F(GraphicsTest, CaptureOfAWindowIntoABitmapAndBack)
{
    const LONG cx = 20, cy = 10;
    const HWND source = Window(cx, cy);
    const HPS sourcePs = WindowPs(source, cx, cy);
    // Draw a pattern of 5 colours into the window through a bitmap.
    const HPS paint = MemoryPs(cx, cy);
    const auto palette = Palette(9, 5);
    const std::vector<BYTE> map = Probe(paint, palette, cx, cy, 5);
    std::vector<BYTE> bits(size_t(Stride(cx)) * cy);
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            bits[size_t(y * Stride(cx) + x)] = map[size_t((x / 4 + y) % 5)];
    InfoBlock info = Info(cx, cy);
    GpiSetBitmapBits(paint, 0, cy, bits.data(), info.info());
    Blit(sourcePs, paint, cx, cy);
    const DesktopPicture before = Picture(source);

    // A fresh bitmap takes the window's picture: non-zero pels throughout.
    const HPS capture = MemoryPs(cx, cy);
    Blit(capture, sourcePs, cx, cy);
    std::vector<BYTE> got(size_t(Stride(cx)) * cy);
    GpiQueryBitmapBits(capture, 0, cy, got.data(), info.info());
    for (LONG y = 0; y < cy; y++)
        for (LONG x = 0; x < cx; x++)
            ASSERT_NE(got[size_t(y * Stride(cx) + x)], 0) << x << "," << y;
    // And back into another window: the same picture.
    const HWND target = Window(cx, cy);
    Blit(WindowPs(target, cx, cy), capture, cx, cy);
    const DesktopPicture after = Picture(target);
    EXPECT_EQ(after.rgb, before.rgb);
    // An untouched window captures as its background colour.
    const HWND blank = Window(8, 8);
    const HPS blankCapture = MemoryPs(8, 8);
    Blit(blankCapture, WindowPs(blank, 8, 8), 8, 8);
    InfoBlock blankInfo = Info(8, 8);
    std::vector<BYTE> blankBits(64);
    GpiQueryBitmapBits(blankCapture, 0, 8, blankBits.data(), blankInfo.info());
    EXPECT_NE(blankBits[0], 0);
    EXPECT_EQ(blankInfo.Colour(blankBits[0]), DESKTOP_WINDOW_BACKGROUND);
}

// Blitting the same bitmap again converts only the rows it changed since;
// every other way the bitmap or the window can change must still show.
TEST_F(GraphicsTest, BlitsAgainShowEveryChangeSinceTheLastOne)
{
    const LONG cx = 32, cy = 8;  // 256 pels: room for a full palette
    const LONG stride = Stride(cx);
    InfoBlock info = Info(cx, cy);
    const auto palette = Palette(21);
    struct Scene {
        HWND client;
        HPS window, ps, other;
        std::vector<BYTE> map, bits;
    };
    // A window showing a bitmap of 40 colours, blitted once.
    auto build = [&] {
        Scene sc{Window(cx, cy), NULLHANDLE, NULLHANDLE, NULLHANDLE, {}, {}};
        sc.window = WindowPs(sc.client, cx, cy);
        sc.ps = MemoryPs(cx, cy);
        sc.other = MemoryPs(cx, cy);
        sc.map = Probe(sc.ps, palette, cx, cy);
        sc.bits.assign(size_t(stride) * cy, 0);
        for (LONG y = 0; y < cy; y++)
            for (LONG x = 0; x < cx; x++)
                sc.bits[size_t(y * stride + x)] = sc.map[size_t((x + 3 * y) % 40)];
        GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
        Blit(sc.window, sc.ps, cx, cy);
        return sc;
    };
    auto setPel = [](HPS ps, LONG colour, LONG x, LONG y) {
        GpiSetColor(ps, colour);
        const POINTL p{x, y};
        GpiSetPel(ps, &p);
    };
    struct Change {
        const char* what;
        std::function<void(Scene&)> apply;
    };
    const std::vector<Change> changes{
        {"nothing", [](Scene&) {}},
        {"the whole bitmap set again, one row different",
         [&](Scene& sc) {
             sc.bits[size_t(5 * stride + 7)] = sc.map[200];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
         }},
        {"one row changed at both ends, set twice",
         [&](Scene& sc) {
             sc.bits[size_t(5 * stride + 2)] = sc.map[201];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
             sc.bits[size_t(5 * stride + 29)] = sc.map[202];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
         }},
        {"a change shown by another window's blit, then another change",
         [&](Scene& sc) {
             sc.bits[size_t(2 * stride + 3)] = sc.map[203];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
             Blit(WindowPs(Window(cx, cy), cx, cy), sc.ps, cx, cy);
             sc.bits[size_t(2 * stride + 20)] = sc.map[204];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
         }},
        {"most of a row changed, then a pel of it again",
         [&](Scene& sc) {
             for (LONG x = 1; x < cx - 1; x++)
                 sc.bits[size_t(6 * stride + x)] = sc.map[size_t(150 + x)];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
             sc.bits[size_t(6 * stride + 9)] = sc.map[205];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
         }},
        {"two rows set", [&](Scene& sc) {
             std::vector<BYTE> two(size_t(stride) * 2, sc.map[100]);
             GpiSetBitmapBits(sc.ps, 3, 2, two.data(), info.info());
         }},
        {"a pel of the bitmap", [&](Scene& sc) { setPel(sc.ps, 250, 31, 7); }},
        {"the bitmap erased", [&](Scene& sc) { GpiErase(sc.ps); }},
        {"the bitmap captured from another window",
         [&](Scene& sc) {
             const HWND blank = Window(cx, cy);
             Blit(sc.ps, WindowPs(blank, cx, cy), cx, cy);
         }},
        {"another bitmap blitted into part of it",
         [&](Scene& sc) {
             Probe(sc.other, Palette(33), cx, cy, 30);
             const POINTL pts[3] = {{0, 0}, {30, 1}, {0, 0}};
             GpiBitBlt(sc.ps, sc.other, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
         }},
        {"a new palette that gives up entries the pels show",
         [&](Scene& sc) {
             for (LONG i = 0; i < cx * cy; i++)
                 sc.bits[size_t((i / cx) * stride + i % cx)] = sc.map[size_t(i)];
             GpiSetBitmapBits(sc.ps, 0, cy, sc.bits.data(), info.info());
             Blit(sc.window, sc.ps, cx, cy);
             Probe(sc.ps, Palette(140), cx, cy);
         }},
        {"a pel of the window", [&](Scene& sc) {
             GpiCreateLogColorTable(sc.window, 0, LCOLF_CONSECRGB, 0, 1, reinterpret_cast<const LONG*>(&palette[9]));
             setPel(sc.window, 0, 4, 4);
         }},
        {"the window erased", [&](Scene& sc) { GpiErase(sc.window); }},
        {"another bitmap over part of the window",
         [&](Scene& sc) {
             Probe(sc.other, Palette(77), cx, cy, 16);
             const POINTL pts[3] = {{2, 1}, {12, 6}, {0, 0}};
             GpiBitBlt(sc.window, sc.other, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
         }},
        {"part of the same bitmap elsewhere",
         [&](Scene& sc) {
             const POINTL pts[3] = {{0, 0}, {8, 8}, {20, 0}};
             GpiBitBlt(sc.window, sc.ps, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
             ASSERT_EQ(Picture(sc.client).At(0, cy - 1), palette[20]);
         }},
        {"the window shrunk and grown again",
         [&](Scene& sc) {
             const HWND frame = WinQueryWindow(sc.client, QW_PARENT);
             WinSetWindowPos(frame, HWND_TOP, 0, 0, cx / 2, cy / 2, SWP_SIZE);
             WinSetWindowPos(frame, HWND_TOP, 0, 0, cx, cy, SWP_SIZE);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        Scene sc = build();
        change.apply(sc);
        Blit(sc.window, sc.ps, cx, cy);
        // The window shows exactly what the bitmap's pels show.
        std::vector<BYTE> now(size_t(stride) * cy);
        GpiQueryBitmapBits(sc.ps, 0, cy, now.data(), info.info());
        const DesktopPicture p = Picture(sc.client);
        for (LONG y = 0; y < cy; y++)
            for (LONG x = 0; x < cx; x++)
                ASSERT_EQ(p.At(x, cy - 1 - y), info.Colour(now[size_t(y * stride + x)])) << x << "," << y;
        for (HWND f : DesktopFrames())
            WinDestroyWindow(f);
    }
}

TEST_F(GraphicsTest, RunsOfOneIndexOfEveryLengthReachTheWindowExactly)
{
    // Rows of runs of one index, each run's length from a list, the runs in
    // turn of two indices, from several starting columns: runs shorter than
    // a group of eight, groups, runs just under and over the length the
    // conversion writes another way, and runs up to the row's end or one
    // pel short of it, in rows of whole groups and not.
    const std::vector<std::vector<LONG>> rows{
        {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 71, 72, 73},
        {3, 128, 5, 200},
        {0, 304},
        {0, 303, 1},
        {5, 64, 64, 64, 64},
        {8, 56, 8, 63, 1, 65, 100},
        {2, 1, 1, 1, 129, 1, 150},
        {0, 296, 8},
    };
    for (const LONG cx : {301, 304}) {
        SCOPED_TRACE(cx);
        const LONG cy = LONG(rows.size()) + 1;
        const LONG stride = Stride(cx);
        const HWND client = Window(cx, cy);
        const HPS window = WindowPs(client, cx, cy);
        const HPS ps = MemoryPs(cx, cy);
        const std::vector<BYTE> map = Probe(ps, Palette(5), cx, cy, 4);
        InfoBlock info = Info(cx, cy);
        std::vector<BYTE> bits(size_t(stride) * size_t(cy), map[3]);
        // Row 0 (the bottom one) differs from the window first; the rows
        // above it are converted without a look at what the window held.
        for (size_t r = 0; r < rows.size(); r++) {
            BYTE* row = &bits[(r + 1) * size_t(stride)];
            LONG x = 0;
            for (size_t i = 0; i < rows[r].size() && x < cx; i++) {
                const LONG n = std::min(rows[r][i], cx - x);
                std::fill_n(row + x, n, map[i % 2]);
                x += n;
            }
            std::fill(row + x, row + cx, map[2]);
        }
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
            Blit(window, ps, cx, cy);
            std::vector<BYTE> now(size_t(stride) * size_t(cy));
            GpiQueryBitmapBits(ps, 0, cy, now.data(), info.info());
            const DesktopPicture p = Picture(client);
            for (LONG y = 0; y < cy; y++)
                for (LONG x = 0; x < cx; x++)
                    ASSERT_EQ(p.At(x, cy - 1 - y), info.Colour(now[size_t(y * stride + x)])) << x << "," << y;
            // The same runs of the other indices: every pel changes again.
            for (BYTE& b : bits)
                b = b == map[0] ? map[1] : b == map[1] ? map[2] : b == map[2] ? map[3] : map[0];
        }
        WinDestroyWindow(WinQueryWindow(client, QW_PARENT));
    }
}

// What a display shows of presents with fills: puts and fills landing in
// one picture.
struct Screen {
    LONG cx;
    std::vector<ULONG> pels;
    int fills = 0, puts = 0;
    static void Put(void* c, LONG x, LONG y, LONG n, const ULONG* row)
    {
        auto& self = *static_cast<Screen*>(c);
        std::copy_n(row, n, self.pels.begin() + std::ptrdiff_t(y) * self.cx + x);
        self.puts++;
    }
    static void Fill(void* c, LONG x, LONG y, LONG n, ULONG pel)
    {
        auto& self = *static_cast<Screen*>(c);
        std::fill_n(self.pels.begin() + std::ptrdiff_t(y) * self.cx + x, n, pel);
        self.fills++;
    }
};

// With fills on (as for the X server), blits leave long runs of one colour
// unwritten in the store. A random walk of blits of rows of runs (whole and
// partial, at offsets, over runs left by earlier ones), pels set on the
// window, erases and resizes, checked against a model of the window after
// each present with fills, each present of the changes alone, and each
// capture (which writes the runs).
TEST_F(GraphicsTest, RunsLeftToTheDisplayShowWhatTheBitmapShows)
{
    const LONG cx = 1200, cy = 12;
    const LONG stride = Stride(cx);
    platform::SetStoreFills(true);
    const HWND client = Window(cx, cy);
    const HWND frame = WinQueryWindow(client, QW_PARENT);
    const HPS window = WindowPs(client, cx, cy);
    const HPS ps = MemoryPs(cx, cy);
    const auto palette = Palette(9, 4);
    const std::vector<BYTE> map = Probe(ps, palette, cx, cy, 4);
    InfoBlock info = Info(cx, cy);
    std::vector<BYTE> bits(size_t(stride) * cy, map[0]);
    GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
    // Window pels, top row first.
    std::vector<ULONG> model(size_t(cx) * cy, DESKTOP_WINDOW_BACKGROUND);
    auto at = [&](LONG x, LONG yFromBottom) -> ULONG& { return model[size_t(cy - 1 - yFromBottom) * cx + size_t(x)]; };

    Screen screen{cx, std::vector<ULONG>(size_t(cx) * cy, 1)};

    std::mt19937 random(20261221);
    auto below = [&](LONG n) { return LONG(random() % ULONG(n)); };
    auto runLength = [&] {
        const LONG kind = below(10);
        return kind < 4 ? 1 + below(10) : kind < 6 ? 50 + below(30) : 250 + below(450);
    };
    int presents = 0;
    for (int step = 0; step < 600; step++) {
        SCOPED_TRACE(step);
        const LONG op = below(20);
        if (op < 10) {
            // Some rows anew, then a blit of all or part of the bitmap.
            for (LONG y = 0; y < cy; y++) {
                if (below(3) == 0)
                    continue;
                // Flat rows: one to four long runs, four being the most a
                // row keeps; other rows mix in short runs.
                std::vector<LONG> lengths;
                if (below(2) == 0) {
                    lengths.assign(size_t(1 + below(4)), 256);
                    for (LONG left = cx - 256 * LONG(lengths.size()); left > 0; left--)
                        lengths[size_t(below(LONG(lengths.size())))]++;
                } else {
                    for (LONG x = 0; x < cx; x += lengths.back())
                        lengths.push_back(std::min(runLength(), cx - x));
                }
                LONG x = 0;
                for (const LONG n : lengths) {
                    std::fill_n(&bits[size_t(y * stride + x)], n, map[size_t(below(4))]);
                    x += n;
                }
            }
            GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
            LONG sx = 0, sy = 0, w = cx, h = cy, dx = 0, dy = 0;
            if (below(2) == 0) {
                // Narrow ones too, which leave gaps of a pel or two between runs.
                sx = below(cx);
                w = below(3) == 0 ? std::min(cx - sx, 1 + below(3)) : 1 + below(cx - sx);
                sy = below(cy);
                h = 1 + below(cy - sy);
                dx = below(4) == 0 ? below(cx - w + 1) : sx;
                dy = below(4) == 0 ? below(cy - h + 1) : sy;
            }
            const POINTL pts[3] = {{dx, dy}, {dx + w, dy + h}, {sx, sy}};
            ASSERT_EQ(GpiBitBlt(window, ps, 3, pts, ROP_SRCCOPY, BBO_IGNORE), GPI_OK);
            for (LONG y = 0; y < h; y++)
                for (LONG x = 0; x < w; x++)
                    at(dx + x, dy + y) = palette[size_t(std::find(map.begin(), map.end(),
                                                                  bits[size_t((sy + y) * stride + sx + x)]) -
                                                        map.begin())];
        } else if (op < 11) {
            const ULONG colour = 0x00102030u + ULONG(step);
            GpiCreateLogColorTable(window, 0, LCOLF_CONSECRGB, 0, 1, reinterpret_cast<const LONG*>(&colour));
            GpiSetColor(window, 0);
            const POINTL p{below(cx), below(cy)};
            GpiSetPel(window, &p);
            at(p.x, p.y) = colour;
        } else if (op < 15) {
            // A present of all must give every pel: the screen starts blank.
            const bool all = below(2) == 0;
            if (all)
                std::fill(screen.pels.begin(), screen.pels.end(), 1);
            RECTL area{};
            platform::TakeFrameChanges(frame, all, cx, cy, &Screen::Put, &screen, area, nullptr, &Screen::Fill);
            presents++;
            ASSERT_EQ(screen.pels, model) << (all ? "present of all" : "present of the changes");
        } else if (op < 18) {
            const DesktopPicture p = Picture(client);
            for (LONG y = 0; y < cy; y++)
                for (LONG x = 0; x < cx; x++)
                    ASSERT_EQ(p.At(x, y), model[size_t(y) * cx + size_t(x)]) << x << "," << y;
        } else if (op < 19) {
            WinSetWindowPos(frame, HWND_TOP, 0, 0, cx - 37, cy - 3, SWP_SIZE);
            WinSetWindowPos(frame, HWND_TOP, 0, 0, cx, cy, SWP_SIZE);
            for (LONG y = 0; y < cy; y++)
                for (LONG x = 0; x < cx; x++)
                    if (x >= cx - 37 || y >= cy - 3)
                        at(x, y) = DESKTOP_WINDOW_BACKGROUND;
        } else {
            GpiErase(window);
            std::fill(model.begin(), model.end(), DESKTOP_WINDOW_BACKGROUND);
        }
    }
    EXPECT_GT(presents, 100);
    EXPECT_GT(screen.fills, 200) << "runs were left to the display";
    EXPECT_GT(screen.puts, 200);
    platform::SetStoreFills(false);
}

// Rows converted 64 pels at a time (where the processor can) give the
// words, the runs left to the display and the presents of rows converted
// eight at a time: rows of different indices broken by groups of one index
// at every place in a block of 64, and runs short and long, from all 256
// entries of a table whose three bytes all vary, blitted whole and in part.
TEST_F(GraphicsTest, RowsConvertedSixtyFourAtATimeShowWhatEightAtATimeShow)
{
    if (!platform::SetWideConversion(true))
        GTEST_SKIP() << "this processor has no AVX-512 VBMI: rows are converted eight pels at a time only";
    const LONG cx = 1003, cy = 6;
    const LONG stride = Stride(cx);
    std::vector<ULONG> palette(256);
    for (ULONG i = 0; i < 256; i++)
        palette[i] = i << 16 | ((i * 37 + 11) & 0xFF) << 8 | ((i * 101 + 5) & 0xFF);
    ASSERT_EQ(std::set<ULONG>(palette.begin(), palette.end()).size(), 256u);
    ASSERT_EQ(std::count(palette.begin(), palette.end(), DESKTOP_WINDOW_BACKGROUND), 0);

    struct Seen {
        std::vector<std::vector<ULONG>> pictures;  // after every third blit
        std::vector<ULONG> screen;
        int fills = 0, puts = 0;
    };
    auto play = [&](bool wide, bool fills) {
        platform::SetWideConversion(wide);
        platform::SetStoreFills(fills);
        const HWND client = Window(cx, cy);
        const HWND frame = WinQueryWindow(client, QW_PARENT);
        const HPS window = WindowPs(client, cx, cy);
        const HPS ps = MemoryPs(cx, cy);
        const std::vector<BYTE> map = Probe(ps, palette, cx, cy);
        InfoBlock info = Info(cx, cy);
        Seen seen;
        Screen screen{cx, std::vector<ULONG>(size_t(cx) * cy, 1)};
        std::mt19937 random(20270104);
        auto below = [&](LONG n) { return LONG(random() % ULONG(n)); };
        std::vector<BYTE> bits(size_t(stride) * cy);
        for (int step = 0; step < 150; step++) {
            for (LONG y = 0; y < cy; y++) {
                BYTE* row = &bits[size_t(y * stride)];
                if (below(3) == 0) {
                    // Runs alone, long enough for the display to fill.
                    const LONG n = 1 + below(3);
                    for (LONG i = 0; i < n; i++)
                        std::fill(row + cx * i / n, row + cx * (i + 1) / n, map[size_t(below(256))]);
                    continue;
                }
                for (LONG x = 0; x < cx;) {
                    const LONG kind = below(8);
                    const LONG n = std::min(cx - x, kind < 3   ? 1 + below(130)
                                                    : kind < 5 ? 8 + below(40)
                                                    : kind < 6 ? 60 + below(200)
                                                               : 250 + below(500));
                    const BYTE one = map[size_t(below(256))];
                    for (LONG i = 0; i < n; i++)
                        row[x + i] = kind < 3 ? map[size_t(below(256))] : one;
                    x += n;
                }
            }
            GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
            LONG sx = 0, w = cx, dx = 0;
            if (below(3) == 0) {
                sx = below(cx);
                w = 1 + below(cx - sx);
                dx = below(cx - w + 1);
            }
            const POINTL pts[3] = {{dx, 0}, {dx + w, cy}, {sx, 0}};
            GpiBitBlt(window, ps, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
            // A present first: a capture writes the runs into the store.
            RECTL area{};
            platform::TakeFrameChanges(frame, false, cx, cy, &Screen::Put, &screen, area, nullptr, &Screen::Fill);
            if (step % 3 == 0) {
                const DesktopPicture p = Picture(client);
                seen.pictures.emplace_back();
                for (LONG y = 0; y < cy; y++)
                    for (LONG x = 0; x < cx; x++)
                        seen.pictures.back().push_back(p.At(x, y));
            }
        }
        seen.screen = screen.pels;
        seen.fills = screen.fills;
        seen.puts = screen.puts;
        WinDestroyWindow(frame);
        return seen;
    };
    for (const bool fills : {false, true}) {
        SCOPED_TRACE(fills ? "fills on" : "fills off");
        const Seen wide = play(true, fills);
        const Seen narrow = play(false, fills);
        ASSERT_EQ(wide.pictures.size(), narrow.pictures.size());
        for (size_t k = 0; k < wide.pictures.size(); k++)
            ASSERT_EQ(wide.pictures[k], narrow.pictures[k]) << "after blit " << 3 * k;
        EXPECT_EQ(wide.screen, narrow.screen);
        EXPECT_EQ(wide.fills, narrow.fills);
        EXPECT_EQ(wide.puts, narrow.puts);
        if (fills) {
            EXPECT_GT(wide.fills, 0) << "runs were left to the display";
        }
    }
}

TEST_F(GraphicsTest, BlitsAreClippedToBothSurfaces)
{
    const LONG cx = 12, cy = 9;
    const HWND client = Window(cx, cy);
    const HPS window = WindowPs(client, cx, cy);
    const LONG bx = 7, by = 5;
    const HPS ps = MemoryPs(bx, by);
    const auto palette = Palette(4, bx * by);
    const std::vector<BYTE> map = Probe(ps, palette, bx, by, 1);  // loads the table
    for (LONG y = 0; y < by; y++)
        for (LONG x = 0; x < bx; x++) {
            GpiSetColor(ps, y * bx + x);
            const POINTL p{x, y};
            GpiSetPel(ps, &p);
        }
    struct Case {
        POINTL pts[3];
    };
    const std::vector<Case> cases{
        {{{0, 0}, {bx, by}, {0, 0}}},      // inside
        {{{-3, -2}, {4, 3}, {0, 0}}},      // target below-left of the window
        {{{9, 6}, {16, 11}, {0, 0}}},      // target beyond the window's top-right
        {{{0, 0}, {bx, by}, {-2, -1}}},    // source below-left of the bitmap
        {{{2, 2}, {2 + bx, 2 + by}, {3, 2}}},  // source beyond the bitmap's top-right
        {{{0, 0}, {100000, 100000}, {0, 0}}},  // far too large
        {{{5, 5}, {3, 3}, {0, 0}}},        // empty
        {{{-2147483647, 0}, {2147483647, 4}, {0, 0}}},  // extreme coordinates
    };
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(k);
        GpiErase(window);
        ASSERT_EQ(GpiBitBlt(window, ps, 3, cases[k].pts, ROP_SRCCOPY, BBO_AND), GPI_OK);
        const DesktopPicture p = Picture(client);
        const POINTL* t = cases[k].pts;
        for (LONG y = 0; y < cy; y++)
            for (LONG x = 0; x < cx; x++) {
                // The model: inside the target rectangle, mapped to the
                // source, inside the bitmap: its colour; else background.
                ULONG want = DESKTOP_WINDOW_BACKGROUND;
                const long long sx = (long long)x - t[0].x + t[2].x, sy = (long long)y - t[0].y + t[2].y;
                if (x >= t[0].x && x < t[1].x && y >= t[0].y && y < t[1].y && sx >= 0 && sx < bx && sy >= 0 &&
                    sy < by)
                    want = palette[size_t(sy * bx + sx)];
                ASSERT_EQ(p.At(x, cy - 1 - y), want) << x << "," << y;
            }
    }
}

TEST_F(GraphicsTest, BlitsFromNothingDrawNothing)
{
    const HWND client = Window(6, 6);
    const HPS window = WindowPs(client, 6, 6);
    const POINTL pts[3] = {{0, 0}, {6, 6}, {0, 0}};
    // A memory PS without a bitmap, a null handle, a handle of nothing.
    const char* data[4] = {nullptr, "Display", nullptr, nullptr};
    SIZEL size{6, 6};
    const HPS empty =
        GpiCreatePS(hab, DevOpenDC(hab, OD_MEMORY, "*", 4, const_cast<PSZ*>(data), NULLHANDLE), &size, 0x5008);
    GpiSetPel(window, &pts[0]);  // some change to keep
    const DesktopPicture before = Picture(client);
    for (HPS source : {empty, HPS(NULLHANDLE), HPS(0xDEAD)}) {
        GpiBitBlt(window, source, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
        GpiBitBlt(source, window, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
        EXPECT_EQ(Picture(client).rgb, before.rgb);
    }
    // A released PS draws nothing either, and its bitmap can be selected again.
    HBITMAP bm = NULLHANDLE;
    const HPS ps = MemoryPs(6, 6, &bm);
    EXPECT_TRUE(WinReleasePS(ps));
    GpiBitBlt(window, ps, 3, pts, ROP_SRCCOPY, BBO_IGNORE);
    EXPECT_EQ(Picture(client).rgb, before.rgb);
    const HPS again = MemoryPs(6, 6);
    EXPECT_NE(GpiSetBitmap(again, bm), HBM_ERROR);
    EXPECT_EQ(GpiBitBlt(window, ps, 2, pts, ROP_SRCCOPY, BBO_IGNORE), GPI_ERROR);
}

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

TEST_F(GraphicsTest, TheBlitObserverSeesEveryBlitToAWindow)
{
    const LONG cx = 8, cy = 8;
    const HWND client = Window(cx, cy);
    const HPS window = WindowPs(client, cx, cy);
    const HPS ps = MemoryPs(cx, cy);
    struct Seen {
        HWND window;
        bool changed, own;
        ULONG corner;
    };
    std::vector<Seen> seen;
    DesktopSetBlitObserver([&](const DesktopBlit& b) {
        DesktopPicture p;
        b.Copy(p);
        seen.push_back({b.window, b.changed, b.ownThread, p.At(0, cy - 1)});
    });
    const std::vector<BYTE> map = Probe(ps, Palette(6, 1), cx, cy, 1);
    std::vector<BYTE> bits(size_t(cx) * cy, map[0]);
    InfoBlock info = Info(cx, cy);
    GpiSetBitmapBits(ps, 0, cy, bits.data(), info.info());
    Blit(window, ps, cx, cy);                              // changes the window
    Blit(window, ps, cx, cy);                              // changes nothing
    std::thread([&] { Blit(window, ps, cx, cy); }).join();  // from another thread
    Blit(ps, window, cx, cy);                              // not to a window
    Blit(window, NULLHANDLE, cx, cy);                      // from nothing: told, nothing changed
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].window, client);
    EXPECT_TRUE(seen[0].changed);
    EXPECT_TRUE(seen[0].own);
    EXPECT_EQ(seen[0].corner, Palette(6, 1)[0]);
    EXPECT_FALSE(seen[1].changed);
    EXPECT_FALSE(seen[2].own);
    EXPECT_FALSE(seen[3].changed);
    EXPECT_EQ(seen[3].corner, Palette(6, 1)[0]);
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
