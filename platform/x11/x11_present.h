// The present path: the changed pels of the native windows' frames, from
// their stores to the X server (x11_present.cpp tells its paths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_windows.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/extensions/XShm.h>

namespace x11 {

// What a present asks of the rest of the backend.
class PresentTarget {
public:
    // The native window that shows frame, when it is shown, and the size
    // that its content has there; nullptr else. With Connection::mutex held.
    virtual NativeWindow* Shown(HWND frame, int& cx, int& cy) = 0;
    // Leaves the whole frame to the window thread: marks it dirty, wakes it.
    virtual void ShowLater(HWND frame) = 0;
    virtual void WakeWindowThread() = 0;

protected:
    ~PresentTarget() = default;
};

class Present {
public:
    Present(Connection& x, PresentTarget& target);
    Present(const Present&) = delete;
    Present& operator=(const Present&) = delete;

    // With the backend: the stores' fills and shared memory are switched
    // on and off here. Under Connection::mutex.
    void Open();
    void Close();

    // Any thread but the window thread, with neither lock held: shows what
    // changed in frame when DIRECT_REQUESTS requests carry it; false for a
    // change the window thread must show (the caller marks it dirty).
    bool Here(HWND frame);

    // Window thread, under Connection::mutex: presents each frame
    // (all: the whole of it) and flushes.
    void Dirty(const std::vector<std::pair<HWND, bool>>& frames);

    // A window was made or sized: the segment of the store it will take is
    // made ahead (PrepareDueStore), once the window thread would sleep.
    // Both under Connection::mutex; false when none was due.
    void PrepareStore(const NativeWindow& native);
    bool PrepareDueStore();

private:
    struct Gathered;
    struct Fill;
    struct Band;

    bool FitsRequests(LONG cx, LONG cy) const;
    static bool FitsX11(void* context, LONG cx, LONG cy);
    static void GatherRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels);
    bool WriteImageRequests(const NativeWindow& n, const Gathered& rows);
    static void KeepNothing(void*);

    void PresentFrame(HWND frame, NativeWindow& native, bool all, int cx, int cy);
    void AttachShm();
    void DetachShm();
    ULONG* BandPels();
    std::size_t BandSize() const;
    void AwaitBand();
    void PutDirect(Band& band);
    void PutSegmentImage(NativeWindow& n, Band& band, const ULONG* first, std::ptrdiff_t stride, LONG y, LONG rows);
    void PutBand(Band& band);
    void PutSocketImage(const NativeWindow& n, ULONG* pels, LONG x, LONG y, LONG cx, LONG rows, LONG stride = 0);
    static void PutRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels);
    void SendFill(Band& band, const Fill& f);
    void SendFillsAbove(Band& band, LONG y);
    static void FillX11(void* context, LONG x, LONG y, LONG cx, ULONG pel);
    static void EndX11(void* context);

    Connection& x_;
    PresentTarget& target_;

    // A thread that shows its own blit (Here): one at a time, with the
    // request it gathers the rows into (under directMutex_ alone; the
    // platform's lock and Connection::mutex are taken inside it, one after
    // the other), and whether the server takes it written so (under
    // Connection::mutex).
    std::mutex directMutex_;
    std::vector<std::uint32_t> request_;
    bool rawImages_ = false;
    std::size_t requestPels_ = 0;  // the pels of the longest request the server takes; set once

    // The rest: under Connection::mutex, on the window thread (the socket
    // image also in Here's fallback).
    std::vector<ULONG> band_;
    XShmSegmentInfo shm_{};
    ULONG* shmPels_ = nullptr;
    bool shmTried_ = false;
    bool sharedStores_ = false;        // large stores lie in segments the server reads
    std::size_t storeDue_ = 0;         // bytes of a store segment to make ahead; 0: none
    unsigned long storeDueTakes_ = 0;  // stores taken when it was asked for
    bool shmBusy_ = false;             // an image of the segment may still be read
    XImage* socketImage_ = nullptr;    // the header of images sent in requests
};

}  // namespace x11
