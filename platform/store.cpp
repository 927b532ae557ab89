// Window stores: their memory, and the runs blits leave unwritten in them.
#include "platform/store.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<StoreTake> SharedTake{nullptr};
std::atomic<StoreGive> SharedGive{nullptr};
std::atomic<bool> StoreFills{false};
}  // namespace

void SetStoreMemory(StoreTake take, StoreGive give)
{
    // Give is set first and Take reads take first, so whoever sees a newly set take also sees its
    // give.
    SharedGive = give;
    SharedTake = take;
}

void SetStoreFills(bool on)
{
    StoreFills = on;
}

bool StoreFillsOn()
{
    // Relaxed is enough, as no other data is published through this flag.
    return StoreFills.load(std::memory_order_relaxed);
}

void PelStore::Take(std::size_t n)
{
    // The same size keeps the memory and its old words; any other size loses them.
    if (n == size_)
        return;
    Release();
    if (n == 0)
        return;
    const std::size_t bytes = n * sizeof(ULONG);
    const StoreTake take = SharedTake.load();
    const StoreGive give = SharedGive.load();
    if (take != nullptr && give != nullptr && bytes >= SHARED_STORE_BYTES) {
        if (void* memory = take(bytes)) {
            data_ = static_cast<ULONG*>(memory);
            size_ = n;
            // Remembered per store, so memory goes back to its own giver even after SetStoreMemory
            // changes the pair.
            give_ = give;
            return;
        }
    }
    data_ = new ULONG[n];
    size_ = n;
}

void PelStore::Release()
{
    if (data_ == nullptr)
        return;
    if (give_ != nullptr)
        give_(data_, size_ * sizeof(ULONG));
    else
        delete[] data_;
    // Resetting makes a second Release, such as the destructor's, do nothing.
    data_ = nullptr;
    size_ = 0;
    give_ = nullptr;
}

void StoreRuns::Write(std::size_t top, ULONG* row)
{
    // The row must have runs, or rows_ would be counted down wrongly.
    RowRuns& r = runs_[top];
    for (int i = 0; i < r.count; i++)
        std::fill(row + r.run[i].x0, row + r.run[i].x1, r.run[i].pel);
    r.count = 0;
    rows_--;
}

void StoreRuns::WriteAll(ULONG* store, std::size_t stride)
{
    // Stops once no row has runs left, without visiting the rest.
    for (std::size_t top = 0; rows_ != 0 && top < runs_.size(); top++)
        if (runs_[top].count != 0)
            Write(top, store + top * stride);
}

void StoreRuns::Cut(std::size_t top, ULONG* row, LONG a, LONG b)
{
    // In place, element by element: the row holds at most ROW_RUNS runs,
    // and a copy through a buffer cost more than the cut itself.
    RowRuns& r = runs_[top];
    Run* const run = r.run;
    const int count = r.count;
    int i = 0;
    while (i < count && run[i].x1 <= a)
        i++;
    if (i == count || run[i].x0 >= b)
        return;  // nothing in [a, b)
    if (run[i].x0 < a && run[i].x1 > b) {
        // One run around the span: it parts in two.
        Run right{b, run[i].x1, run[i].pel};
        run[i].x1 = a;
        if (count == ROW_RUNS) {
            // One piece too many: the last one goes into the row.
            const Run extra = i + 1 == count ? right : run[count - 1];
            std::fill(row + extra.x0, row + extra.x1, extra.pel);
            if (i + 1 == count)
                return;
            for (int k = count - 1; k > i + 1; k--)
                run[k] = run[k - 1];
        } else {
            for (int k = count; k > i + 1; k--)
                run[k] = run[k - 1];
            r.count = count + 1;
        }
        run[i + 1] = right;
        return;
    }
    if (run[i].x0 < a) {
        run[i].x1 = a;
        i++;
    }
    int j = i;
    while (j < count && run[j].x1 <= b)
        j++;  // within the span: dropped
    if (j < count && run[j].x0 < b)
        run[j].x0 = b;
    if (j > i) {
        int n = i;
        for (int k = j; k < count; k++)
            run[n++] = run[k];
        r.count = n;
        if (n == 0)
            rows_--;
    }
}

bool StoreRuns::Keep(std::size_t top, const Run* runs, int count, LONG first)
{
    RowRuns& r = runs_[top];
    if (r.count + count > ROW_RUNS)
        return false;
    if (r.count == 0 && count != 0)
        rows_++;
    // Kept runs lie outside the span, and the span's are in order. Element
    // by element, as in Cut: a copy call for a run or two cost more than
    // the rest of the blit's work on the row.
    int i = 0;
    while (i < r.count && r.run[i].x0 < first)
        i++;
    for (int k = r.count - 1; k >= i; k--)
        r.run[k + count] = r.run[k];
    for (int k = 0; k < count; k++)
        r.run[i + k] = runs[k];
    r.count += count;
    return true;
}

}  // namespace platform
