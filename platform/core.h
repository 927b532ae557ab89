// The platform's own state, shared by its source files: one table per kind
// of object, all guarded by one recursive lock. Window procedures, backend
// notifications and blocking waits always run with the lock released.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/desktop.h"
#include "platform/pel_counts.h"
#include "platform/pm.h"

namespace platform {

// The platform's lock. Recursive, but a plain mutex with an owner check:
// every call takes it once, and std::recursive_mutex costs more per call.
class PlatformLock {
public:
    void lock()
    {
        const void* const me = &threadTag_;
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        mutex_.lock();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock()
    {
        if (--depth_ != 0)
            return;
        owner_.store(nullptr, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    // Its address tells the threads apart, more cheaply than their ids.
    static inline thread_local char threadTag_ = 0;
    std::mutex mutex_;
    std::atomic<const void*> owner_{nullptr};
    unsigned depth_ = 0;
};
using Guard = std::unique_lock<PlatformLock>;

// Pel store limits: a window may be larger, but only this much of it keeps
// pels (a 65535 x 65535 window must not take gigabytes). The largest screens
// the viewer shows, 8192 x 8192 pels in all with a side of up to 32767 (what
// a native window can be), fit whole, with a title bar above them.
constexpr LONG MAX_STORE_SQUARE = 8192 + 64;
constexpr LONG MAX_STORE_SIDE = 32767 + 64;
constexpr std::int64_t MAX_STORE_PELS = std::int64_t(MAX_STORE_SQUARE) * MAX_STORE_SQUARE;
// The same bound for bitmaps (bytes of 8-bit pels).
constexpr std::int64_t MAX_BITMAP_BYTES = 256LL * 1024 * 1024;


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

struct Queue {
    HMQ handle = NULLHANDLE;
    std::thread::id thread;
    std::deque<QMSG> messages;
    std::condition_variable_any wake;
    bool waiting = false;  // blocked in WinGetMsg
};

struct WindowClass {
    PFNWP proc = nullptr;
    ULONG style = 0;
};

struct Window {
    HWND handle = NULLHANDLE;
    HWND parent = NULLHANDLE;  // HWND_DESKTOP for top-level frames
    std::vector<HWND> children;  // bottom of the z-order first
    bool frame = false;
    ULONG frameFlags = 0;
    HWND client = NULLHANDLE;
    std::string title;
    std::string className;
    PFNWP proc = nullptr;  // nullptr for frames: default processing
    ULONG classStyle = 0;
    ULONG id = 0;
    LONG x = 0, y = 0, cx = 0, cy = 0;
    bool visible = false;
    bool destroying = false;
    HMQ queue = NULLHANDLE;
    std::thread::id thread;

    // Update region as a bounding rectangle; empty when xLeft >= xRight.
    RECTL update{0, 0, 0, 0};
    std::uint64_t invalidations = 0;  // tells WinEndPaint whether paint came in between

    // Own pels, 0x00RRGGBB, top row first (as a display takes them);
    // storeCx x storeCy of cx x cy. Row(y) is the row y from the bottom.
    // Frames keep none: their title bar and background are drawn when
    // pictures are composed. Until something other than an erase is drawn,
    // pels stays empty and every pel shows DESKTOP_WINDOW_BACKGROUND: a
    // window that is only ever erased (or sized huge and never drawn) takes
    // no memory. Drawing calls StorePels first.
    LONG storeCx = 0, storeCy = 0;
    PelStore pels;

    // What the last blit from an 8-bit bitmap left in the store, so that
    // blitting the same block again converts only the rows changed since.
    // Any other write to the store forgets it (bitmapSerial 0).
    struct ShownBitmap {
        std::uint64_t bitmapSerial = 0;
        std::uint64_t bitmapClock = 0;  // the bitmap's change clock at that blit
        std::int64_t dx = 0, dy = 0, sx = 0, sy = 0, cx = 0, cy = 0;
        ULONG table[256] = {};
    } shown;
    void ForgetShown() { shown.bitmapSerial = 0; }

    // Long runs of one word that a blit left unwritten in the store, for a
    // backend that shows them as fills (SetStoreFills): the words a sleep
    // and the display server's read have left out of the cache are most of
    // what writing them costs. Per store row (top row first), sorted and
    // apart; empty while no row has any. Row writes a row's runs before
    // giving it, so everything but the blit and the present sees the pels.
    struct StoreRun {
        LONG x0, x1;
        ULONG pel;
    };
    static constexpr int ROW_RUNS = 4;
    struct RowRuns {
        int count = 0;
        StoreRun run[ROW_RUNS];
    };
    mutable std::vector<RowRuns> runs;
    mutable std::size_t runRows = 0;  // rows with runs
    // Writes the runs of a row (from the top), of all rows.
    void WriteRuns(std::size_t top) const;
    void WriteAllRuns() const;
    // Forgets all runs, for a store given up or taken anew.
    void DropRuns() const
    {
        runs.clear();
        runRows = 0;
    }
    // Row top (from the top) as it is, runs left unwritten.
    ULONG* RowAsIs(std::size_t top) const
    {
        return const_cast<ULONG*>(pels.data()) + top * std::size_t(storeCx);
    }

    bool Flat() const { return pels.empty(); }
    // The store row (from the top) of row y from the bottom.
    std::size_t Top(LONG y) const { return std::size_t(storeCy - 1 - y); }
    ULONG* Row(LONG y)
    {
        const std::size_t top = Top(y);
        if (runRows != 0 && runs[top].count != 0)
            WriteRuns(top);
        return RowAsIs(top);
    }
    const ULONG* Row(LONG y) const { return const_cast<Window*>(this)->Row(y); }
    // The pel at (x, y) of the store.
    ULONG PelAt(LONG x, LONG y) const { return Flat() ? DESKTOP_WINDOW_BACKGROUND : Row(y)[x]; }

    HDC dc = NULLHANDLE;

    // Top-level frames: the part of the frame (its own coordinates) whose
    // pels changed since the backend last took them; empty when xLeft >= xRight.
    RECTL changed{0, 0, 0, 0};

    bool NeedsPaint() const { return update.xLeft < update.xRight && update.yBottom < update.yTop; }
};

enum class DcKind { Window, Memory };

struct DeviceContext {
    HDC handle = NULLHANDLE;
    DcKind kind = DcKind::Memory;
    HWND window = NULLHANDLE;
};

// The last colour-table load of a bitmap that gave up no colour: what it
// was given and what it gave.
struct LoadMemo {
    bool valid = false;
    ULONG logTable[256] = {};
    ULONG tableIn[256] = {};
    std::uint64_t usedIn[4] = {};
    ULONG tableOut[256] = {};
    bool reserved[256] = {};
    BYTE pelFor[256] = {};
    // The result holds whatever the pels are (see LoadLogTable).
    bool anyPels = false;
};
// Off only in tests, which compare loads with and without it.
extern bool LoadMemoEnabled;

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

    // Change stamps for blits that skip unchanged rows: every change of
    // pels advances clock and stamps the rows it touched (allStamp when it
    // may have touched any row). serial is never reused.
    std::uint64_t serial = 0;
    std::uint64_t clock = 0;
    std::uint64_t allStamp = 0;
    std::vector<std::uint64_t> rowStamp;
    // Per row, the columns [spanFirst, spanEnd) that changed since the last
    // blit of the bitmap to a window (lastBlit, the clock then), while the
    // row's stamp is newer than that: a blit that follows the last one
    // converts only those.
    std::uint64_t lastBlit = 0;
    std::vector<std::uint32_t> spanFirst, spanEnd;
    // Row y changed in [first, end); clock already advanced for this change.
    void TouchSpan(std::int64_t y, std::uint32_t first, std::uint32_t end)
    {
        const std::size_t i = std::size_t(y);
        if (rowStamp[i] <= lastBlit) {
            spanFirst[i] = first;
            spanEnd[i] = end;
        } else {
            spanFirst[i] = std::min(spanFirst[i], first);
            spanEnd[i] = std::max(spanEnd[i], end);
        }
        rowStamp[i] = clock;
    }
    void TouchRows(std::int64_t first, std::int64_t count)
    {
        ++clock;
        for (std::int64_t y = first; y < first + count; y++)
            TouchSpan(y, 0, std::uint32_t(cx));
    }
    void TouchAll() { allStamp = ++clock; }
    std::uint64_t RowStamp(std::int64_t y) const { return std::max(rowStamp[std::size_t(y)], allStamp); }
};

struct PresentationSpace {
    HPS handle = NULLHANDLE;
    HDC dc = NULLHANDLE;
    bool memory = false;
    HWND window = NULLHANDLE;  // window PS
    HBITMAP bitmap = NULLHANDLE;  // memory PS
    SIZEL page{0, 0};
    bool cached = false;  // from WinBeginPaint(hwnd, NULLHANDLE, ...)

    ULONG logTable[256] = {};
    bool mapValid = false;  // pelFor matches logTable and the bitmap
    BYTE pelFor[256] = {};
    LONG colour = 0;
    LONG backMix = BM_OVERPAINT;

    // Between WinBeginPaint and WinEndPaint, drawing of the painting thread
    // is clipped to the region being painted.
    bool painting = false;
    std::thread::id painter;
    HWND paintWindow = NULLHANDLE;
    RECTL paintClip{0, 0, 0, 0};
    std::uint64_t paintSerial = 0;
};

struct State {
    PlatformLock lock;
    std::condition_variable_any idleChanged;

    // Backend, chosen before the first WinInitialize.
    std::unique_ptr<Backend> backend;
    LONG anchors = 0;

    ULONG nextHandle = 0x100;
    std::map<ULONG, std::unique_ptr<Queue>> queues;
    std::map<std::string, WindowClass> classes;
    std::map<ULONG, std::unique_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // bottom of the z-order first
    std::map<ULONG, std::unique_ptr<DeviceContext>> dcs;
    std::map<ULONG, std::unique_ptr<PresentationSpace>> spaces;
    std::map<ULONG, std::unique_ptr<Bitmap>> bitmaps;
    // The last space and bitmap found: a decoder calls in per pel with the
    // same handles. Cleared whenever either table loses an entry.
    HPS lastSpace = NULLHANDLE;
    PresentationSpace* lastSpacePtr = nullptr;
    HBITMAP lastBitmap = NULLHANDLE;
    Bitmap* lastBitmapPtr = nullptr;

    bool everHadQueue = false;
    LONG liveThreads = 0;  // started by DosCreateThread and not ended

    DesktopBlitObserver blitObserver;
    std::vector<ULONG> presentRow;  // a row composed for TakeFrameChanges
};

// Made on first use and never destroyed: threads that outlive main may
// still call in.
inline State& S()
{
    static State* state = new State;
    return *state;
}

ULONG NewHandle(State& s);
Window* FindWindow(State& s, HWND hwnd);
Queue* FindQueue(State& s, HMQ hmq);
Queue* CurrentQueue(State& s);
// Space and bitmap lookups remember the last one found: drawing calls come
// in runs on one space.
PresentationSpace* FindSpaceSlow(State& s, HPS hps);
Bitmap* FindBitmapSlow(State& s, HBITMAP hbm);
inline PresentationSpace* FindSpace(State& s, HPS hps)
{
    return hps != NULLHANDLE && hps == s.lastSpace ? s.lastSpacePtr : FindSpaceSlow(s, hps);
}
inline Bitmap* FindBitmap(State& s, HBITMAP hbm)
{
    return hbm != NULLHANDLE && hbm == s.lastBitmap ? s.lastBitmapPtr : FindBitmapSlow(s, hbm);
}
// Call after erasing from s.spaces or s.bitmaps.
inline void ForgetFound(State& s)
{
    s.lastSpace = NULLHANDLE;
    s.lastSpacePtr = nullptr;
    s.lastBitmap = NULLHANDLE;
    s.lastBitmapPtr = nullptr;
}
Backend& CurrentBackend(State& s);

// Top-level frame that holds the window (itself for a top-level frame).
HWND TopLevelOf(State& s, HWND hwnd);
// Window rectangle in screen coordinates.
RECTL ScreenRect(State& s, const Window& w);
// Shown, with every ancestor shown.
bool IsShown(State& s, const Window& w);

// The part of a window that has pels: its size within the store limits.
SIZEL ViewSize(const Window& w);
// Whether blits may leave long runs unwritten in the stores (see
// Window::runs): set by a backend that takes them as fills.
bool StoreFillsOn();
// Sizes the window's pel store to its size, keeping the pels that stay.
void ResizeStore(Window& w);
// The window's pels for drawing (Row), taken (all background) if it had none.
void StorePels(Window& w);
// The same for a caller that writes every pel: a store taken now is not
// filled with the background first.
void TakeStoreUnfilled(Window& w);
LONG TitleBarHeight(State& s);

// Adds the rectangle (window coordinates; nullptr: all) to the update region.
void InvalidateWindow(State& s, Window& w, const RECTL* rect, bool children);
// Forgets the window's PS objects (called while the window is destroyed).
void DropWindowGraphics(State& s, HWND hwnd);
// Wakes the thread of the queue (and the backend's native wait).
void WakeQueue(State& s, Queue& q);
void NotifyIdleChanged(State& s);
// A posted message or a shown window needing paint waits for the queue.
bool QueueHasWork(State& s, const Queue& q);

// Composes the window with its visible children into dst (bottom row first,
// dstCx x dstCy), the window's lower-left corner at (ox, oy) of dst.
void ComposeWindow(State& s, const Window& w, ULONG* dst, LONG dstCx, LONG dstCy, LONG ox, LONG oy,
                   const RECTL& clip);

// Notes that the pels of rect (the window's coordinates, cut to it) changed,
// in the changed area of its top-level frame; nullptr: all of the window.
void MarkChanged(State& s, Window& w, const RECTL* rect);

// Loads an icon for the frame id; false without one.
bool LoadFrameIcon(ULONG id, IconImage& out);

}  // namespace platform
