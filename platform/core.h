// The platform's state: one table per kind of object, all guarded by one
// lock (platform/lock.h), and the lookups into them. The objects themselves
// are declared beside the code that owns them: windows and queues in
// window.h, spaces in space.h, bitmaps in bitmap.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/bitmap.h"
#include "platform/desktop.h"
#include "platform/lock.h"
#include "platform/pm.h"
#include "platform/space.h"
#include "platform/window.h"

namespace platform {

// The object a table lookup found last, by its handle.
template <typename T>
struct LastFound {
    ULONG handle = NULLHANDLE;
    T* object = nullptr;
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
    LastFound<PresentationSpace> lastSpace;
    LastFound<Bitmap> lastBitmap;

    bool everHadQueue = false;
    LONG liveThreads = 0;  // started by DosCreateThread and not ended

    DesktopBlitObserver blitObserver;
    std::vector<ULONG> presentRow;  // a row composed for TakeFrameChanges
};

// Made on first use and never destroyed: threads that outlive main may
// still call in. Every call starts here, so once made it is one load.
extern std::atomic<State*> TheState;
State& MakeState();
inline State& S()
{
    State* const s = TheState.load(std::memory_order_acquire);
    return s != nullptr ? *s : MakeState();
}

// The entry of a table, or nullptr.
template <typename T>
T* FindIn(std::map<ULONG, std::unique_ptr<T>>& table, ULONG handle)
{
    auto it = table.find(handle);
    return it == table.end() ? nullptr : it->second.get();
}

ULONG NewHandle(State& s);
// A window that is not being destroyed.
Window* FindWindow(State& s, HWND hwnd);
Queue* FindQueue(State& s, HMQ hmq);
Queue* CurrentQueue(State& s);
// Space and bitmap lookups remember the last one found: drawing calls come
// in runs on one space.
template <typename T>
[[gnu::noinline]] T* FindAndRemember(std::map<ULONG, std::unique_ptr<T>>& table, LastFound<T>& last, ULONG handle)
{
    T* object = FindIn(table, handle);
    if (object != nullptr)
        last = LastFound<T>{handle, object};
    return object;
}
template <typename T>
inline T* FindRemembered(std::map<ULONG, std::unique_ptr<T>>& table, LastFound<T>& last, ULONG handle)
{
    if (handle != NULLHANDLE && handle == last.handle) [[likely]]
        return last.object;
    return FindAndRemember(table, last, handle);
}
inline PresentationSpace* FindSpace(State& s, HPS hps)
{
    return FindRemembered(s.spaces, s.lastSpace, hps);
}
inline Bitmap* FindBitmap(State& s, HBITMAP hbm)
{
    return FindRemembered(s.bitmaps, s.lastBitmap, hbm);
}
// Call after erasing from s.spaces or s.bitmaps.
inline void ForgetFound(State& s)
{
    s.lastSpace = {};
    s.lastBitmap = {};
}
// Forgets the window's PS objects (called while the window is destroyed).
void DropWindowGraphics(State& s, HWND hwnd);
// The backend: the headless desktop until another is chosen.
Backend& CurrentBackend(State& s);

}  // namespace platform
