// Writes the bundled sample: a small landscape (sky, sun, two hills) as one
// interlaced image, then a cloud drifting across the sky in 16 frames. Each
// frame repaints only the columns that the cloud leaves and enters, sky
// included, so it leaves no trail even though images are drawn over each
// other. Animated, so it plays without end.
//
// Usage: mksample OUT.gif
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/support/gif_builder.h"

namespace {

constexpr int Width = 160;
constexpr int Height = 120;
constexpr int Frames = 16;
constexpr int FrameDelay = 12;  // hundredths of a second
constexpr int Step = Width / Frames;  // how far the cloud moves a frame
// The cloud's extent from its left edge: rows 6..29, columns 1..42.
constexpr int BandTop = 6;
constexpr int BandHeight = 24;
constexpr int CloudWidth = 43;
constexpr int SkyDepth = 88;  // rows over which the sky lightens

// Palette: 16 sky bands, 3 sun colours, 4 + 4 hill greens, 2 cloud whites.
constexpr std::uint8_t Sky = 0, Sun = 16, BackHill = 20, FrontHill = 24, Cloud = 28;
constexpr int Colours = 32;

std::uint32_t Mix(std::uint32_t a, std::uint32_t b, double t)
{
    auto channel = [&](int shift) {
        const double x = double((a >> shift) & 0xFF) * (1 - t) + double((b >> shift) & 0xFF) * t;
        return std::uint32_t(std::lround(x)) << shift;
    };
    return channel(16) | channel(8) | channel(0);
}

std::vector<std::uint32_t> Palette()
{
    std::vector<std::uint32_t> p(Colours, 0);
    for (int i = 0; i < 16; i++)
        p[Sky + i] = Mix(0x285AB4, 0xC8E1FA, i / 15.0);
    p[Sun + 0] = 0xFFE65A;
    p[Sun + 1] = 0xFFBE3C;
    p[Sun + 2] = 0xFFF0AA;
    for (int i = 0; i < 4; i++) {
        p[BackHill + i] = Mix(0x6EB45A, 0x3C7841, i / 3.0);
        p[FrontHill + i] = Mix(0x469632, 0x1E5A23, i / 3.0);
    }
    p[Cloud + 0] = 0xFFFFFF;
    p[Cloud + 1] = 0xDCE4EE;
    return p;
}

double Distance(double x, double y, double cx, double cy) { return std::hypot(x - cx, y - cy); }

// The colour index at (x, y), y from the top, with the cloud's left edge at cloudX.
std::uint8_t Scene(int x, int y, int cloudX)
{
    const double front = 94 + 7 * std::sin(x * 0.07);
    const double back = 80 + 9 * std::sin(x * 0.045 + 1.0);
    if (y >= front)
        return std::uint8_t(FrontHill + std::min(3, int((y - front) / 6)));
    if (y >= back)
        return std::uint8_t(BackHill + std::min(3, int((y - back) / 5)));

    // The cloud: three puffs over a flat base, wrapping round the screen.
    const int dx = ((x - cloudX) % Width + Width) % Width;
    const bool puff = Distance(dx, y, 10, 22) < 9 || Distance(dx, y, 22, 17) < 11 || Distance(dx, y, 34, 23) < 8;
    if (puff && y <= 29)
        return std::uint8_t(Cloud + (y >= 26 ? 1 : 0));

    const double sun = Distance(x, y, 124, 30);
    if (sun < 11)
        return Sun;
    if (sun < 13)
        return Sun + 1;
    if (sun < 14)
        return Sun + 2;
    return std::uint8_t(Sky + std::min(15, y * 16 / SkyDepth));
}

std::vector<std::uint8_t> Pels(int left, int top, int width, int height, int cloudX)
{
    std::vector<std::uint8_t> pels;
    for (int y = top; y < top + height; y++)
        for (int x = left; x < left + width; x++)
            pels.push_back(Scene(x, y, cloudX));
    return pels;
}

// Repaints the columns the cloud leaves and enters as it moves from oldX to
// newX: one image, or two where the band wraps round the right edge.
void Band(test::GifWriter& gif, int oldX, int newX, int minCodeSize)
{
    const int length = Step + CloudWidth;
    const int first = std::min(length, Width - oldX);
    gif.Image(oldX, BandTop, first, BandHeight, Pels(oldX, BandTop, first, BandHeight, newX), minCodeSize);
    if (first < length)
        gif.Image(0, BandTop, length - first, BandHeight, Pels(0, BandTop, length - first, BandHeight, newX),
                  minCodeSize);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mksample OUT.gif\n");
        return 2;
    }
    constexpr int MinCodeSize = 5;  // 32 colours
    test::GifWriter gif;
    gif.Header(Width, Height, std::uint8_t(0xF0 | test::TableSizeCode(Colours)), 0)
        .ColourTable(Palette())
        // Other viewers loop on this; ours replays every animated file anyway.
        .Extension(0xFF, {{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, {1, 0, 0}})
        .Image(0, 0, Width, Height, Pels(0, 0, Width, Height, 0), MinCodeSize, true);
    for (int k = 1; k <= Frames; k++) {
        gif.GraphicControl(FrameDelay);
        Band(gif, (k - 1) * Step % Width, k * Step % Width, MinCodeSize);
    }
    gif.Trailer();
    if (!test::WriteFile(argv[1], gif.bytes())) {
        std::fprintf(stderr, "mksample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
