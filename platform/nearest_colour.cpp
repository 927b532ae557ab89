#include "platform/nearest_colour.h"

namespace platform {

NearestColour::NearestColour(const ULONG* colours, int count) : count_(count)
{
    int perRed[256] = {};
    for (int k = 0; k < count; k++) {
        red_[k] = std::int16_t((colours[k] >> 16) & 0xFF);
        green_[k] = std::int16_t((colours[k] >> 8) & 0xFF);
        blue_[k] = std::int16_t(colours[k] & 0xFF);
        perRed[red_[k]]++;
    }
    int at = 0;
    for (int r = 0; r < 256; r++) {
        firstWithRed_[r] = std::int16_t(at);
        at += perRed[r];
    }
    firstWithRed_[256] = std::int16_t(at);
    // In order of index within each red, so that ties go to the first.
    int next[256];
    for (int r = 0; r < 256; r++)
        next[r] = firstWithRed_[r];
    for (int k = 0; k < count; k++)
        byRed_[next[red_[k]]++] = std::uint8_t(k);
}

int NearestColour::Of(ULONG rgb) const
{
    const LONG red = LONG((rgb >> 16) & 0xFF), green = LONG((rgb >> 8) & 0xFF), blue = LONG(rgb & 0xFF);
    int best = -1;
    LONG bestDistance = 0;
    auto consider = [&](int k) {
        const LONG dg = green_[k] - green, db = blue_[k] - blue, dr = red_[k] - red;
        const LONG d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < bestDistance || (d == bestDistance && k < best)) {
            best = k;
            bestDistance = d;
        }
    };
    // A colour whose red alone is farther than the best cannot be nearer,
    // nor as near: it is not looked at.
    const int start = firstWithRed_[red];
    for (int j = start; j < count_; j++) {
        const int k = byRed_[j];
        const LONG dr = red_[k] - red;
        if (best >= 0 && dr * dr > bestDistance)
            break;
        consider(k);
    }
    for (int j = start - 1; j >= 0; j--) {
        const int k = byRed_[j];
        const LONG dr = red_[k] - red;
        if (best >= 0 && dr * dr > bestDistance)
            break;
        consider(k);
    }
    return best;
}

}  // namespace platform
