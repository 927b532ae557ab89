// Control-program services: sleeping, memory, threads, mutex and event
// semaphores. Semaphores and threads have their own lock, apart from the
// window manager's, so that a thread blocked on one never holds up painting.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/core.h"
#include "platform/desktop.h"

namespace {

// Stacks smaller than this are raised to it: the C library, and more so
// the sanitizers, need far more than the 4096 bytes the viewer asks for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t MIN_STACK_BYTES = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t MIN_STACK_BYTES = 8u << 20;
#else
constexpr std::size_t MIN_STACK_BYTES = 1u << 20;
#endif
#else
constexpr std::size_t MIN_STACK_BYTES = 1u << 20;
#endif

// Thrown by DosExit(EXIT_THREAD), caught where the thread began.
struct ThreadExit {};

struct ThreadRecord {
    bool ended = false;
};

thread_local TID CurrentTid = 0;

// ---------------------------------------------------------------- semaphores

struct MutexSem {
    std::string name;
    bool owned = false;
    std::thread::id owner;
    ULONG count = 0;  // requests of the owner not yet released
    int waiters = 0;
    std::condition_variable freed;
};

struct EventSem {
    std::string name;
    bool posted = false;
    ULONG postCount = 0;
    int waiters = 0;
    // Waiters sleep on this word (a futex), which every post advances.
    // Unlike a condition variable, a timed wait that runs out then costs no
    // further system call: the pause of every animation frame is one.
    std::atomic<std::uint32_t> posts{0};
};

// Sleeps while word holds seen, until deadline (CLOCK_MONOTONIC; nullptr
// for none); false once the deadline has passed.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* deadline)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    const long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 || errno != ETIMEDOUT;
}

void FutexWakeAll(std::atomic<std::uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}


// Never destroyed: detached threads may still use it while the process ends.
struct ControlState {
    std::mutex threadsLock;
    std::condition_variable threadEnded;
    std::map<TID, ThreadRecord> threads;
    TID nextTid = 2;  // 1 is the process's first thread

    std::mutex semLock;
    std::map<ULONG, std::shared_ptr<MutexSem>> mutexes;
    std::map<ULONG, std::shared_ptr<EventSem>> events;
    ULONG nextSem = 0x40000000u;  // apart from the window manager's handles

    std::mutex memoryLock;
    std::set<void*> blocks;

    // Set: timed waits take no time (DesktopSetWaitObserver).
    std::mutex waitObserverLock;
    std::shared_ptr<const DesktopWaitObserver> waitObserver;
};

ControlState& C()
{
    static ControlState* state = new ControlState;
    return *state;
}

struct ThreadStart {
    PFNTHREAD fn;
    void* arg;
    TID tid;
};

void EndThread(TID tid)
{
    {
        std::lock_guard<std::mutex> g(C().threadsLock);
        C().threads[tid].ended = true;
    }
    C().threadEnded.notify_all();
    platform::State& s = platform::S();
    platform::Guard g(s.lock);
    s.liveThreads--;
    platform::NotifyIdleChanged(s);
}

void* ThreadMain(void* p)
{
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    CurrentTid = start.tid;
    try {
        start.fn(start.arg);
    } catch (const ThreadExit&) {
    }
    EndThread(start.tid);
    return nullptr;
}

// Names are this process's own (a second copy of the program has its own
// "\sem32\Lock") and, as on the old platform, not case-sensitive.
std::string NameKey(PCSZ name)
{
    std::string key = name != nullptr ? name : "";
    for (char& c : key)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

bool NameTaken(const std::string& key)
{
    if (key.empty())
        return false;
    for (auto& [h, m] : C().mutexes)
        if (m->name == key)
            return true;
    for (auto& [h, e] : C().events)
        if (e->name == key)
            return true;
    return false;
}

// Tells the wait observer of a timed wait; true when there is one, and so
// the wait takes no time. Called before the semaphore lock is taken: the
// observer may post semaphores.
bool WaitObserved(ULONG timeout)
{
    std::shared_ptr<const DesktopWaitObserver> observer;
    {
        std::lock_guard<std::mutex> g(C().waitObserverLock);
        observer = C().waitObserver;
    }
    if (observer == nullptr)
        return false;
    (*observer)(timeout);
    return true;
}

// Waits on cv until done() or the timeout; false on timeout. An observed
// wait has its timeout run out at once.
template <typename Done>
bool WaitFor(std::unique_lock<std::mutex>& g, std::condition_variable& cv, ULONG timeout, bool observed, Done done)
{
    if (timeout == SEM_INDEFINITE_WAIT) {
        cv.wait(g, done);
        return true;
    }
    if (observed)
        return done();
    return cv.wait_for(g, std::chrono::milliseconds(timeout), done);
}


}  // namespace

// ---------------------------------------------------------------- time and memory

APIRET DosSleep(ULONG msec)
{
    if (WaitObserved(msec))
        return NO_ERROR;
    if (msec == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(msec));
    return NO_ERROR;
}

void DesktopSetWaitObserver(DesktopWaitObserver observer)
{
    auto set = observer ? std::make_shared<const DesktopWaitObserver>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> g(C().waitObserverLock);
    C().waitObserver = std::move(set);
}

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG)
{
    if (ppb == nullptr || cb == 0)
        return ERROR_INVALID_PARAMETER;
    // Whole pages, committed and zeroed, as the old platform gave them.
    const std::size_t bytes = (std::size_t(cb) + 4095) & ~std::size_t(4095);
    void* p = std::aligned_alloc(4096, bytes);
    if (p == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memset(p, 0, bytes);
    std::lock_guard<std::mutex> g(C().memoryLock);
    C().blocks.insert(p);
    *ppb = p;
    return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb)
{
    std::lock_guard<std::mutex> g(C().memoryLock);
    if (C().blocks.erase(pb) == 0)
        return ERROR_INVALID_ADDRESS;
    std::free(pb);
    return NO_ERROR;
}

// ---------------------------------------------------------------- threads

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, void* arg, ULONG, ULONG cbStack)
{
    if (ptid == nullptr || pfn == nullptr)
        return ERROR_INVALID_PARAMETER;
    TID tid;
    {
        std::lock_guard<std::mutex> g(C().threadsLock);
        tid = C().nextTid++;
        C().threads[tid] = ThreadRecord{};
    }
    {
        platform::State& s = platform::S();
        platform::Guard g(s.lock);
        s.liveThreads++;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const std::size_t stack = (std::max<std::size_t>(cbStack, MIN_STACK_BYTES) + 65535) & ~std::size_t(65535);
    pthread_attr_setstacksize(&attr, stack);
    // Detached: the thread is waited for through its record, and threads
    // that nobody waits for end with the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    auto* start = new ThreadStart{pfn, arg, tid};
    const int rc = pthread_create(&handle, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        {
            std::lock_guard<std::mutex> g(C().threadsLock);
            C().threads.erase(tid);
        }
        platform::State& s = platform::S();
        platform::Guard g(s.lock);
        s.liveThreads--;
        platform::NotifyIdleChanged(s);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ptid = tid;
    return NO_ERROR;
}

void DosExit(ULONG action, ULONG result)
{
    if (action == EXIT_PROCESS)
        std::exit(int(result));
    if (CurrentTid != 0)
        throw ThreadExit{};
    // A thread the platform did not start ends the plain way.
    pthread_exit(nullptr);
}

APIRET DosWaitThread(PTID ptid, ULONG option)
{
    if (ptid == nullptr)
        return ERROR_INVALID_PARAMETER;
    const TID tid = *ptid;
    std::unique_lock<std::mutex> g(C().threadsLock);
    auto it = C().threads.find(tid);
    if (it == C().threads.end() || tid == CurrentTid)
        return ERROR_INVALID_THREADID;
    if (option == DCWW_NOWAIT) {
        if (!it->second.ended)
            return ERROR_THREAD_NOT_TERMINATED;
    } else {
        C().threadEnded.wait(g, [&] { return C().threads.at(tid).ended; });
    }
    C().threads.erase(tid);
    return NO_ERROR;
}

// ---------------------------------------------------------------- mutex semaphores

APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG, BOOL fState)
{
    if (phmtx == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(C().semLock);
    const std::string key = NameKey(pszName);
    if (NameTaken(key))
        return ERROR_DUPLICATE_NAME;
    auto m = std::make_shared<MutexSem>();
    m->name = key;
    if (fState) {
        m->owned = true;
        m->owner = std::this_thread::get_id();
        m->count = 1;
    }
    const HMTX h = C().nextSem++;
    C().mutexes[h] = std::move(m);
    *phmtx = h;
    return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout)
{
    const bool observed = ulTimeout != SEM_INDEFINITE_WAIT && WaitObserved(ulTimeout);
    std::unique_lock<std::mutex> g(C().semLock);
    auto it = C().mutexes.find(hmtx);
    if (it == C().mutexes.end())
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<MutexSem> m = it->second;
    const auto self = std::this_thread::get_id();
    if (m->owned && m->owner == self) {
        m->count++;
        return NO_ERROR;
    }
    m->waiters++;
    const bool got = WaitFor(g, m->freed, ulTimeout, observed, [&] { return !m->owned; });
    m->waiters--;
    if (!got)
        return ERROR_TIMEOUT;
    m->owned = true;
    m->owner = self;
    m->count = 1;
    return NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx)
{
    std::lock_guard<std::mutex> g(C().semLock);
    auto it = C().mutexes.find(hmtx);
    if (it == C().mutexes.end())
        return ERROR_INVALID_HANDLE;
    MutexSem& m = *it->second;
    if (!m.owned || m.owner != std::this_thread::get_id())
        return ERROR_NOT_OWNER;
    if (--m.count == 0) {
        m.owned = false;
        m.freed.notify_one();
    }
    return NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx)
{
    std::lock_guard<std::mutex> g(C().semLock);
    auto it = C().mutexes.find(hmtx);
    if (it == C().mutexes.end())
        return ERROR_INVALID_HANDLE;
    if (it->second->owned || it->second->waiters > 0)
        return ERROR_SEM_BUSY;
    C().mutexes.erase(it);
    return NO_ERROR;
}

// ---------------------------------------------------------------- event semaphores

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG, BOOL fState)
{
    if (phev == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(C().semLock);
    const std::string key = NameKey(pszName);
    if (NameTaken(key))
        return ERROR_DUPLICATE_NAME;
    auto e = std::make_shared<EventSem>();
    e->name = key;
    e->posted = fState != FALSE;
    const HEV h = C().nextSem++;
    C().events[h] = std::move(e);
    *phev = h;
    return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev)
{
    std::lock_guard<std::mutex> g(C().semLock);
    auto it = C().events.find(hev);
    if (it == C().events.end())
        return ERROR_INVALID_HANDLE;
    EventSem& e = *it->second;
    e.postCount++;
    if (e.posted)
        return ERROR_ALREADY_POSTED;
    e.posted = true;
    e.posts.fetch_add(1, std::memory_order_release);
    if (e.waiters > 0)
        FutexWakeAll(e.posts);
    return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt)
{
    std::lock_guard<std::mutex> g(C().semLock);
    auto it = C().events.find(hev);
    if (it == C().events.end())
        return ERROR_INVALID_HANDLE;
    EventSem& e = *it->second;
    if (pulPostCt != nullptr)
        *pulPostCt = e.postCount;
    if (!e.posted)
        return ERROR_ALREADY_RESET;
    e.posted = false;
    e.postCount = 0;
    return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout)
{
    const bool observed = ulTimeout != SEM_INDEFINITE_WAIT && WaitObserved(ulTimeout);
    std::unique_lock<std::mutex> g(C().semLock);
    auto it = C().events.find(hev);
    if (it == C().events.end())
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<EventSem> e = it->second;
    timespec deadline{};
    if (ulTimeout != SEM_INDEFINITE_WAIT) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += time_t(ulTimeout / 1000);
        deadline.tv_nsec += long(ulTimeout % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    e->waiters++;
    bool timedOut = false;
    // An observed wait times out at once, as does an immediate return.
    while (!e->posted && !timedOut && ulTimeout != SEM_IMMEDIATE_RETURN && !observed) {
        // Read under the lock: a post after it changes the word, so the
        // sleep below cannot miss it.
        const std::uint32_t seen = e->posts.load(std::memory_order_acquire);
        g.unlock();
        timedOut = !FutexWait(e->posts, seen, ulTimeout == SEM_INDEFINITE_WAIT ? nullptr : &deadline);
        g.lock();
    }
    e->waiters--;
    return e->posted ? NO_ERROR : ERROR_TIMEOUT;
}

APIRET DosCloseEventSem(HEV hev)
{
    std::lock_guard<std::mutex> g(C().semLock);
    auto it = C().events.find(hev);
    if (it == C().events.end())
        return ERROR_INVALID_HANDLE;
    if (it->second->waiters > 0)
        return ERROR_SEM_BUSY;
    C().events.erase(it);
    return NO_ERROR;
}
