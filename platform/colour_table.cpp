// Logical colour tables and their loading into a bitmap's entries.
//
// Colour fidelity. The old 8-bit display had one palette of 256 pel colours;
// here every bitmap owns its 256-entry table and counts the pels of each
// value. Loading a logical colour table maps each of its colours to an entry
// that already shows it, else to an unused entry (lowest first), and holds
// those entries until the next load. Only when the new colours and the ones
// the pels show exceed 256 are the least-used old entries given up: their
// pels move to the nearest colour left, and the entries take the new colours.
// Drawing an RGB colour (a capture from a window, an erase) takes an entry
// showing it, else an unused entry from the top of the table, else the
// nearest. So pels never change colour as a side effect, and every colour is
// exact while at most 256 are in play. A fresh bitmap's entries show 256
// distinct greys, and no colour is ever put into an entry while another
// shows it, so no two entries show the same colour.
#include "platform/colour_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/core.h"
#include "platform/nearest_colour.h"

namespace platform {

namespace {

// The default logical colour table: the 16 classic colours, then black.
constexpr ULONG DEFAULT_COLOURS[16] = {0xFFFFFF, 0x0000FF, 0xFF0000, 0xFF00FF, 0x00FF00, 0x00FFFF,
                                       0xFFFF00, 0x000000, 0x808080, 0x000080, 0x800000, 0x800080,
                                       0x008000, 0x008080, 0x808000, 0xCCCCCC};

LONG Distance(ULONG a, ULONG b)
{
    const LONG dr = LONG((a >> 16) & 0xFF) - LONG((b >> 16) & 0xFF);
    const LONG dg = LONG((a >> 8) & 0xFF) - LONG((b >> 8) & 0xFF);
    const LONG db = LONG(a & 0xFF) - LONG(b & 0xFF);
    return dr * dr + dg * dg + db * db;
}

bool Live(const Bitmap& b, int e)
{
    return b.counts.uses[e] > 0 || b.reserved[e];
}

int NearestLive(const Bitmap& b, ULONG rgb, const bool* excluded = nullptr)
{
    int best = -1;
    LONG bestDistance = 0;
    for (int e = 0; e < 256; e++) {
        if (!Live(b, e) || (excluded != nullptr && excluded[e]))
            continue;
        const LONG d = Distance(b.table[e], rgb);
        if (best < 0 || d < bestDistance) {
            best = e;
            bestDistance = d;
        }
    }
    return best < 0 ? 0 : best;
}

// Per colour of a logical table: the entry it was given, the lowest used
// entry that shows it, and a list of the unused entries that show it. Open
// addressing over the (at most 256) colours of the table, on the stack.
class ColourSlots {
public:
    struct Slot {
        ULONG key = 0;  // colour | 1 << 24; 0 while empty
        std::int16_t assigned = -1;
        std::int16_t usedLowest = -1;
        std::int16_t freeHead = -1;
        std::int16_t shownBy = 0;  // entries that show it, for EachColourOnce
        bool waiting = false;  // among the colours left without an entry
    };
    Slot& Insert(ULONG rgb)
    {
        const ULONG key = rgb | (1u << 24);
        for (unsigned i = Hash(rgb);; i = (i + 1) & (SLOTS - 1)) {
            if (slots_[i].key == key)
                return slots_[i];
            if (slots_[i].key == 0) {
                slots_[i].key = key;
                return slots_[i];
            }
        }
    }
    Slot* Find(ULONG rgb)
    {
        const ULONG key = rgb | (1u << 24);
        for (unsigned i = Hash(rgb);; i = (i + 1) & (SLOTS - 1)) {
            if (slots_[i].key == key)
                return &slots_[i];
            if (slots_[i].key == 0)
                return nullptr;
        }
    }

private:
    static constexpr unsigned SLOTS = 512;
    static unsigned Hash(ULONG rgb) { return (rgb * 0x9E3779B1u) >> 23; }
    Slot slots_[SLOTS];
};

// Unused entries (no pels, not held), lowest first.
class FreeEntries {
public:
    void Add(int e) { bits_[e >> 6] |= std::uint64_t(1) << (e & 63); }
    void Take(int e) { bits_[e >> 6] &= ~(std::uint64_t(1) << (e & 63)); }
    bool Has(int e) const { return (bits_[e >> 6] >> (e & 63)) & 1; }
    int Lowest() const
    {
        for (int w = 0; w < 4; w++)
            if (bits_[w] != 0)
                return w * 64 + __builtin_ctzll(bits_[w]);
        return -1;
    }

private:
    std::uint64_t bits_[4] = {};
};

// One load of the PS's logical colour table into the bitmap (see the top
// of the file), on counts that are up to date, in steps. Each colour is
// looked up once, so this stays linear in the table.
struct TableLoad {
    PresentationSpace& ps;
    Bitmap& b;
    std::array<int, 256> entryOf;  // per logical index
    ColourSlots slots;
    ColourSlots::Slot* slotOf[256];  // per logical index
    FreeEntries unused;
    std::int16_t freeNext[256];
    // The steps count in locals and store the counts at their end: stores
    // into the int arrays could alias members.
    int pending[256];  // logical indices still without an entry
    int pendingCount = 0;
    int left[256];  // and those without one after the unused entries
    int leftCount = 0;
    int leftColours = 0;  // the colours among them: indices may share one

    TableLoad(PresentationSpace& load, Bitmap& into) : ps(load), b(into) {}

    // True when it had to give up colours of the bitmap (more than 256 in play).
    bool Run()
    {
        std::fill(std::begin(b.reserved), std::end(b.reserved), false);
        entryOf.fill(-1);
        FindColours();
        KeepShownColours();
        TakeUnusedEntries();
        if (leftCount > 0)
            GiveUpColours();
        MapIndices();
        return leftCount > 0;
    }

    // The slot of each logical colour, and in it the lowest used entry that
    // shows the colour and the unused ones that do.
    void FindColours()
    {
        for (int i = 0; i < 256; i++)
            slotOf[i] = &slots.Insert(ps.logTable[i]);
        for (int e = 255; e >= 0; e--) {
            ColourSlots::Slot* slot = slots.Find(b.table[e]);
            if (b.counts.uses[e] > 0) {
                if (slot != nullptr)
                    slot->usedLowest = std::int16_t(e);
            } else {
                unused.Add(e);
                freeNext[e] = -1;
                if (slot != nullptr) {
                    freeNext[e] = slot->freeHead;
                    slot->freeHead = std::int16_t(e);
                }
            }
        }
    }

    // Indices of one colour share the entry the first of them was given.
    bool AssignSame(int i)
    {
        if (slotOf[i]->assigned < 0)
            return false;
        entryOf[i] = slotOf[i]->assigned;
        return true;
    }
    void Assign(int i, int e)
    {
        entryOf[i] = e;
        b.reserved[e] = true;
        unused.Take(e);
        slotOf[i]->assigned = std::int16_t(e);
    }

    // Colours the pels already show keep their entries.
    void KeepShownColours()
    {
        int count = 0;
        for (int i = 0; i < 256; i++) {
            if (AssignSame(i))
                continue;
            const int e = slotOf[i]->usedLowest;
            if (e >= 0)
                Assign(i, e);
            else
                pending[count++] = i;
        }
        pendingCount = count;
    }

    // Then unused entries, one that shows the colour first, else the lowest.
    void TakeUnusedEntries()
    {
        const int pendings = pendingCount;
        int count = 0, colours = 0;
        for (int k = 0; k < pendings; k++) {
            const int i = pending[k];
            if (AssignSame(i))
                continue;
            int found = slotOf[i]->freeHead;
            while (found >= 0 && !unused.Has(found))
                found = freeNext[found];
            if (found < 0)
                found = unused.Lowest();
            if (found < 0) {
                left[count++] = i;
                if (!slotOf[i]->waiting) {
                    slotOf[i]->waiting = true;
                    colours++;
                }
                continue;
            }
            b.table[found] = ps.logTable[i];
            Assign(i, found);
        }
        leftCount = count;
        leftColours = colours;
    }

    // More than 256 colours in play. Entries that show the same colour
    // merge first; then the least-used old entries are given up, one for
    // each colour left (not each index: a table padded with one colour
    // needs one entry for all of its padding).
    void GiveUpColours()
    {
        const int lefts = leftCount;
        const std::size_t needed = std::size_t(leftColours);
        BYTE remap[256];
        for (int e = 0; e < 256; e++)
            remap[e] = BYTE(e);
        // An entry in use merges into the lowest live entry below it that
        // shows its colour and has not merged itself: a table of the colours
        // of such entries, open-addressed, found as the entries go up.
        bool freed[256] = {};
        ULONG seenColour[512];
        std::int16_t seenEntry[512];
        std::fill(std::begin(seenEntry), std::end(seenEntry), std::int16_t(-1));
        auto seenSlot = [&](ULONG colour) {
            std::size_t h = (colour * 2654435761u) >> 23;
            while (seenEntry[h] >= 0 && seenColour[h] != colour)
                h = (h + 1) & 511;
            return h;
        };
        for (int e = 0; e < 256; e++) {
            if (!Live(b, e))
                continue;
            const std::size_t h = seenSlot(b.table[e]);
            if (seenEntry[h] >= 0) {
                if (!b.reserved[e]) {
                    remap[e] = BYTE(seenEntry[h]);
                    freed[e] = true;
                }
                continue;
            }
            seenColour[h] = b.table[e];
            seenEntry[h] = std::int16_t(e);
        }
        int victims[256];
        std::size_t victimCount = 0;
        for (int e = 0; e < 256; e++)
            if (freed[e])
                victims[victimCount++] = e;
        int candidates[256];
        std::size_t candidateCount = 0;
        for (int e = 0; e < 256; e++)
            if (b.counts.uses[e] > 0 && !b.reserved[e] && !freed[e])
                candidates[candidateCount++] = e;
        // Least used first; of equal counts, the lower entry.
        const std::uint64_t* uses = b.counts.uses;
        std::sort(candidates, candidates + candidateCount,
                  [&](int a, int c) { return uses[a] != uses[c] ? uses[a] < uses[c] : a < c; });
        bool evicted[256] = {};
        for (std::size_t k = 0; victimCount < needed && k < candidateCount; k++) {
            victims[victimCount++] = candidates[k];
            evicted[candidates[k]] = true;
        }
        // Evicted pels take the nearest colour among the entries that stay:
        // old ones kept and the new table's.
        ULONG evictedColour[256];
        for (int e = 0; e < 256; e++)
            evictedColour[e] = b.table[e];
        std::size_t v = 0;
        for (int k = 0; k < lefts; k++) {
            const int i = left[k];
            if (AssignSame(i))
                continue;
            if (v == victimCount)
                break;
            const int e = victims[v++];
            b.table[e] = ps.logTable[i];
            Assign(i, e);
        }
        auto stays = [&](int f) { return b.reserved[f] || (b.counts.uses[f] > 0 && !evicted[f] && !freed[f]); };
        // The entries that stay, lowest first: each evicted entry takes the
        // nearest of them, of equally near ones the lowest.
        int stayEntry[256];
        ULONG stayColour[256];
        int stayCount = 0;
        for (int f = 0; f < 256; f++)
            if (stays(f)) {
                stayEntry[stayCount] = f;
                stayColour[stayCount] = b.table[f];
                stayCount++;
            }
        const NearestColour nearest(stayColour, stayCount);
        for (int e = 0; e < 256; e++) {
            if (!evicted[e])
                continue;
            const int best = nearest.Of(evictedColour[e]);
            remap[e] = BYTE(best < 0 ? 0 : stayEntry[best]);
        }
        // A merged entry follows its twin when the twin was given up too.
        for (int e = 0; e < 256; e++)
            if (freed[e] && evicted[remap[e]])
                remap[e] = remap[remap[e]];
        // The counts follow from the old ones; the pels of merged and
        // evicted entries move in one pass (a local table, since byte
        // stores could alias everything else).
        b.counts.Remap(remap);
        const std::size_t cx = std::size_t(b.cx), stride = std::size_t(b.stride);
        BYTE* pels = b.pels.data();
        for (std::size_t row = 0; row < std::size_t(b.cy); row++) {
            BYTE* p = pels + row * stride;
            for (std::size_t x = 0; x < cx; x++)
                p[x] = remap[p[x]];
        }
        b.TouchAll();
    }

    // Each logical index to its entry; one that has none shows the nearest live one.
    void MapIndices()
    {
        for (int i = 0; i < 256; i++)
            ps.pelFor[i] = BYTE(entryOf[i] < 0 ? NearestLive(b, ps.logTable[i]) : entryOf[i]);
        ps.mapValid = true;
    }
};

// Which entries pels use, as bits.
void UsedEntries(const Bitmap& b, std::uint64_t used[4])
{
    for (int w = 0; w < 4; w++) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 64; k++)
            bits |= std::uint64_t(b.counts.uses[w * 64 + k] > 0) << k;
        used[w] = bits;
    }
}

// Whether every colour of the logical table is shown by exactly one entry.
bool EachColourOnce(const ULONG* logTable, const ULONG* table)
{
    ColourSlots slots;
    for (int e = 0; e < 256; e++)
        slots.Insert(table[e]).shownBy++;
    for (int i = 0; i < 256; i++) {
        const ColourSlots::Slot* slot = slots.Find(logTable[i]);
        if (slot == nullptr || slot->shownBy != 1)
            return false;
    }
    return true;
}

}  // namespace

void ResetLogTable(PresentationSpace& ps)
{
    std::fill(std::begin(ps.logTable), std::end(ps.logTable), 0u);
    std::copy(std::begin(DEFAULT_COLOURS), std::end(DEFAULT_COLOURS), ps.logTable);
    ps.mapValid = false;
}

BYTE EntryForRgb(Bitmap& b, ULONG rgb)
{
    rgb &= 0x00FFFFFFu;  // entries hold colours alone
    for (int e = 0; e < 256; e++)
        if (Live(b, e) && b.table[e] == rgb)
            return BYTE(e);
    for (int e = 0; e < 256; e++)
        if (!Live(b, e) && b.table[e] == rgb)
            return BYTE(e);
    for (int e = 255; e >= 0; e--)
        if (!Live(b, e)) {
            b.table[e] = rgb;
            return BYTE(e);
        }
    return BYTE(NearestLive(b, rgb));
}

void EnsureCounts(Bitmap& b)
{
    if (b.counts.AnyStale())
        b.bulkCountsRead = true;
    b.counts.Update(b.pels.data());
}

bool LoadMemoEnabled = true;

const LoadMemo::Load* LoadMemo::Find(const ULONG* logTable, const ULONG* table) const
{
    for (const int slot : order_) {
        const Load& load = loads_[slot];
        if (load.valid && std::memcmp(load.logTable, logTable, sizeof load.logTable) == 0 &&
            std::memcmp(load.tableIn, table, sizeof load.tableIn) == 0)
            return &load;
    }
    return nullptr;
}

bool LoadMemo::Load::SameUse(const std::uint64_t used[4]) const
{
    return std::memcmp(usedIn, used, sizeof usedIn) == 0;
}

void LoadMemo::MakeLast(int slot)
{
    int k = 0;
    while (order_[k] != slot)
        k++;
    for (; k > 0; k--)
        order_[k] = order_[k - 1];
    order_[0] = slot;
}

void LoadMemo::Apply(const Load& load, PresentationSpace& ps, Bitmap& b)
{
    std::memcpy(b.table, load.tableOut, sizeof b.table);
    std::memcpy(b.reserved, load.reserved, sizeof b.reserved);
    std::memcpy(ps.pelFor, load.pelFor, sizeof ps.pelFor);
    ps.mapValid = true;
    MakeLast(int(&load - loads_));
}

LoadMemo::LoadMemo()
{
    for (int slot = 0; slot < LOADS; slot++)
        order_[slot] = slot;
}

void LoadMemo::Start(const Load* same, const ULONG* logTable, const ULONG* table, const std::uint64_t used[4])
{
    const int slot = same != nullptr ? int(same - loads_) : order_[LOADS - 1];
    MakeLast(slot);
    Load& load = loads_[slot];
    load.valid = false;
    std::memcpy(load.logTable, logTable, sizeof load.logTable);
    std::memcpy(load.tableIn, table, sizeof load.tableIn);
    std::memcpy(load.usedIn, used, sizeof load.usedIn);
}

void LoadMemo::Finish(const PresentationSpace& ps, const Bitmap& b)
{
    Load& load = loads_[order_[0]];
    load.valid = true;
    std::memcpy(load.tableOut, b.table, sizeof load.tableOut);
    std::memcpy(load.reserved, b.reserved, sizeof load.reserved);
    std::memcpy(load.pelFor, ps.pelFor, sizeof load.pelFor);
    load.anyPels = std::memcmp(load.tableIn, load.tableOut, sizeof load.tableOut) == 0 &&
                   EachColourOnce(ps.logTable, b.table);
}

// An animation loads its table again for every image, mostly over a state
// it has met before: then that load's result is taken as it stands (see
// LoadMemo).
void LoadLogTable(PresentationSpace& ps, Bitmap& b)
{
    LoadMemo& memo = b.loadMemo;
    const LoadMemo::Load* same = LoadMemoEnabled ? memo.Find(ps.logTable, b.table) : nullptr;
    if (same != nullptr && same->IgnoresPels())
        return memo.Apply(*same, ps, b);
    EnsureCounts(b);
    std::uint64_t used[4];
    UsedEntries(b, used);
    if (same != nullptr && same->SameUse(used))
        return memo.Apply(*same, ps, b);
    memo.Start(same, ps.logTable, b.table, used);
    if (TableLoad(ps, b).Run())
        memo.Forget();
    else
        memo.Finish(ps, b);
}

}  // namespace platform

using namespace platform;

BOOL GpiCreateLogColorTable(HPS hps, ULONG flOptions, LONG lFormat, LONG lStart, LONG lCount, const LONG* alTable)
{
    State& s = S();
    Guard g(s.lock);
    PresentationSpace* ps = FindSpace(s, hps);
    if (ps == nullptr || lFormat != LCOLF_CONSECRGB || lStart < 0 || lCount < 0 || lStart > 256 ||
        lCount > 256 - lStart || (lCount > 0 && alTable == nullptr))
        return FALSE;
    if ((flOptions & LCOL_RESET) != 0)
        ResetLogTable(*ps);
    if (lCount > 0)
        std::memcpy(ps->logTable + lStart, alTable, sizeof(ULONG) * std::size_t(lCount));
    // Every entry is kept masked, so masking all of them again (a loop the
    // compiler makes wide) changes only the new ones.
    for (ULONG& entry : ps->logTable)
        entry &= 0x00FFFFFFu;
    ps->mapValid = false;
    if (Bitmap* b = ps->memory ? FindBitmap(s, ps->bitmap) : nullptr)
        LoadLogTable(*ps, *b);
    return TRUE;
}
