// The nearest of a set of colours to another, by squared distance in RGB;
// of equally near ones, the first of the set. A colour table load asks this
// for every entry it gives up, over the entries that stay, so the set is
// sorted by red once and each search walks outward from the colour's red,
// leaving a side once red alone is farther than the best found.
#pragma once

#include <cstdint>

#include "platform/pm.h"

namespace platform {

class NearestColour {
public:
    // count (at most 256) colours, 0x00RRGGBB.
    NearestColour(const ULONG* colours, int count);
    // The index in the set of the nearest to rgb; -1 for an empty set.
    int Of(ULONG rgb) const;

private:
    int count_;
    std::int16_t red_[256], green_[256], blue_[256];  // by index in the set
    std::uint8_t byRed_[256];                          // indices, by red, then index
    std::int16_t firstWithRed_[257];                   // into byRed_, per red value
};

}  // namespace platform
