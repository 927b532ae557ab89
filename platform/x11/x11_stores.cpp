#include "platform/x11/x11_stores.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace x11stores {

namespace {

struct Segment {
    XShmSegmentInfo info{};
    std::size_t bytes = 0;
    bool attached = false;  // the server has it
    bool refused = false;   // the server would not take it
    bool spare = false;     // made ahead, not handed out yet
};

std::mutex Lock;
std::vector<Segment> Live;
// Given back while the server had them: detached on the X thread.
std::vector<XShmSegmentInfo> Given;
unsigned long Takes = 0;

bool Make(std::size_t bytes, Segment& s)
{
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* at = shmat(id, nullptr, 0);
    // Marked for removal at once, so it goes when both sides have let go of
    // it, however the process ends; Linux lets the server attach it still.
    shmctl(id, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1))
        return false;
    s.info.shmid = id;
    s.info.shmaddr = static_cast<char*>(at);
    s.info.readOnly = True;
    s.bytes = bytes;
    return true;
}

// Spares go when the server has let go of them.
void DropSpares(Display* display)
{
    for (auto it = Live.begin(); it != Live.end();) {
        if (!it->spare) {
            ++it;
            continue;
        }
        if (it->attached)
            XShmDetach(display, &it->info);
        shmdt(it->info.shmaddr);
        it = Live.erase(it);
    }
}

}  // namespace

unsigned long Taken()
{
    std::lock_guard<std::mutex> hold(Lock);
    return Takes;
}

void* Take(std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(Lock);
    Takes++;
    // A spare made for this store (not much larger) is taken as it is.
    for (Segment& s : Live)
        if (s.spare && s.bytes >= bytes && s.bytes / 2 <= bytes) {
            s.spare = false;
            return s.info.shmaddr;
        }
    Segment s;
    if (!Make(bytes, s))
        return nullptr;
    Live.push_back(s);
    return s.info.shmaddr;
}

void Prepare(Display* display, const std::atomic<unsigned>& errors, std::size_t bytes)
{
    std::lock_guard<std::mutex> hold(Lock);
    for (const Segment& s : Live)
        if (s.spare && s.bytes == bytes)
            return;
    DropSpares(display);
    Segment s;
    if (!Make(bytes, s))
        return;
    // Its pages now, not while the first picture is drawn into them.
    std::memset(s.info.shmaddr, 0, bytes);
    const unsigned before = errors.load(std::memory_order_relaxed);
    s.attached = XShmAttach(display, &s.info) != False;
    XSync(display, False);
    if (!s.attached || errors.load(std::memory_order_relaxed) != before) {
        s.attached = false;
        s.refused = true;
    }
    s.spare = true;
    Live.push_back(s);
}

void Give(void* memory, std::size_t)
{
    {
        std::lock_guard<std::mutex> hold(Lock);
        for (auto it = Live.begin(); it != Live.end(); ++it)
            if (it->info.shmaddr == memory) {
                if (it->attached)
                    Given.push_back(it->info);
                Live.erase(it);
                break;
            }
    }
    shmdt(memory);
}

bool Find(Display* display, const std::atomic<unsigned>& errors, const void* p, std::size_t bytes,
          XShmSegmentInfo& info, std::size_t& size)
{
    std::lock_guard<std::mutex> hold(Lock);
    for (Segment& s : Live) {
        const char* first = s.info.shmaddr;
        if (p < first || static_cast<const char*>(p) + bytes > first + s.bytes)
            continue;
        if (s.refused)
            return false;
        if (!s.attached) {
            const unsigned before = errors.load(std::memory_order_relaxed);
            const bool attached = XShmAttach(display, &s.info) != False;
            XSync(display, False);
            if (!attached || errors.load(std::memory_order_relaxed) != before) {
                s.refused = true;
                return false;
            }
            s.attached = true;
        }
        info = s.info;
        size = s.bytes;
        return true;
    }
    return false;
}

void DetachGiven(Display* display)
{
    std::lock_guard<std::mutex> hold(Lock);
    for (XShmSegmentInfo& info : Given)
        XShmDetach(display, &info);
    Given.clear();
}

void DetachAll(Display* display)
{
    DetachGiven(display);
    std::lock_guard<std::mutex> hold(Lock);
    DropSpares(display);
    for (Segment& s : Live)
        if (s.attached) {
            XShmDetach(display, &s.info);
            s.attached = false;
        }
}

}  // namespace x11stores
