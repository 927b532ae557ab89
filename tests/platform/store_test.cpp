// The runs a blit leaves unwritten in a window's store: however a row's runs
// lie around the span that a blit is about to write whole, what the row
// shows outside that span stays what it showed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/store.h"

namespace {

using platform::StoreRuns;

constexpr LONG ROW = 40;
constexpr ULONG STALE = 0xDEAD0000u;  // what a row holds under its runs
constexpr ULONG WRITTEN = 0x00AB0000u;  // what the caller writes over the span

// The row as shown: its words, with its runs written over them.
std::vector<ULONG> Shown(StoreRuns& runs, std::vector<ULONG> row)
{
    if (runs.In(0))
        runs.Write(0, row.data());
    return row;
}

TEST(StoreRunsTest, ACutKeepsWhatTheRowShowsOutsideTheSpan)
{
    std::mt19937 random(20270104);
    auto below = [&](LONG n) { return LONG(random() % ULONG(n)); };
    int parted = 0, partedFull = 0;
    for (int trial = 0; trial < 20000; trial++) {
        SCOPED_TRACE(trial);
        // One to four runs, sorted and apart, over a row of pels of their own.
        std::vector<LONG> edges;
        const LONG count = 1 + below(StoreRuns::ROW_RUNS);
        while (LONG(edges.size()) < 2 * count) {
            const LONG e = below(ROW + 1);
            if (std::find(edges.begin(), edges.end(), e) == edges.end())
                edges.push_back(e);
        }
        std::sort(edges.begin(), edges.end());
        std::vector<StoreRuns::Run> kept;
        for (LONG i = 0; i < count; i++)
            kept.push_back(StoreRuns::Run{edges[size_t(2 * i)], edges[size_t(2 * i + 1)], ULONG(0x100 + i)});
        std::vector<ULONG> row(ROW);
        for (LONG x = 0; x < ROW; x++)
            row[size_t(x)] = ULONG(x);
        for (const auto& r : kept)
            std::fill(row.begin() + r.x0, row.begin() + r.x1, STALE);

        StoreRuns runs;
        runs.Fit(1);
        ASSERT_TRUE(runs.Keep(0, kept.data(), int(kept.size()), 0));
        std::vector<ULONG> want = Shown(runs, row);
        ASSERT_TRUE(runs.Keep(0, kept.data(), int(kept.size()), 0));

        const LONG a = below(ROW);
        const LONG b = a + 1 + below(ROW - a);
        for (const auto& r : kept)
            if (r.x0 < a && r.x1 > b) {
                parted++;
                partedFull += count == StoreRuns::ROW_RUNS;
            }
        runs.Cut(0, row.data(), a, b);
        std::fill(row.begin() + a, row.begin() + b, WRITTEN);
        std::fill(want.begin() + a, want.begin() + b, WRITTEN);
        ASSERT_EQ(Shown(runs, row), want) << "cut [" << a << ", " << b << ") of " << count << " runs";
        EXPECT_FALSE(runs.Any()) << "a row written out has no runs left";
    }
    // Both ways a run parts in two: with room for the second piece, and
    // with one piece too many, which goes into the row.
    EXPECT_GT(parted - partedFull, 100);
    EXPECT_GT(partedFull, 100);
}

}  // namespace
