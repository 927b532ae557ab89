// Logical colour tables and how they load into a bitmap's 256 entries (see
// colour_table.cpp), and the entries RGB colours take when drawn into one.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/pm.h"

namespace platform {

struct Bitmap;
struct PresentationSpace;

// The last few colour-table loads of a bitmap that gave up no colour: what
// each was given and what it gave. Such a load's result depends only on the
// logical table, the bitmap's table before it and which of its entries pels
// use; when it changed no entry and each colour of the logical table is
// shown by one entry alone (IgnoresPels), on the two tables alone, so the
// counts need not even be taken. Several are kept because animations
// switch tables (a global one and a local one in turn); a load that gives
// up colours is not kept.
class LoadMemo {
public:
    LoadMemo();
    struct Load {
        bool valid = false;
        ULONG logTable[256] = {};
        ULONG tableIn[256] = {};
        std::uint64_t usedIn[4] = {};
        ULONG tableOut[256] = {};
        bool reserved[256] = {};
        BYTE pelFor[256] = {};
        bool anyPels = false;
        bool IgnoresPels() const { return valid && anyPels; }
        // Whether it was given this use of the entries, as bits.
        bool SameUse(const std::uint64_t used[4]) const;
    };
    // Whether the load made last ignores pels.
    bool IgnoresPels() const { return loads_[order_[0]].IgnoresPels(); }
    // The load that was given these tables, or nullptr.
    const Load* Find(const ULONG* logTable, const ULONG* table) const;
    // A load's result, into the bitmap and the space; it becomes the last.
    void Apply(const Load& load, PresentationSpace& ps, Bitmap& b);
    // Before a load: what it is given. It takes the place of same, the
    // load given the same tables (Find), else of the one used least
    // recently.
    void Start(const Load* same, const ULONG* logTable, const ULONG* table, const std::uint64_t used[4]);
    // After it: what it gave, or that it gave up colours (Forget).
    void Finish(const PresentationSpace& ps, const Bitmap& b);
    void Forget() { loads_[order_[0]].valid = false; }

private:
    static constexpr int LOADS = 8;
    void MakeLast(int slot);
    Load loads_[LOADS];
    int order_[LOADS];  // slots, the last made first
};
// Off only in tests, which compare loads with and without it.
extern bool LoadMemoEnabled;

// The default logical colour table: the 16 classic colours, then black.
void ResetLogTable(PresentationSpace& ps);
// Maps the space's logical colour table into the bitmap selected in it.
void LoadLogTable(PresentationSpace& ps, Bitmap& b);
// The entry that shows rgb when it is drawn as an RGB colour.
BYTE EntryForRgb(Bitmap& b, ULONG rgb);
// The counts of stale rows are taken when a colour decision needs them.
void EnsureCounts(Bitmap& b);

// Memoises EntryForRgb over one drawing operation. The caller counts each
// pel it writes at once, so an entry handed out is live from then on.
class RgbToPel {
public:
    explicit RgbToPel(Bitmap& b) : b_(b) {}
    BYTE operator()(ULONG rgb)
    {
        if (rgb == lastRgb_ && haveLast_)
            return lastPel_;
        auto it = cache_.find(rgb);
        const BYTE pel = it != cache_.end() ? it->second : (cache_[rgb] = EntryForRgb(b_, rgb));
        lastRgb_ = rgb;
        lastPel_ = pel;
        haveLast_ = true;
        return pel;
    }

private:
    Bitmap& b_;
    std::unordered_map<ULONG, BYTE> cache_;
    ULONG lastRgb_ = 0;
    BYTE lastPel_ = 0;
    bool haveLast_ = false;
};

}  // namespace platform
