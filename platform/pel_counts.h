// How many pels of an 8-bit bitmap hold each value: what the colour table's
// decisions (which entries are free, which are least used) rest on.
//
// Counts are kept per band of rows. A write that knows the values it
// replaces moves the counts at once (Add); a bulk write (a whole picture
// set again) only marks its rows stale, and a stale band is recounted the
// next time the totals are read (Update). So the work follows the rows that
// changed, and a picture published many times between two colour table
// loads is counted once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/pm.h"

namespace platform {

class PelCounts {
public:
    static constexpr LONG BAND_ROWS = 32;

    // A bitmap of cx x cy pels, rows stride bytes apart, every pel 0.
    void Reset(LONG cx, LONG cy, LONG stride);
    // Rows whose pels were written without Add.
    void Stale(LONG firstRow, LONG rows)
    {
        for (LONG band = firstRow / BAND_ROWS; rows > 0 && band <= (firstRow + rows - 1) / BAND_ROWS; band++)
            stale_[std::size_t(band)] = 1;
        anyStale_ = anyStale_ || rows > 0;
    }
    // Counts a band (rows band * BAND_ROWS on) again now, stale or not: for
    // a writer that has just written its rows, while they are in the cache.
    void RecountBand(const BYTE* pels, std::size_t band);
    bool AnyStale() const { return anyStale_; }
    // Brings the totals up to date with pels (the bitmap's, bottom row first).
    void Update(const BYTE* pels)
    {
        if (anyStale_)
            RecountStale(pels);
    }
    // n more (or fewer) pels of row y hold value (also in a stale row).
    void Add(LONG y, BYTE value, std::int64_t n)
    {
        bands_[std::size_t(y / BAND_ROWS)][value] += std::int32_t(n);
        uses[value] += std::uint64_t(n);
    }
    // One pel of row y went from value from to value to.
    void Move(LONG y, BYTE from, BYTE to)
    {
        auto& band = bands_[std::size_t(y) / BAND_ROWS];
        band[from]--;
        band[to]++;
        uses[from]--;
        uses[to]++;
    }
    // No pel counted at all (before a fill that will Fill).
    void Clear();
    // Every pel holds value.
    void Fill(BYTE value);
    // Every pel's value v became remap[v]; the counts must be up to date.
    void Remap(const BYTE* remap);

    // Pels of each value; exact after Update.
    std::uint64_t uses[256] = {};

private:
    void RecountStale(const BYTE* pels);
    std::int32_t BandPels(std::size_t band) const;

    LONG cx_ = 0, cy_ = 0, stride_ = 0;
    // Signed: a stale band's count may go below what its pels hold until
    // it is counted again.
    std::vector<std::array<std::int32_t, 256>> bands_;
    std::vector<std::uint8_t> stale_;
    bool anyStale_ = false;
};

}  // namespace platform
