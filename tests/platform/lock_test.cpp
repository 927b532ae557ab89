// The platform lock: recursive for its owner, exclusive between threads,
// and a thread that waits for it sleeps until it is given back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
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

// The CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(PlatformLock, AThreadWaitingForItSleeps)
{
    using namespace std::chrono_literals;
    PlatformLock lock;
    std::atomic<bool> waiting{false};
    std::chrono::nanoseconds waitCpu{};
    lock.lock();
    std::thread waiter([&] {
        const auto before = ThreadCpuTime();
        waiting = true;
        std::lock_guard<PlatformLock> g(lock);
        waitCpu = ThreadCpuTime() - before;
    });
    while (!waiting)
        std::this_thread::yield();
    // Held for 400 ms: a waiter that spins burns most of it; one that
    // sleeps, a few microseconds to fall asleep and wake.
    std::this_thread::sleep_for(400ms);
    lock.unlock();
    waiter.join();
    EXPECT_LT(waitCpu, 100ms) << "the waiter used " << waitCpu.count() / 1000 << " us of CPU while it waited";
}

// One processor of those the process may use, to pin threads to.
class OneProcessor {
public:
    OneProcessor()
    {
        cpu_set_t allowed;
        CPU_ZERO(&one_);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one_);
                return;
            }
    }
    // The calling thread onto it.
    void Pin() const { pthread_setaffinity_np(pthread_self(), sizeof one_, &one_); }

private:
    cpu_set_t one_{};
};

// Whether the thread of this process with that id is asleep (in a wait).
bool Asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Two threads asleep on the lock when it is given back: each gets it in
// turn, the second woken by the first's unlock. A wake given before the
// lock is free, or a woken thread that takes it without marking the one
// still asleep, leaves a thread asleep for good. The three share one
// processor and the owner gives the lock back at idle priority, so a woken
// thread runs at once, before its waker has finished the unlock: a wake
// given too early is lost in the first round where the system lets the
// waiters run first in, else in about one round in ten (a hundred rounds).
TEST(PlatformLock, EveryThreadAsleepOnItGetsItSoonAfterItIsGivenBack)
{
    using namespace std::chrono_literals;
    struct Shared {
        PlatformLock lock;
        std::atomic<int> held{0}, started{0}, done{0};
        std::atomic<bool> release{false}, released{false};
        std::atomic<pid_t> tids[2] = {0, 0};
    };
    const OneProcessor processor;
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Left to the threads if one never gets the lock.
        auto shared = std::make_shared<Shared>();
        std::vector<std::thread> threads;
        threads.emplace_back([shared, processor] {
            processor.Pin();
            shared->lock.lock();
            shared->held = 1;
            while (!shared->release)
                std::this_thread::sleep_for(1ms);
            const sched_param idle{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
            shared->lock.unlock();
            shared->released = true;
        });
        while (shared->held == 0)
            std::this_thread::sleep_for(1ms);
        for (int t = 0; t < 2; t++)
            threads.emplace_back([shared, processor, t] {
                processor.Pin();
                // Where the system allows it, woken it runs until it sleeps
                // again, whatever else wants the processor.
                const sched_param first{1};
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &first);
                shared->tids[t] = gettid();
                shared->started++;
                std::lock_guard<PlatformLock> g(shared->lock);
                shared->done++;
            });
        // Both asleep on it, however busy their processor.
        const auto asleepBy = std::chrono::steady_clock::now() + 10s;
        while ((shared->started < 2 || !Asleep(shared->tids[0]) || !Asleep(shared->tids[1])) &&
               std::chrono::steady_clock::now() < asleepBy)
            std::this_thread::sleep_for(1ms);
        const bool asleep = Asleep(shared->tids[0]) && Asleep(shared->tids[1]);
        EXPECT_TRUE(asleep) << "the threads waiting for the lock did not fall asleep within 10 s";
        shared->release = true;
        while (!shared->released)
            std::this_thread::sleep_for(1ms);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (shared->done < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (shared->done < 2) {
            ADD_FAILURE() << shared->done << " of 2 threads got the lock within 20 s of its release";
            for (auto& t : threads)
                t.detach();
            return;
        }
        for (auto& t : threads)
            t.join();
        if (!asleep)
            return;
    }
}

}  // namespace
