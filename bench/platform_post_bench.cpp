// WinPostMsg from another thread to its delivery by a WinGetMsg that was
// blocked waiting (target: under 1 ms typical). The time runs from just
// before the post to just after WinGetMsg returns on the window thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop.h"
#include "platform/pm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr ULONG UM_STAMP = WM_USER + 5;

MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void BM_PostToBlockedLoop(benchmark::State& state)
{
    std::atomic<HWND> client{NULLHANDLE};
    std::atomic<long long> deliveredAt{0};
    std::atomic<long> delivered{0};
    std::thread windowThread([&] {
        const HAB hab = WinInitialize(0);
        const HMQ hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "PostBench", Proc, CS_SIZEREDRAW, 0);
        ULONG flags = 0;
        HWND c = NULLHANDLE;
        const HWND frame =
            WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "PostBench", "", WS_VISIBLE, NULLHANDLE, 1, &c);
        client = c;
        QMSG q;
        while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) {
            if (q.msg == UM_STAMP) {
                deliveredAt = Clock::now().time_since_epoch().count();
                delivered++;
            }
            WinDispatchMsg(hab, &q);
        }
        WinDestroyWindow(frame);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    });
    while (client.load() == NULLHANDLE)
        std::this_thread::yield();
    long expected = 0;
    for (auto _ : state) {
        // The loop must be blocked in WinGetMsg before the post.
        while (!DesktopIsIdle())
            std::this_thread::yield();
        const auto start = Clock::now();
        WinPostMsg(client, UM_STAMP, nullptr, nullptr);
        expected++;
        while (delivered.load() != expected)
            std::this_thread::yield();
        const auto end = Clock::time_point(Clock::duration(deliveredAt.load()));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    WinPostMsg(client, WM_QUIT, nullptr, nullptr);
    windowThread.join();
}
BENCHMARK(BM_PostToBlockedLoop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
