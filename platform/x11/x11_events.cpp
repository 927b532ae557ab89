#include "platform/x11/x11_events.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <unistd.h>

#include "platform/desktop.h"

namespace x11 {

Events::Events(Connection& x, const Screens& screens, EventTarget& target, int wakeFd)
    : x_(x), screens_(screens), target_(target), wakeFd_(wakeFd)
{
}

Events::~Events() { close(wakeFd_); }

void Events::Wait(std::unique_lock<std::recursive_mutex>& held)
{
    Display* const display = x_.display;
    // Once no event is left, the socket is read again only when poll
    // says it holds something, and the wake counter only when poll says
    // it was counted up.
    // A flush reads the socket as well: events it took in are handled
    // now, not left in the queue while poll sleeps on an empty socket.
    // Right after a flush of ours with no request since, Xlib has read
    // all there was and nothing can have read on (no reply was waited
    // for): what it queued is all, and poll tells the rest.
    const bool flushedLast = XNextRequest(display) == x_.flushedBefore;
    if (!HandleEvents(flushedLast ? QueuedAlready : QueuedAfterReading) &&
        !(x_.FlushPending() && HandleEvents(QueuedAlready)) && !target_.DoDue()) {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Asleep, the window thread leaves Xlib to a thread that shows
        // its own blit; that one wakes it for events its flush read in.
        held.unlock();
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        held.lock();
        if (fds[0].revents != 0)
            HandleEvents(QueuedAfterReading);
        if (fds[1].revents != 0) {
            // One read takes the whole count and clears it.
            std::uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t got = read(wakeFd_, &wakes, sizeof wakes);
        }
    }
}

void Events::Wake()
{
    const std::uint64_t one = 1;
    // A full counter wakes the poll as well; nothing to do then.
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

// Each look reads the socket and takes what xcb holds already (a reply's
// wait, also inside a handler, reads the events that came before it);
// unlike XPending it does not flush first. QueuedAlready: only what Xlib
// has queued, without reading the socket.
bool Events::HandleEvents(int mode)
{
    bool handled = false;
    while (XEventsQueued(x_.display, mode) > 0) {
        XEvent event;
        XNextEvent(x_.display, &event);
        Handle(event);
        handled = true;
    }
    return handled;
}

void Events::Handle(XEvent& event)
{
    if (screens_.TakeChange(event)) {
        target_.ScreenChanged();
        return;
    }
    HWND frame = NULLHANDLE;
    NativeWindow* native = target_.FindWindow(event.xany.window, frame);
    if (native == nullptr)
        return;
    switch (event.type) {
    case ConfigureNotify:
        if (event.xconfigure.width == native->toldCx && event.xconfigure.height == native->toldCy)
            break;
        native->toldCx = native->givenCx = event.xconfigure.width;
        native->toldCy = native->givenCy = event.xconfigure.height;
        target_.Exposed(frame);
        break;
    case Expose:
        // The last of a series covers them all.
        if (event.xexpose.count == 0)
            target_.Exposed(frame);
        break;
    case PropertyNotify:
        if (event.xproperty.atom == x_.atoms[NET_FRAME_EXTENTS] && event.xproperty.state == PropertyNewValue)
            ReadFrameExtents(x_, *native);
        break;
    case ClientMessage:
        if (event.xclient.message_type != x_.atoms[WM_PROTOCOLS_ATOM] || event.xclient.format != 32)
            break;
        if (Atom(event.xclient.data.l[0]) == x_.atoms[WM_DELETE_WINDOW_ATOM]) {
            // The close button: as Close in the frame's system menu.
            DesktopPressClose(frame);
        } else if (Atom(event.xclient.data.l[0]) == x_.atoms[NET_WM_PING]) {
            // Alive: the ping goes back to the root window.
            event.xclient.window = x_.root;
            XSendEvent(x_.display, x_.root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
        }
        break;
    default:
        break;
    }
}

}  // namespace x11
