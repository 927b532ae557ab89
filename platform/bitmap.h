// 8-bit bitmaps: their pels, colour table and counts, and the change stamps
// that let a blit skip what did not change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/colour_table.h"
#include "platform/pel_counts.h"
#include "platform/pm.h"

namespace platform {

// The largest bitmap, in bytes of 8-bit pels.
constexpr std::int64_t MAX_BITMAP_BYTES = 256LL * 1024 * 1024;

// Change stamps, for blits that skip unchanged rows: every change of the
// pels advances the clock and stamps the rows it touched (all of them at
// once when it may have touched any). Per row, the columns [SpanFirst,
// SpanEnd) changed since the last blit of the bitmap to a window (Blitted),
// which hold while the row's stamp is newer than that blit. The serial
// names the bitmap and is never reused.
class BitmapChanges {
public:
    void Reset(std::uint64_t serial, LONG cy)
    {
        serial_ = serial;
        rowStamp_.assign(std::size_t(cy), 0);
        spanFirst_.assign(std::size_t(cy), 0);
        spanEnd_.assign(std::size_t(cy), 0);
    }
    std::uint64_t Serial() const { return serial_; }
    std::uint64_t Clock() const { return clock_; }
    // A change begins: one tick for all the rows it touches (TouchSpan).
    void Advance() { ++clock_; }
    // Row y changed in [first, end); the clock already advanced for this change.
    void TouchSpan(std::int64_t y, std::uint32_t first, std::uint32_t end)
    {
        const std::size_t i = std::size_t(y);
        if (rowStamp_[i] <= lastBlit_) {
            spanFirst_[i] = first;
            spanEnd_[i] = end;
        } else {
            spanFirst_[i] = std::min(spanFirst_[i], first);
            spanEnd_[i] = std::max(spanEnd_[i], end);
        }
        rowStamp_[i] = clock_;
    }
    // count whole rows of cx pels from first changed.
    void TouchRows(std::int64_t first, std::int64_t count, LONG cx)
    {
        ++clock_;
        for (std::int64_t y = first; y < first + count; y++)
            TouchSpan(y, 0, std::uint32_t(cx));
    }
    void TouchAll() { allStamp_ = ++clock_; }
    std::uint64_t RowStamp(std::int64_t y) const { return std::max(rowStamp_[std::size_t(y)], allStamp_); }
    // Whether the spans tell all that changed since the clock was since:
    // it was the last blit's, and no change of all rows came after.
    bool SpansSince(std::uint64_t since) const { return since == lastBlit_ && allStamp_ <= since; }
    std::uint32_t SpanFirst(std::int64_t y) const { return spanFirst_[std::size_t(y)]; }
    std::uint32_t SpanEnd(std::int64_t y) const { return spanEnd_[std::size_t(y)]; }
    // The bitmap was just blitted to a window.
    void Blitted() { lastBlit_ = clock_; }

private:
    std::uint64_t serial_ = 0;
    std::uint64_t clock_ = 0;
    std::uint64_t allStamp_ = 0;
    std::uint64_t lastBlit_ = 0;
    std::vector<std::uint64_t> rowStamp_;
    std::vector<std::uint32_t> spanFirst_, spanEnd_;
};

struct Bitmap {
    HBITMAP handle = NULLHANDLE;
    LONG cx = 0, cy = 0;
    LONG stride = 0;  // cx rounded up to 4; the padding bytes stay 0
    std::vector<BYTE> pels;  // bottom row first
    ULONG table[256] = {};  // 0x00RRGGBB shown by each pel value
    PelCounts counts;  // pels of each value
    // Rows set in bulk have had their counts read since (a colour table
    // load between two pictures): from then on they are counted as they
    // are set, while still in the cache.
    bool bulkCountsRead = false;
    bool reserved[256] = {};  // held for the current logical colour table
    LoadMemo loadMemo;
    HPS selectedIn = NULLHANDLE;
    BitmapChanges changes;

    // Whole rows changed (all of them with TouchAll).
    void TouchRows(std::int64_t first, std::int64_t count) { changes.TouchRows(first, count, cx); }
    void TouchAll() { changes.TouchAll(); }
};

}  // namespace platform
