// GpiBitBlt on the headless desktop: captures of a window into a bitmap
// and back, blits again of what changed, runs left to the display, rows
// converted eight and 64 pels at a time, clipping, blits from nothing, and
// the blit observer.
#include "tests/platform/graphics_fixture.h"

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace {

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

}  // namespace
