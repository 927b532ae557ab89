// A window's own pels: the store's memory (the heap's, or what a backend
// shares with its display server) and the runs of one word that blits may
// leave unwritten in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/pm.h"

namespace platform {

// Pel store limits: a window may be larger, but only this much of it keeps
// pels (a 65535 x 65535 window must not take gigabytes). The largest screens
// the viewer shows, 8192 x 8192 pels in all with a side of up to 32767 (what
// a native window can be), fit whole, with a title bar above them.
constexpr LONG MAX_STORE_SQUARE = 8192 + 64;
constexpr LONG MAX_STORE_SIDE = 32767 + 64;
constexpr std::int64_t MAX_STORE_PELS = std::int64_t(MAX_STORE_SQUARE) * MAX_STORE_SQUARE;

// A window's pels: words left unfilled when taken, so that a store about to
// be written whole is not filled first.
class PelStore {
public:
    PelStore() = default;
    PelStore(const PelStore&) = delete;
    PelStore& operator=(const PelStore&) = delete;
    ~PelStore() { Release(); }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    ULONG* data() { return data_; }
    const ULONG* data() const { return data_; }
    // n words, as they come.
    void Take(std::size_t n);
    void Assign(std::size_t n, ULONG value)
    {
        Take(n);
        std::fill_n(data_, n, value);
    }
    void Release();
    void swap(PelStore& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(give_, other.give_);
    }

private:
    ULONG* data_ = nullptr;
    std::size_t size_ = 0;
    StoreGive give_ = nullptr;  // the backend's, or nullptr for the heap's
};

// Long runs of one word that a blit left unwritten in a window's store, for
// a backend that shows them as fills (SetStoreFills): the words a sleep and
// the display server's read have left out of the cache are most of what
// writing them costs. Per store row (top row first), at most ROW_RUNS,
// sorted and apart; no room is taken while no blit has left any.
//
// Under a row's runs the store holds stale words. Only the blit that leaves
// them (and cuts them where it writes a row again) and a present with fills
// (which sends them as fills) read such a row as it is; everything else
// takes rows through Window::Row, which writes a row's runs first. A store
// resized, taken anew or given up drops them, written first where its pels
// stay.
class StoreRuns {
public:
    struct Run {
        LONG x0, x1;
        ULONG pel;
    };
    static constexpr int ROW_RUNS = 4;
    struct RowRuns {
        int count = 0;
        Run run[ROW_RUNS];
    };

    bool Any() const { return rows_ != 0; }
    // Whether store row top has runs.
    bool In(std::size_t top) const { return rows_ != 0 && runs_[top].count != 0; }
    const RowRuns& Of(std::size_t top) const { return runs_[top]; }
    // Room for the runs of a store of rows rows, for a blit about to leave some.
    void Fit(std::size_t rows)
    {
        if (runs_.size() != rows)
            runs_.assign(rows, RowRuns{});
    }
    // Writes the runs of store row top into row (its words as they are) and
    // forgets them.
    void Write(std::size_t top, ULONG* row);
    // The same for every row of the store, rows stride words apart.
    void WriteAll(ULONG* store, std::size_t stride);
    // Forgets all runs, for a store given up or taken anew.
    void Drop()
    {
        runs_.clear();
        rows_ = 0;
    }
    // Row top loses what lies in [a, b), which the caller is about to write
    // whole. A run cut in two may leave one piece too many, which is written
    // into row.
    void Cut(std::size_t top, ULONG* row, LONG a, LONG b);
    // Keeps count runs (in order, all at or after first and apart from the
    // row's own) for row top when it has room for them; false, and nothing
    // kept, otherwise.
    bool Keep(std::size_t top, const Run* runs, int count, LONG first);

private:
    std::vector<RowRuns> runs_;
    std::size_t rows_ = 0;  // rows with runs
};

// Whether blits may leave long runs unwritten in the stores (StoreRuns):
// set by a backend that takes them as fills.
bool StoreFillsOn();

}  // namespace platform
