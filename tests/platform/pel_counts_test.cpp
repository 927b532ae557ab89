// The bitmaps' pel counts: after any mix of counted writes, stale rows,
// fills and renames, the totals are those of a count of every pel, for
// bitmaps whose height is and is not a whole number of bands.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/pel_counts.h"

namespace {

using platform::PelCounts;

struct Pels {
    LONG cx, cy, stride;
    std::vector<BYTE> bytes;
    Pels(LONG w, LONG h) : cx(w), cy(h), stride((w + 3) & ~3), bytes(std::size_t(stride) * std::size_t(h), 0) {}
    BYTE& At(LONG x, LONG y) { return bytes[std::size_t(y) * std::size_t(stride) + std::size_t(x)]; }
};

void ExpectExact(PelCounts& counts, Pels& p, const char* when)
{
    counts.Update(p.bytes.data());
    std::uint64_t want[256] = {};
    for (LONG y = 0; y < p.cy; y++)
        for (LONG x = 0; x < p.cx; x++)
            want[p.At(x, y)]++;
    for (int v = 0; v < 256; v++)
        ASSERT_EQ(counts.uses[v], want[v]) << when << ": value " << v;
}

TEST(PelCountsTest, TotalsFollowEveryKindOfWrite)
{
    const struct {
        LONG cx, cy;
    } sizes[] = {{1, 1}, {5, 31}, {13, 32}, {64, 33}, {7, 100}, {256, 65}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.cx << " x " << size.cy);
        Pels p(size.cx, size.cy);
        PelCounts counts;
        counts.Reset(p.cx, p.cy, p.stride);
        ExpectExact(counts, p, "fresh");
        std::mt19937 random(unsigned(size.cx * 1000 + size.cy));
        for (int round = 0; round < 20; round++) {
            // Single pels, counted as they are written.
            for (int i = 0; i < 50; i++) {
                const LONG x = LONG(random() % ULONG(p.cx)), y = LONG(random() % ULONG(p.cy));
                counts.Update(p.bytes.data());
                counts.Add(y, p.At(x, y), -1);
                p.At(x, y) = BYTE(random() % 7);
                counts.Add(y, p.At(x, y), 1);
            }
            ExpectExact(counts, p, "after single pels");
            // Whole rows written behind the counts' back, then marked stale.
            const LONG first = LONG(random() % ULONG(p.cy));
            const LONG rows = std::min<LONG>(p.cy - first, LONG(1 + random() % 40));
            for (LONG y = first; y < first + rows; y++)
                for (LONG x = 0; x < p.cx; x++)
                    p.At(x, y) = BYTE(random() % 256);
            counts.Stale(first, rows);
            if (round % 2 == 1) {
                // Pels of those rows written and counted before they are
                // counted again: their bands may go below nothing for a while.
                for (LONG y = first; y < first + rows; y++)
                    for (LONG x = 0; x < p.cx; x += 3) {
                        counts.Add(y, p.At(x, y), -1);
                        p.At(x, y) = BYTE(200 + x % 5);
                        counts.Add(y, p.At(x, y), 1);
                    }
            }
            ExpectExact(counts, p, "after stale rows");
            if (round % 5 == 4) {
                // Every value renamed.
                BYTE remap[256];
                for (int v = 0; v < 256; v++)
                    remap[v] = BYTE((v * 3 + round) % 11);
                counts.Remap(remap);
                for (BYTE& b : p.bytes)
                    b = remap[b];
                // Padding bytes are no pels: they stay as they were.
                for (LONG y = 0; y < p.cy; y++)
                    for (LONG x = p.cx; x < p.stride; x++)
                        p.At(x, y) = 0;
                ExpectExact(counts, p, "after a rename");
            }
            if (round == 10) {
                for (LONG y = 0; y < p.cy; y++)
                    for (LONG x = 0; x < p.cx; x++)
                        p.At(x, y) = 9;
                counts.Fill(9);
                ExpectExact(counts, p, "after a fill");
            }
        }
    }
}

}  // namespace
