// What both real-window backends do alike with their native windows, one
// for each top-level frame of the window thread: they forget a window with
// its frame, bring every window to its frame's state when one changes, and
// start each wait by showing what is due. What a native window is, and how
// it is made, synced, shown and presented, is the backend's.
#pragma once

#include <map>
#include <thread>

#include "platform/mirror/frame_mirror.h"

namespace platform {

template <typename Native>
class NativeFrames : public FrameMirror {
public:
    void FrameDestroyed(HWND frame) override
    {
        auto it = windows_.find(frame);
        if (it == windows_.end() || !OnWindowThread())
            return;
        DestroyNative(it->second);
        windows_.erase(it);
        ForgetDirty(frame);
    }

    void FrameChanged(HWND) override
    {
        if (!OnWindowThread())
            return;
        // A raise changes the z-order of the others too.
        for (auto& [h, native] : windows_)
            Sync(h, native);
    }

protected:
    // Made on the window thread.
    NativeFrames() : thread_(std::this_thread::get_id()) {}

    bool OnWindowThread() const { return std::this_thread::get_id() == thread_; }

    // The start of a WaitEvents: false when the backend has nothing to wait
    // on for the calling thread (not the window thread, video closed, no
    // window); else it shows the frames that became visible and what
    // changed, and true.
    bool StartWait()
    {
        if (!OnWindowThread() || !video_ || windows_.empty())
            return false;
        ShowDue();
        PresentDirty();
        return true;
    }

    virtual void DestroyNative(Native& native) = 0;
    // Brings the native window to the frame's state.
    virtual void Sync(HWND frame, Native& native) = 0;
    // Shows the frames that became visible since.
    virtual void ShowDue() = 0;
    // Presents the frames whose pels changed.
    virtual void PresentDirty() = 0;

    std::thread::id thread_;  // the window thread
    // Window thread only.
    std::map<HWND, Native> windows_;
};

}  // namespace platform
