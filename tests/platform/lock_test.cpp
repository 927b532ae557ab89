// The platform lock: recursive for its owner, exclusive between threads,
// and a thread that waits for it sleeps until it is given back.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/lock.h"

namespace {

using platform::PlatformLock;

TEST(PlatformLock, ExcludesOtherThreadsAndRecursesForItsOwner)
{
    PlatformLock lock;
    long counter = 0;
    // Each increment is a read and a later write, with the lock taken a
    // second time between them: any overlap of two threads loses counts.
    auto add = [&] {
        for (int i = 0; i < 20000; i++) {
            std::lock_guard<PlatformLock> outer(lock);
            const long seen = counter;
            {
                std::lock_guard<PlatformLock> inner(lock);
                if (i % 4096 == 0)
                    std::this_thread::yield();
            }
            counter = seen + 1;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(add);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(PlatformLock, AWaiterRunsOnceTheOwnerLetsGo)
{
    PlatformLock lock;
    bool ownerDone = false;
    lock.lock();
    std::thread waiter([&] {
        std::lock_guard<PlatformLock> g(lock);
        EXPECT_TRUE(ownerDone);  // not before the owner gave it back
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter sleeps on it meanwhile
    ownerDone = true;
    lock.unlock();
    waiter.join();
    // Free again, for any thread.
    std::thread([&] { std::lock_guard<PlatformLock> g(lock); }).join();
}

}  // namespace
