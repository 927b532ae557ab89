// The platform's one lock, over all its objects. Window procedures, backend
// notifications and blocking waits always run with it released.
#pragma once

#include <atomic>
#include <mutex>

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

}  // namespace platform
