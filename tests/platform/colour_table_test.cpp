// Logical colour tables and their loads into a bitmap's entries: the colour
// probe, palettes in turn over one bitmap, entries recycled and given up,
// loads again against loads afresh.
#include "tests/platform/graphics_fixture.h"

#include <algorithm>
#include <random>
#include <set>

namespace {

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

}  // namespace
