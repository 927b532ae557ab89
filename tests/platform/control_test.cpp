// Control-program services: threads with the viewer's 4096-byte stack
// request, their end and the wait for it; mutex semaphores named and
// unnamed, also across a second copy of the process; event semaphores whose
// timed wait another thread cuts short; committed zeroed memory.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/pm.h"
#include "tests/support/deadlines.h"

// Exercises the Dos* calls directly and checks their return codes together with a visible effect:
// a counter, a flag or elapsed time. Worker threads report through a probe on the test's stack,
// through statics or through atomics, and the tests wait for them before reading the results.
// Lower time bounds sit a few milliseconds under the requested time, upper bounds far below the
// timeout that must not elapse. One mutex test starts this same executable again with an extra
// environment variable, which turns an otherwise skipped test into the child's half.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so 49.9 ms counts as 49. The steady clock keeps changes of the
// system time out of the result.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Lives on the stack of the test, which must therefore wait for the thread before returning. That
// wait is also what allows sum to be a plain int: it is read only after the thread has ended.
struct ThreadProbe {
    std::atomic<int> steps{0};
    std::atomic<bool> pastExit{false};
    int sum = 0;
};

// Uses far more stack than the 4096 bytes asked for.
void DeepThread(void* arg)
{
    auto* probe = static_cast<ThreadProbe*>(arg);
    // 256 KiB is 64 times the stack requested, so the thread can only finish if it was given more.
    // Volatile keeps the reads below from being optimised away.
    volatile char big[256 * 1024];
    std::memset(const_cast<char*>(big), 1, sizeof big);
    int sum = 0;
    // One read in every 4096 bytes: 262144 / 4096 = 64 reads of the value 1, hence the sum of 64
    // the test expects.
    for (size_t i = 0; i < sizeof big; i += 4096)
        sum += big[i];
    probe->sum = sum;
    probe->steps++;
}

void ExitingThread(void* arg)
{
    auto* probe = static_cast<ThreadProbe*>(arg);
    probe->steps++;
    DosExit(EXIT_THREAD, 0);
    // Reached only if DosExit returns, which the test rules out by finding the flag still false.
    probe->pastExit = true;
}

TEST(Threads, SmallStackRequestsAreRaisedAndThePointerArrives)
{
    ThreadProbe probe;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, DeepThread, &probe, 0, 4096), NO_ERROR);
    EXPECT_NE(tid, 0u);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(probe.steps.load(), 1);
    EXPECT_EQ(probe.sum, 64);
    // Once waited for, the id names nothing any more.
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), ERROR_INVALID_THREADID);
}

TEST(Threads, DosExitEndsTheCallingThreadAtOnce)
{
    ThreadProbe probe;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, ExitingThread, &probe, 0, 4096), NO_ERROR);
    ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(probe.steps.load(), 1);
    EXPECT_FALSE(probe.pastExit.load());
}

TEST(Threads, NoWaitTellsWhetherTheThreadHasEnded)
{
    // Static because a lambda that converts to a plain function pointer cannot capture; it can
    // still name a static.
    static HEV release;
    ASSERT_EQ(DosCreateEventSem(nullptr, &release, 0, FALSE), NO_ERROR);
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, [](void*) { DosWaitEventSem(release, SEM_INDEFINITE_WAIT); }, nullptr, 0, 4096),
              NO_ERROR);
    // The early query gets its own copy, so tid stays intact for the real wait whatever is written
    // through the pointer.
    TID copy = tid;
    // Does not depend on scheduling: until the post below, the thread is either not yet started or
    // blocked on the event.
    EXPECT_EQ(DosWaitThread(&copy, DCWW_NOWAIT), ERROR_THREAD_NOT_TERMINATED);
    DosPostEventSem(release);
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    DosCloseEventSem(release);
    // Bad arguments.
    TID none = 0xDEAD;
    EXPECT_EQ(DosWaitThread(&none, DCWW_WAIT), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosWaitThread(nullptr, DCWW_WAIT), ERROR_INVALID_PARAMETER);
    // DeepThread would write through its null argument if it ran, so the call has to refuse before
    // starting a thread.
    EXPECT_EQ(DosCreateThread(nullptr, DeepThread, nullptr, 0, 4096), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateThread(&none, nullptr, nullptr, 0, 4096), ERROR_INVALID_PARAMETER);
}

TEST(MutexSemaphores, NamesAreUniqueInTheProcessWithoutRegardToCase)
{
    HMTX a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(DosCreateMutexSem("\\sem32\\TestName", &a, 0, FALSE), NO_ERROR);
    EXPECT_EQ(DosCreateMutexSem("\\SEM32\\testname", &b, 0, FALSE), ERROR_DUPLICATE_NAME);
    // Unnamed ones as many as wanted.
    ASSERT_EQ(DosCreateMutexSem(nullptr, &c, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &d, 0, FALSE), NO_ERROR);
    EXPECT_NE(c, d);
    EXPECT_EQ(DosCloseMutexSem(a), NO_ERROR);
    // Closed, the name is free again.
    EXPECT_EQ(DosCreateMutexSem("\\sem32\\TestName", &b, 0, FALSE), NO_ERROR);
    for (HMTX h : {b, c, d})
        EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    // The loop closed b, but the variable keeps the old value. A stale handle must be refused even
    // for an indefinite wait, not block.
    EXPECT_EQ(DosRequestMutexSem(b, SEM_INDEFINITE_WAIT), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCreateMutexSem(nullptr, nullptr, 0, FALSE), ERROR_INVALID_PARAMETER);
}

// Run in a second process by the test below: a fresh copy of the program.
TEST(MutexSemaphores, SecondCopyCreatesTheLock)
{
    // The name must match the one the parent test sets: a skipped test also ends the process with
    // exit code 0, which the parent reads as success.
    if (std::getenv("BILDORA_SECOND_COPY") == nullptr)
        GTEST_SKIP() << "runs only as the second copy started by ASecondCopyOfTheProgramGetsItsOwnLock";
    HMTX lock = 0;
    ASSERT_EQ(DosCreateMutexSem("\\sem32\\Lock", &lock, 0, FALSE), NO_ERROR);
    // Asks without waiting, so a lock shared with the parent, which holds its own meanwhile, would
    // show as an error and not as a hang.
    ASSERT_EQ(DosRequestMutexSem(lock, SEM_IMMEDIATE_RETURN), NO_ERROR);
    ASSERT_EQ(DosReleaseMutexSem(lock), NO_ERROR);
}

TEST(MutexSemaphores, ASecondCopyOfTheProgramGetsItsOwnLock)
{
    HMTX lock = 0;
    ASSERT_EQ(DosCreateMutexSem("\\sem32\\Lock", &lock, 0, FALSE), NO_ERROR);
    ASSERT_EQ(DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT), NO_ERROR);
    // While this copy holds its lock, another copy creates and takes its own.
    char self[4096] = {};
    // readlink writes no terminating zero; the zeroed array and the one byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string filter = "--gtest_filter=MutexSemaphores.SecondCopyCreatesTheLock";
    char* argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> env{"BILDORA_SECOND_COPY=1"};
    for (char** e = environ; *e != nullptr; e++)
        env.emplace_back(*e);
    // Pointers are gathered only once env is complete, because growing that vector may move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    // Blocks until the child has ended, so the parent's lock stays held for the child's whole run.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(DosReleaseMutexSem(lock), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(lock), NO_ERROR);
}

TEST(MutexSemaphores, OwnershipRecursionTimeoutsAndExclusion)
{
    static HMTX m;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, TRUE), NO_ERROR);  // owned at creation
    EXPECT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), NO_ERROR);  // again: recursive
    // Needs a thread of its own: a request from the owner would succeed recursively instead of
    // timing out.
    std::thread other([] {
        EXPECT_EQ(DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
        const auto start = Clock::now();
        EXPECT_EQ(DosRequestMutexSem(m, 50), ERROR_TIMEOUT);
        EXPECT_GE(MsSince(start), 45);
        EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER);
    });
    other.join();
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(m), ERROR_SEM_BUSY);  // still owned once
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(m), ERROR_NOT_OWNER);

    // Four threads add under the semaphore: no increment is lost.
    static long counter;
    counter = 0;
    std::vector<TID> tids(4);
    for (TID& t : tids)
        ASSERT_EQ(DosCreateThread(
                      &t,
                      [](void*) {
                          for (int i = 0; i < 2000; i++) {
                              DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
                              // Read and write are kept apart, with a sleep between them at i = 0,
                              // 500, 1000 and 1500, so that broken exclusion would very likely
                              // lose increments. Intact, 4 threads times 2000 rounds give 8000.
                              const long seen = counter;
                              if (i % 500 == 0)
                                  DosSleep(1);
                              counter = seen + 1;
                              DosReleaseMutexSem(m);
                          }
                      },
                      nullptr, 0, 4096),
                  NO_ERROR);
    for (TID& t : tids)
        EXPECT_EQ(DosWaitThread(&t, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(DosCloseMutexSem(m), NO_ERROR);
}

TEST(EventSemaphores, ATimedWaitEndsByTimeoutOrByAPost)
{
    static HEV ev;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, FALSE), NO_ERROR);
    auto start = Clock::now();
    EXPECT_EQ(DosWaitEventSem(ev, 60), ERROR_TIMEOUT);
    EXPECT_GE(MsSince(start), 55);

    // A pause of 60 s cut short by another thread after 30 ms.
    std::thread poster([] {
        DosSleep(30);
        EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    });
    start = Clock::now();
    EXPECT_EQ(DosWaitEventSem(ev, 60000), NO_ERROR);
    EXPECT_LT(MsSince(start), test::kEndDeadlineMs);
    poster.join();
    // Posted stays posted until reset; the count says how often.
    EXPECT_EQ(DosWaitEventSem(ev, 0), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(ev), ERROR_ALREADY_POSTED);
    ULONG count = 0;
    EXPECT_EQ(DosResetEventSem(ev, &count), NO_ERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(DosResetEventSem(ev, &count), ERROR_ALREADY_RESET);
    EXPECT_EQ(DosWaitEventSem(ev, 0), ERROR_TIMEOUT);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
    EXPECT_EQ(DosPostEventSem(ev), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWaitEventSem(ev, 0), ERROR_INVALID_HANDLE);
}

TEST(EventSemaphores, OnePostWakesEveryWaiter)
{
    static HEV ev;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, FALSE), NO_ERROR);
    static std::atomic<int> woken;
    woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([i] {
            // Timed and untimed waits alike.
            EXPECT_EQ(DosWaitEventSem(ev, i == 0 ? SEM_INDEFINITE_WAIT : 60000), NO_ERROR);
            woken++;
        });
    DosSleep(50);
    EXPECT_EQ(woken.load(), 0);
    const auto start = Clock::now();
    EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_LT(MsSince(start), test::kEndDeadlineMs);
    EXPECT_EQ(DosCloseEventSem(ev), NO_ERROR);
}

TEST(Memory, AllocationsAreCommittedAndZeroed)
{
    // From a single byte, through exactly 4096, to a size that spans several blocks of 4096.
    for (ULONG size : {1u, 1604u, 4096u, 70000u}) {
        PVOID p = nullptr;
        ASSERT_EQ(DosAllocMem(&p, size, PAG_COMMIT | PAG_READ | PAG_WRITE), NO_ERROR);
        const BYTE* b = static_cast<const BYTE*>(p);
        for (ULONG i = 0; i < size; i++)
            ASSERT_EQ(b[i], 0) << size << " at " << i;
        // Proves every byte writable, and dirties the block so that memory handed out again
        // without clearing would fail a later round.
        std::memset(p, 0xAB, size);
        EXPECT_EQ(DosFreeMem(p), NO_ERROR);
        EXPECT_EQ(DosFreeMem(p), ERROR_INVALID_ADDRESS);
    }
    PVOID p = nullptr;
    EXPECT_EQ(DosAllocMem(&p, 0, PAG_COMMIT), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(nullptr, 16, PAG_COMMIT), ERROR_INVALID_PARAMETER);
}

TEST(Sleep, SleepsAtLeastTheTimeAsked)
{
    const auto start = Clock::now();
    EXPECT_EQ(DosSleep(40), NO_ERROR);
    EXPECT_GE(MsSince(start), 38);
    EXPECT_EQ(DosSleep(0), NO_ERROR);
}

}  // namespace

namespace {

// Timed waits under a wait observer: each is told with its milliseconds and
// times out at once; what is already posted or free is still taken; the
// indefinite wait is not observed; without the observer time passes again.
TEST(WaitObserver, TimedWaitsAreToldAndTakeNoTime)
{
    std::vector<ULONG> told;
    DesktopSetWaitObserver([&told](ULONG ms) { told.push_back(ms); });
    HEV ev = NULLHANDLE;
    ASSERT_EQ(DosCreateEventSem(nullptr, &ev, 0, FALSE), NO_ERROR);
    HMTX m = NULLHANDLE;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, FALSE), NO_ERROR);

    const auto start = Clock::now();
    EXPECT_EQ(DosSleep(60000), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(ev, 60000), ERROR_TIMEOUT);
    EXPECT_EQ(DosPostEventSem(ev), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(ev, 60000), NO_ERROR);  // posted: taken
    ULONG posts = 0;
    EXPECT_EQ(DosResetEventSem(ev, &posts), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(m, 60000), NO_ERROR);  // free: taken
    std::atomic<APIRET> other{NO_ERROR};
    std::thread waiter([&] { other = DosRequestMutexSem(m, 60000); });  // held here: times out at once
    waiter.join();
    EXPECT_EQ(other.load(), ERROR_TIMEOUT);
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(m), NO_ERROR);
    EXPECT_LT(MsSince(start), test::kEndDeadlineMs);  // no wait of 60 s passed
    EXPECT_EQ(told, (std::vector<ULONG>{60000, 60000, 60000, 60000, 60000}));

    DesktopSetWaitObserver({});
    const auto real = Clock::now();
    EXPECT_EQ(DosWaitEventSem(ev, 50), ERROR_TIMEOUT);
    EXPECT_GE(MsSince(real), 49);
    EXPECT_EQ(told.size(), 5u);
    DosCloseEventSem(ev);
    DosCloseMutexSem(m);
}

}  // namespace
