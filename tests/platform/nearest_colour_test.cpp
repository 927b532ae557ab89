// The nearest-colour search that a colour table load uses for the entries it
// gives up: it must pick what a look at every colour picks, ties included.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/nearest_colour.h"

namespace {

int EveryColour(const std::vector<ULONG>& set, ULONG rgb)
{
    int best = -1;
    LONG bestDistance = 0;
    for (int k = 0; k < int(set.size()); k++) {
        const LONG dr = LONG((set[k] >> 16) & 0xFF) - LONG((rgb >> 16) & 0xFF);
        const LONG dg = LONG((set[k] >> 8) & 0xFF) - LONG((rgb >> 8) & 0xFF);
        const LONG db = LONG(set[k] & 0xFF) - LONG(rgb & 0xFF);
        const LONG d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

TEST(NearestColourTest, PicksWhatALookAtEveryColourPicks)
{
    std::mt19937 random(7);
    // Channels from a few values make many ties and many colours of one red;
    // from all values, sets spread over the cube.
    for (const int levels : {2, 3, 5, 256}) {
        for (const int count : {0, 1, 2, 17, 255, 256}) {
            for (int round = 0; round < 20; round++) {
                std::uniform_int_distribution<int> level(0, levels - 1);
                auto channel = [&] { return ULONG(levels == 256 ? level(random) : level(random) * 255 / (levels - 1)); };
                auto colour = [&] { return (channel() << 16) | (channel() << 8) | channel(); };
                std::vector<ULONG> set(static_cast<std::size_t>(count));
                for (ULONG& c : set)
                    c = colour();
                const platform::NearestColour nearest(set.data(), count);
                for (int probe = 0; probe < 50; probe++) {
                    const ULONG rgb = probe < 10 && count > 0 ? set[std::size_t(probe) % set.size()] : colour();
                    ASSERT_EQ(nearest.Of(rgb), EveryColour(set, rgb))
                        << "levels " << levels << ", " << count << " colours, round " << round << ", rgb " << std::hex
                        << rgb;
                }
            }
        }
    }
}

}  // namespace
