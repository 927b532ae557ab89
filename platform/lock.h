// The platform's one lock, over all its objects. Window procedures, backend
// notifications and blocking waits always run with it released.
#pragma once

#include <atomic>
#include <mutex>

namespace platform {

// The platform's lock. Recursive, with an owner check, over one atomic
// word: every call takes it once (the colour probe makes hundreds of calls
// an image), and a free lock is then one exchange each way, where
// std::mutex goes through the C library's general mutex.
class PlatformLock {
public:
    void lock()
    {
        const void* const me = &threadTag_;
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        int free = FREE;
        if (!state_.compare_exchange_strong(free, HELD, std::memory_order_acquire, std::memory_order_relaxed))
            LockContended();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    // Whether the calling thread holds it.
    bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == &threadTag_; }
    void unlock()
    {
        if (--depth_ != 0)
            return;
        owner_.store(nullptr, std::memory_order_relaxed);
        if (state_.exchange(FREE, std::memory_order_release) == WAITED)
            WakeWaiter();
    }

private:
    // FREE, HELD, or WAITED: held, and a thread may sleep on it.
    static constexpr int FREE = 0, HELD = 1, WAITED = 2;
    // Apart, so that the free lock's path stays short.
    [[gnu::noinline]] void WakeWaiter() { state_.notify_one(); }
    [[gnu::noinline]] void LockContended()
    {
        while (state_.exchange(WAITED, std::memory_order_acquire) != FREE)
            state_.wait(WAITED, std::memory_order_relaxed);
    }

    // Its address tells the threads apart, more cheaply than their ids.
    static inline thread_local char threadTag_ = 0;
    std::atomic<int> state_{FREE};
    std::atomic<const void*> owner_{nullptr};
    unsigned depth_ = 0;
};
using Guard = std::unique_lock<PlatformLock>;

}  // namespace platform
