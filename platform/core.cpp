// The platform's state: handles, lookups and the backend.
#include "platform/core.h"

namespace platform {

std::atomic<State*> TheState{nullptr};

State& MakeState()
{
    static State* const state = new State;
    TheState.store(state, std::memory_order_release);
    return *state;
}

bool PlatformLockHeldHere()
{
    return S().lock.HeldHere();
}

ULONG NewHandle(State& s)
{
    return s.nextHandle++;
}

Window* FindWindow(State& s, HWND hwnd)
{
    Window* w = FindIn(s.windows, hwnd);
    return w != nullptr && !w->destroying ? w : nullptr;
}

Queue* FindQueue(State& s, HMQ hmq)
{
    return FindIn(s.queues, hmq);
}

Queue* CurrentQueue(State& s)
{
    const auto self = std::this_thread::get_id();
    for (auto& [handle, q] : s.queues)
        if (q->thread == self)
            return q.get();
    return nullptr;
}

Backend& CurrentBackend(State& s)
{
    // No backend was chosen, so the platform is not initialised: the
    // headless desktop can be chosen now.
    if (s.backend == nullptr)
        PlatformUseHeadlessDesktop(DESKTOP_DEFAULT_CX, DESKTOP_DEFAULT_CY);
    return *s.backend;
}

void DropWindowGraphics(State& s, HWND hwnd)
{
    for (auto it = s.spaces.begin(); it != s.spaces.end();) {
        if (!it->second->memory && it->second->window == hwnd) {
            it = s.spaces.erase(it);
            ForgetFound(s);
        } else
            ++it;
    }
    for (auto it = s.dcs.begin(); it != s.dcs.end();) {
        if (it->second->kind == DcKind::Window && it->second->window == hwnd)
            it = s.dcs.erase(it);
        else
            ++it;
    }
}

}  // namespace platform
