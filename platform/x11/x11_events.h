// The window thread's wait: the events of the X server, handled as they
// come, and the wake-up of other threads (an eventfd polled beside the X
// connection).
#pragma once

#include <mutex>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_screens.h"
#include "platform/x11/x11_windows.h"

namespace x11 {

// What the events tell the rest of the backend; called on the window
// thread with Connection::mutex held.
class EventTarget {
public:
    // The native window that is window, and its frame; nullptr for none.
    virtual NativeWindow* FindWindow(::Window window, HWND& frame) = 0;
    // The platform's pels are still good: show them whole, and let the
    // program repaint as after any exposure.
    virtual void Exposed(HWND frame) = 0;
    // The monitors changed: Screens::FirstMonitor may differ.
    virtual void ScreenChanged() = 0;
    // Work to do before the thread sleeps (a segment to make ahead); false
    // when there was none.
    virtual bool DoDue() = 0;

protected:
    ~EventTarget() = default;
};

class Events {
public:
    // Takes wakeFd, an eventfd, which it closes at its end.
    Events(Connection& x, const Screens& screens, EventTarget& target, int wakeFd);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // Handles what came; once nothing is left (no event, nothing to flush,
    // nothing due), lets go of held (Connection::mutex) and sleeps in poll
    // until an event or a Wake, then handles what came.
    void Wait(std::unique_lock<std::recursive_mutex>& held);

    // Any thread: a Wait in progress, or the next one, returns soon.
    void Wake();

private:
    // Handles every event the X server has sent; false when there was none.
    bool HandleEvents(int mode);
    void Handle(XEvent& event);

    Connection& x_;
    const Screens& screens_;
    EventTarget& target_;
    // Written by Wake, read by the window thread's poll; open for the
    // backend's life, as threads that outlive the window may still wake.
    const int wakeFd_;
};

}  // namespace x11
