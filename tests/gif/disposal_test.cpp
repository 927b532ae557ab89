// Disposal to the previous picture, on its own: what an image's rectangle
// returns to is what the picture showed just before that image, however
// often the method was used before and whatever area it saved then.
#include "tests/gif/raster_support.h"

namespace {

using test::GifWriter;
using test::BLUE, test::GREEN, test::RED, test::YELLOW;

constexpr std::uint32_t PURPLE = 0x602080;
constexpr int RESTORE_PREVIOUS = 3;

class DisposalTest : public test::SurfaceTest {};

// Green over a red screen, to be restored: its rectangle saved, red. Then
// purple (another table) over the same rectangle, and a smaller yellow
// image inside it, to be restored too: the area saved for it must be taken
// now, purple, not found in what the first restore saved, red, although it
// fits there.
TEST_F(DisposalTest, TheAreaRestoredIsTheOneShownJustBeforeTheImage)
{
    const int side = 8;
    struct Step {
        int left, top, width, height, method;
        std::uint8_t index;
        std::vector<std::uint32_t> local;
    };
    const std::vector<Step> steps = {
        {0, 0, 8, 8, 0, 0, {}},                      // red
        {0, 0, 4, 4, RESTORE_PREVIOUS, 1, {}},       // green, back to red
        {0, 0, 4, 4, 0, 0, {PURPLE, PURPLE}},        // purple, another table
        {1, 1, 2, 2, RESTORE_PREVIOUS, 3, {}},       // yellow, back to purple
        {7, 7, 1, 1, 0, 2, {}},                      // blue, elsewhere
    };
    GifWriter w;
    w.Header(side, side, 0x81).ColourTable(test::FOUR_COLOURS);
    for (const Step& s : steps) {
        w.GraphicControl(0, -1, std::uint8_t(s.method << 2));
        w.Image(s.left, s.top, s.width, s.height, std::vector<std::uint8_t>(size_t(s.width * s.height), s.index),
                2, false, s.local);
    }
    w.Trailer();
    LoadFile(w.WriteTemp("restore-previous.gif"));
    ASSERT_TRUE(RunDecoder());
    const auto publishes = log.All();
    ASSERT_EQ(publishes.size(), steps.size());

    // Each publish: the picture before, with the last image's disposal
    // carried out, and the image drawn over it.
    auto fill = [&](std::vector<ULONG>& p, int left, int top, int width, int height, ULONG colour) {
        for (int v = top; v < top + height; v++)
            for (int u = left; u < left + width; u++)
                p[size_t(v * side + u)] = colour;
    };
    const std::vector<std::vector<ULONG>> after = [&] {
        std::vector<std::vector<ULONG>> out;
        std::vector<ULONG> p(size_t(side * side), RED);
        out.push_back(p);
        fill(p, 0, 0, 4, 4, GREEN);
        out.push_back(p);
        fill(p, 0, 0, 4, 4, PURPLE);  // over the red the green's disposal gave back
        out.push_back(p);
        fill(p, 1, 1, 2, 2, YELLOW);
        out.push_back(p);
        fill(p, 1, 1, 2, 2, PURPLE);
        fill(p, 7, 7, 1, 1, BLUE);
        out.push_back(p);
        return out;
    }();
    for (size_t n = 0; n < steps.size(); n++)
        for (int v = 0; v < side; v++)
            for (int u = 0; u < side; u++)
                ASSERT_EQ(publishes[n].picture.At(u, v), after[n][size_t(v * side + u)])
                    << "publish " << n << " at " << u << "," << v;
}

}  // namespace
