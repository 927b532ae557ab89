/*
 * Keeps a histogram of 8-bit values twice over: one table for each band of rows, and their sum in
 * uses. The methods here change both by the same amounts, so one band can be counted again without
 * reading the rest of the bitmap. Reset must come first, since it sizes the tables and sets the
 * dimensions the others compute with.
 */
#include "platform/pel_counts.h"

#include <algorithm>

namespace platform {

std::int32_t PelCounts::BandPels(std::size_t band) const
{
    const LONG first = LONG(band) * BAND_ROWS;
    return std::int32_t(std::min(BAND_ROWS, cy_ - first)) * std::int32_t(cx_);
}

void PelCounts::Reset(LONG cx, LONG cy, LONG stride)
{
    cx_ = cx;
    cy_ = cy;
    stride_ = stride;
    // Rounded up: 70 rows make 3 bands, the last holding only rows 64 to 69.
    const std::size_t bands = std::size_t((cy + BAND_ROWS - 1) / BAND_ROWS);
    bands_.assign(bands, {});
    stale_.assign(bands, 0);
    anyStale_ = false;
    Fill(0);
}

void PelCounts::Clear()
{
    for (auto& band : bands_)
        band.fill(0);
    std::fill(std::begin(uses), std::end(uses), 0u);
    std::fill(stale_.begin(), stale_.end(), 0);
    anyStale_ = false;
}

void PelCounts::Fill(BYTE value)
{
    Clear();
    for (std::size_t band = 0; band < bands_.size(); band++)
        bands_[band][value] = BandPels(band);
    uses[value] = std::uint64_t(cx_) * std::uint64_t(std::max<LONG>(cy_, 0));
}

void PelCounts::Remap(const BYTE* remap)
{
    for (auto& band : bands_) {
        std::array<std::int32_t, 256> moved{};
        // Added, not assigned, because several old values may map to one; the separate table keeps
        // a moved count from being moved again.
        for (int v = 0; v < 256; v++)
            moved[remap[v]] += band[std::size_t(v)];
        band = moved;
    }
    std::uint64_t moved[256] = {};
    for (int v = 0; v < 256; v++)
        moved[remap[v]] += uses[v];
    std::copy(std::begin(moved), std::end(moved), std::begin(uses));
}

void PelCounts::RecountStale(const BYTE* pels)
{
    for (std::size_t band = 0; band < bands_.size(); band++) {
        if (stale_[band] == 0)
            continue;
        RecountBand(pels, band);
    }
    // RecountBand clears just its own band's flag, so the common one drops only after the whole
    // pass.
    anyStale_ = false;
}

void PelCounts::RecountBand(const BYTE* pels, std::size_t band)
{
    stale_[band] = 0;
    // Four tables, so that runs of one value do not wait on one counter.
    std::uint32_t counts[4][256] = {};
    const LONG first = LONG(band) * BAND_ROWS;
    const LONG last = std::min(first + BAND_ROWS, cy_);
    for (LONG row = first; row < last; row++) {
        const BYTE* p = pels + std::size_t(row) * std::size_t(stride_);
        LONG x = 0;
        for (; x + 4 <= cx_; x += 4) {
            counts[0][p[x]]++;
            counts[1][p[x + 1]]++;
            counts[2][p[x + 2]]++;
            counts[3][p[x + 3]]++;
        }
        for (; x < cx_; x++)
            counts[0][p[x]]++;
    }
    auto& old = bands_[band];
    for (int v = 0; v < 256; v++) {
        const std::uint32_t now = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
        // Must read the old count before the next line replaces it. A negative one is
        // sign-extended and the unsigned arithmetic wraps correctly: from -3 to 5, uses[v] grows
        // by 8.
        uses[v] = uses[v] - std::uint64_t(std::int64_t(old[std::size_t(v)])) + now;
        old[std::size_t(v)] = std::int32_t(now);
    }
}

}  // namespace platform
