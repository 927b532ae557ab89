// Blits: the block a blit copies, and what a window remembers of the last
// blit from an 8-bit bitmap into its store.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/pm.h"

namespace platform {

// A cx x cy block from (sx, sy) of the source to (dx, dy) of the target.
struct BlitRect {
    std::int64_t dx, dy, sx, sy, cx, cy;
};

// What the last blit from an 8-bit bitmap left in a window's store: that
// block of that bitmap through that colour table, as of the bitmap's change
// clock then. It holds only while nothing else writes the store: every
// other write (StorePels, TakeStoreUnfilled, an erase, a resize) forgets
// it. While it holds, blitting the same block with the same table again
// converts only the rows the bitmap changed since.
class ShownBitmap {
public:
    // Whether the store shows block r of the bitmap serial (never 0)
    // through table (256 entries).
    bool Shows(std::uint64_t serial, const BlitRect& r, const ULONG* table) const
    {
        return serial_ == serial && r_.dx == r.dx && r_.dy == r.dy && r_.sx == r.sx && r_.sy == r.sy &&
               r_.cx == r.cx && r_.cy == r.cy && std::equal(table, table + 256, table_);
    }
    // The bitmap's change clock at that blit.
    std::uint64_t Clock() const { return clock_; }
    void Remember(std::uint64_t serial, std::uint64_t clock, const BlitRect& r, const ULONG* table)
    {
        serial_ = serial;
        clock_ = clock;
        r_ = r;
        std::copy(table, table + 256, table_);
    }
    void Forget() { serial_ = 0; }

private:
    std::uint64_t serial_ = 0;
    std::uint64_t clock_ = 0;
    BlitRect r_{0, 0, 0, 0, 0, 0};
    ULONG table_[256] = {};
};

}  // namespace platform
