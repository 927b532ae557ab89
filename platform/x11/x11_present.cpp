// The present path: how the pels of the windows' stores reach the X
// server. Everything that decides it is here; the paths, by the change
// they carry:
//
// - A change of a shown frame that DIRECT_REQUESTS PutImage requests of
//   its rows carry, made by a thread other than the window thread (the
//   decoder's blit): Here, on that thread. Connection::mutex is only tried
//   for the window (busy: the window thread takes the change instead).
//   TakeFrameChanges asks FitsX11 before it takes anything, then hands the
//   rows to GatherRowX11, under the platform's lock, which copies them
//   straight into request_; then, under Connection::mutex again,
//   WriteImageRequests writes the requests to the socket in one write, the
//   socket taken from xcb (or, where the server wants other byte orders,
//   through XPutImage and a flush).
// - Any other change (larger, on the window thread, the lock busy): the
//   frame is marked dirty and the window thread woken; in its wait, under
//   Connection::mutex, Dirty takes each dirty frame's changed rows from
//   TakeFrameChanges (under the platform's lock) through PutRowX11:
//   - rows of a store that lies in a shared segment (x11stores) go as
//     XShmPutImage of the store itself, not copied; EndX11 waits (XSync),
//     still under the platform's lock, until the server has read them;
//   - other rows are copied into the band: one of at most
//     SOCKET_IMAGE_PELS goes in the request (XPutImage), a larger one
//     through the band's own segment (shm_), waited for (AwaitBand)
//     before it is written again, or by socket where it has none;
//   - runs that blits left unwritten in the store go as XFillRectangle
//     (FillX11), each grown down over the rows that repeat it.
#include "platform/x11/x11_present.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include "platform/desktop.h"
#include "platform/x11/x11_requests.h"
#include "platform/x11/x11_stores.h"

// Last: Xlib's macros must not meet the platform's declarations.
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <xcb/xcbext.h>

namespace x11 {

namespace {

// Rows go to the X server in images of at most this many pels.
constexpr std::size_t BAND_PELS = 32768;
// An image of at most this many pels goes in the request itself, even where
// a shared segment could carry it: the server reads it with the request, so
// the band is free again at once, with no round trip to wait for its read.
// Small animations then cost one write a frame.
constexpr std::size_t SOCKET_IMAGE_PELS = 8192;
// One request carries at most this many pels (its length in words has 16
// bits), fewer where the server takes shorter requests. A change of a
// frame that fits DIRECT_REQUESTS requests of its rows is shown by the
// thread that made it, the requests in one write; larger ones go through
// shared memory, which copies nothing, on the window thread.
constexpr std::size_t REQUEST_PELS = 65535 - PUT_IMAGE_HEAD_WORDS;
constexpr std::size_t DIRECT_REQUESTS = 2;
constexpr std::size_t DIRECT_PELS = DIRECT_REQUESTS * REQUEST_PELS;

}  // namespace

Present::Present(Connection& x, PresentTarget& target) : x_(x), target_(target)
{
    rawImages_ = ImageByteOrder(x_.display) == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
    const long longest = std::min<long>(XMaxRequestSize(x_.display), 65535);
    requestPels_ = longest > long(PUT_IMAGE_HEAD_WORDS) ? std::size_t(longest) - PUT_IMAGE_HEAD_WORDS : 0;
}

// Flat runs go to the server as fills, not as pels to read. On a local
// server, large window stores lie in memory it shares, and it reads their
// rows where they are.
void Present::Open()
{
    platform::SetStoreFills(true);
    if (LocalDisplay() && XShmQueryExtension(x_.display) != False) {
        platform::SetStoreMemory(&x11stores::Take, &x11stores::Give);
        sharedStores_ = true;
    }
}

void Present::Close()
{
    platform::SetStoreFills(false);
    DetachShm();
    if (socketImage_ != nullptr) {
        XDestroyImage(socketImage_);  // its data is never its own
        socketImage_ = nullptr;
    }
    if (sharedStores_) {
        platform::SetStoreMemory(nullptr, nullptr);
        x11stores::DetachAll(x_.display);
        sharedStores_ = false;
    }
}

// Rows as TakeFrameChanges gives them without fills: one span, row
// after row downwards, gathered where PutImage requests of perRequest
// rows each have their pels, each request's fields before its rows.
// Rows that break the pattern (none should) leave the frame to be
// shown whole by the window thread.
struct Present::Gathered : ImageRequests {
    Present* self = nullptr;
    bool regular = true;
};

// What changed in a shown frame that the direct requests can carry,
// shown by the calling thread: false for a change the window thread
// must show.
// The rows are copied out under the platform's lock, straight into the
// request, and sent under the backend's lock, never one lock taken
// inside the other, since the window thread takes the platform's
// inside the backend's.
bool Present::Here(HWND frame)
{
    std::lock_guard<std::mutex> hold(directMutex_);
    ::Window xwindow = 0;
    int cx = 0, cy = 0;
    {
        // Busy (the window thread presents, or handles events): it
        // takes this change too, and the decoding never waits for it.
        std::unique_lock<std::recursive_mutex> x(x_.mutex, std::try_to_lock);
        if (!x.owns_lock())
            return false;
        const NativeWindow* n = target_.Shown(frame, cx, cy);
        if (n == nullptr)
            return false;
        xwindow = n->xwindow;
    }
    // Made at the first such present, kept for the others.
    if (request_.empty())
        request_.resize(DIRECT_REQUESTS * PUT_IMAGE_HEAD_WORDS + DIRECT_PELS);
    Gathered rows;
    rows.self = this;
    RECTL area{0, 0, 0, 0};
    if (!platform::TakeFrameChanges(frame, false, cx, cy, &GatherRowX11, &rows, area, nullptr, nullptr,
                                    &FitsX11))
        return area.xLeft == area.xRight;  // a change too large stays for the window thread
    std::lock_guard<std::recursive_mutex> x(x_.mutex);
    int nowCx = 0, nowCy = 0;
    const NativeWindow* n = target_.Shown(frame, nowCx, nowCy);
    // A window made since is shown whole by the window thread.
    if (n == nullptr || n->xwindow != xwindow)
        return true;
    if (!rows.regular) {
        target_.ShowLater(frame);
        return true;
    }
    if (WriteImageRequests(*n, rows))
        return true;
    for (LONG first = 0; first < rows.rows; first += rows.perRequest)
        PutSocketImage(*n, request_.data() + rows.Start(first), rows.x, rows.y + first, rows.cx,
                       std::min(rows.perRequest, rows.rows - first));
    x_.FlushPending();
    // The flush read what the server had sent, which the window
    // thread's poll no longer sees on the socket.
    if (XQLength(x_.display) > 0)
        target_.WakeWindowThread();
    return true;
}

// Whether rows of cx pels, cy of them, fit DIRECT_REQUESTS requests.
bool Present::FitsRequests(LONG cx, LONG cy) const
{
    if (cx <= 0 || cy <= 0 || std::size_t(cx) > requestPels_)
        return false;
    const std::size_t perRequest = requestPels_ / std::size_t(cx);
    return (std::size_t(cy) + perRequest - 1) / perRequest <= DIRECT_REQUESTS;
}

bool Present::FitsX11(void* context, LONG cx, LONG cy)
{
    return static_cast<Gathered*>(context)->self->FitsRequests(cx, cy);
}
void Present::GatherRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels)
{
    Gathered& g = *static_cast<Gathered*>(context);
    if (g.rows == 0) {
        g.x = x;
        g.y = y;
        g.cx = cx;
        g.perRequest = std::max<LONG>(1, LONG(g.self->requestPels_ / std::size_t(std::max<LONG>(cx, 1))));
    } else if (x != g.x || cx != g.cx || y != g.y + g.rows) {
        g.regular = false;
    }
    // (The change fits the requests, so this guards only the buffer.)
    if (!g.regular || g.Start(g.rows) + std::size_t(cx) > g.self->request_.size())
        return void(g.regular = false);
    std::copy_n(pels, std::size_t(cx), g.self->request_.data() + g.Start(g.rows));
    g.rows++;
}

// The rows gathered as PutImage requests that this thread writes to the
// server's socket itself, taken from xcb for the purpose: one write,
// where Xlib's flush polls before it and reads the socket twice after
// it. Nothing is read, so events stay on the socket for the window
// thread's poll. False where the requests cannot go so (the server
// wants other byte orders, or the socket is lost).
bool Present::WriteImageRequests(const NativeWindow& n, const Gathered& rows)
{
    if (!rawImages_)
        return false;
    // Fields in the client's byte order (native, as Xlib set up the
    // connection); pels in the server's image byte order, which must
    // then be the same.
    const std::uint64_t requests = rows.WriteHeads(request_.data(), std::uint32_t(n.xwindow),
                                                   std::uint32_t(XGContextFromGC(n.gc)), x_.depth);
    // Its GC as Xlib last changed it; what Xlib holds goes out first.
    XFlushGC(x_.display, n.gc);
    xcb_connection_t* c = XGetXCBConnection(x_.display);
    std::uint64_t sent = 0;
    if (!xcb_take_socket(c, &KeepNothing, this, 0, &sent)) {
        rawImages_ = false;
        return false;
    }
    const char* bytes = reinterpret_cast<const char*>(request_.data());
    std::size_t left = rows.Words() * 4;
    const int fd = xcb_get_file_descriptor(c);
    while (left > 0) {
        // A server gone must not end the program by a signal: Xlib's
        // next call finds the display lost and ends it as always.
        const ssize_t wrote = send(fd, bytes, left, MSG_NOSIGNAL);
        if (wrote > 0) {
            bytes += wrote;
            left -= std::size_t(wrote);
        } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, -1);
        } else {
            break;  // the connection is gone: Xlib's next call says so
        }
    }
    // The requests are counted, so that the sequence numbers that the
    // replies and errors carry stay right for Xlib.
    xcb_writev(c, nullptr, 0, requests);
    return true;
}
// xcb takes the socket back: every write of ours is whole by then.
void Present::KeepNothing(void*) {}

void Present::Dirty(const std::vector<std::pair<HWND, bool>>& frames)
{
    bool put = false;
    for (const auto& [frame, all] : frames) {
        int cx = 0, cy = 0;
        if (NativeWindow* native = target_.Shown(frame, cx, cy)) {
            PresentFrame(frame, *native, all, cx, cy);
            put = true;
        }
    }
    if (put)
        x_.FlushPending();
}

struct Present::Fill {
    LONG x, y, cx, rows;
    ULONG pel;
};

// Rows for the X server, gathered into bands of whole rows of one span.
struct Present::Band {
    Present* self;
    NativeWindow* native;
    LONG x = 0, y = 0, cx = 0, rows = 0;
    // Rows straight from a shared store: the first, the words from one
    // row to the next (known from the second row on), the segment.
    bool direct = false;
    const ULONG* first = nullptr;
    std::ptrdiff_t stride = 0;
    XShmSegmentInfo segment{};
    std::size_t segmentBytes = 0;
    bool putDirect = false;  // some were put: wait for the server to read them
    // Fills of runs, each grown downwards while the rows below give the
    // same run: a picture's flat block is one request, not one a row.
    using Fill = Present::Fill;
    static constexpr int OPEN_FILLS = 8;
    Fill fills[OPEN_FILLS] = {};
    int fillCount = 0;
};

// The store that will show the content is most likely its size: its
// segment is made ahead of the first blit, rather than in it, once the
// window thread would sleep. Making it (its pages, the server's attach)
// takes milliseconds that the program's start does not wait for then.
void Present::PrepareStore(const NativeWindow& native)
{
    const std::size_t bytes = std::size_t(native.cx) * std::size_t(native.cy) * sizeof(ULONG);
    if (sharedStores_ && bytes >= platform::SHARED_STORE_BYTES) {
        storeDue_ = bytes;
        storeDueTakes_ = x11stores::Taken();
    }
}

// Makes the segment PrepareStore asked for; false when none was due. A
// store taken since went without it, and needs no spare any more.
bool Present::PrepareDueStore()
{
    if (storeDue_ == 0)
        return false;
    const std::size_t bytes = storeDue_;
    storeDue_ = 0;
    if (sharedStores_ && x11stores::Taken() == storeDueTakes_)
        x11stores::Prepare(x_.display, XErrors, bytes);
    return true;
}

// On a local X server the band lies in shared memory (MIT-SHM): the
// server reads the pels where they are instead of through the socket.
// One segment of BAND_PELS, attached at the first present; the band is
// written again only after the server has read it.
void Present::AttachShm()
{
    shmTried_ = true;
    if (!LocalDisplay())
        return;
    if (XShmQueryExtension(x_.display) == False)
        return;
    const int id = shmget(IPC_PRIVATE, BAND_PELS * sizeof(ULONG), IPC_CREAT | 0600);
    if (id < 0)
        return;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return;
    }
    shm_.shmid = id;
    shm_.shmaddr = static_cast<char*>(at);
    shm_.readOnly = True;
    const unsigned errors = XErrors.load(std::memory_order_relaxed);
    const bool attached = XShmAttach(x_.display, &shm_) != False;
    XSync(x_.display, False);
    // Gone once both sides have let go of it, also if the process ends
    // without detaching.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached || XErrors.load(std::memory_order_relaxed) != errors) {
        shmdt(shm_.shmaddr);
        shm_ = XShmSegmentInfo{};
        return;
    }
    shmPels_ = reinterpret_cast<ULONG*>(shm_.shmaddr);
}

void Present::DetachShm()
{
    if (shmPels_ == nullptr)
        return;
    XShmDetach(x_.display, &shm_);
    XSync(x_.display, False);
    shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    shmPels_ = nullptr;
    shmBusy_ = false;
}

// Where the next band is gathered, and how many pels it holds.
ULONG* Present::BandPels() { return shmPels_ != nullptr ? shmPels_ : band_.data(); }
std::size_t Present::BandSize() const { return shmPels_ != nullptr ? BAND_PELS : band_.size(); }

// Before the band is written again: the server must have read it.
void Present::AwaitBand()
{
    if (shmBusy_) {
        XSync(x_.display, False);
        shmBusy_ = false;
    }
}

// Rows straight from the store's segment: the image spans whole store
// rows from the first one given, as far as the segment reaches.
void Present::PutDirect(Band& band)
{
    NativeWindow& n = *band.native;
    const char* end = band.segment.shmaddr + band.segmentBytes;
    LONG rows = band.rows;
    const std::ptrdiff_t stride = band.rows > 1 ? band.stride : band.cx;
    const char* first = reinterpret_cast<const char*>(band.first);
    // The last row's own words end inside the segment; its whole stride
    // may not, and the server wants all of it there.
    if (first + std::size_t(rows) * std::size_t(stride) * sizeof(ULONG) > end)
        rows--;
    if (rows > 0)
        PutSegmentImage(n, band, band.first, stride, band.y, rows);
    if (rows < band.rows)
        PutSegmentImage(n, band, band.first + std::ptrdiff_t(rows) * band.stride, band.cx, band.y + rows, 1);
    band.putDirect = true;
    band.direct = false;
    band.rows = 0;
}

void Present::PutSegmentImage(NativeWindow& n, Band& band, const ULONG* first, std::ptrdiff_t stride, LONG y, LONG rows)
{
    XImage* image = XShmCreateImage(x_.display, x_.visual, unsigned(x_.depth), ZPixmap,
                                    const_cast<char*>(reinterpret_cast<const char*>(first)), &band.segment,
                                    unsigned(stride), unsigned(rows));
    if (image == nullptr)
        return;
    XShmPutImage(x_.display, n.xwindow, n.gc, image, 0, 0, band.x, y, unsigned(band.cx), unsigned(rows), False);
    image->data = nullptr;  // the store's, not the image's
    XDestroyImage(image);
}

void Present::PutBand(Band& band)
{
    if (band.rows == 0)
        return;
    if (band.direct)
        return PutDirect(band);
    NativeWindow& n = *band.native;
    if (std::size_t(band.rows) * std::size_t(band.cx) <= SOCKET_IMAGE_PELS) {
        PutSocketImage(n, BandPels(), band.x, band.y, band.cx, band.rows);
        band.rows = 0;
        return;
    }
    if (shmPels_ != nullptr) {
        XImage* image = XShmCreateImage(x_.display, x_.visual, unsigned(x_.depth), ZPixmap, shm_.shmaddr, &shm_,
                                        unsigned(band.cx), unsigned(band.rows));
        if (image != nullptr) {
            XShmPutImage(x_.display, n.xwindow, n.gc, image, 0, 0, band.x, band.y, unsigned(band.cx),
                         unsigned(band.rows), False);
            shmBusy_ = true;
            image->data = nullptr;  // the segment's, not the image's
            XDestroyImage(image);
        }
        band.rows = 0;
        return;
    }
    PutSocketImage(n, band_.data(), band.x, band.y, band.cx, band.rows);
    band.rows = 0;
}

// Rows of cx pels from pels, in the request: Xlib has copied them out
// when it returns. One image header serves every put, so none is made
// (allocated) a frame.
void Present::PutSocketImage(const NativeWindow& n, ULONG* pels, LONG x, LONG y, LONG cx, LONG rows, LONG stride)
{
    if (socketImage_ == nullptr) {
        socketImage_ = XCreateImage(x_.display, x_.visual, unsigned(x_.depth), ZPixmap, 0, nullptr, 1, 1, 32, 4);
        if (socketImage_ == nullptr)
            return;
    }
    XImage& image = *socketImage_;
    image.width = cx;
    image.height = rows;
    image.bytes_per_line = (stride > 0 ? stride : cx) * 4;
    image.data = reinterpret_cast<char*>(pels);
    XPutImage(x_.display, n.xwindow, n.gc, &image, 0, 0, x, y, unsigned(cx), unsigned(rows));
    image.data = nullptr;
}

void Present::PutRowX11(void* context, LONG x, LONG y, LONG cx, const ULONG* pels)
{
    Band& band = *static_cast<Band*>(context);
    Present& self = *band.self;
    if (band.direct) {
        // The next row of the same span, further on in the same segment.
        const bool next = x == band.x && cx == band.cx && y == band.y + band.rows && pels > band.first &&
                          reinterpret_cast<const char*>(pels + cx) <=
                              band.segment.shmaddr + band.segmentBytes &&
                          (band.rows == 1 ? pels - band.first >= cx : pels == band.first + band.stride * band.rows);
        if (next) {
            if (band.rows == 1)
                band.stride = pels - band.first;
            band.rows++;
            return;
        }
        self.PutBand(band);
    }
    if (band.rows == 0 && self.sharedStores_ &&
        x11stores::Find(self.x_.display, XErrors, pels, std::size_t(cx) * sizeof(ULONG), band.segment,
                        band.segmentBytes)) {
        band.direct = true;
        band.first = pels;
        band.stride = 0;
        band.x = x;
        band.y = y;
        band.cx = cx;
        band.rows = 1;
        return;
    }
    if (band.rows > 0 && (x != band.x || cx != band.cx || y != band.y + band.rows ||
                          std::size_t(band.rows + 1) * std::size_t(cx) > self.BandSize()))
        self.PutBand(band);
    if (band.rows == 0) {
        band.x = x;
        band.y = y;
        band.cx = cx;
        self.AwaitBand();
        if (self.BandSize() < std::size_t(cx)) {
            // Wider than the segment (not for any screen shown): by socket.
            self.DetachShm();
            self.band_.resize(std::max<std::size_t>(BAND_PELS, std::size_t(cx)));
        }
    }
    std::copy_n(pels, std::size_t(cx), self.BandPels() + std::size_t(band.rows) * std::size_t(cx));
    band.rows++;
}

void Present::SendFill(Band& band, const Band::Fill& f)
{
    NativeWindow& n = *band.native;
    XSetForeground(x_.display, n.gc, f.pel);
    XFillRectangle(x_.display, n.xwindow, n.gc, f.x, f.y, unsigned(f.cx), unsigned(f.rows));
}

// Sends the fills that stop above row y (all with y INT_MAX).
void Present::SendFillsAbove(Band& band, LONG y)
{
    int kept = 0;
    for (int i = 0; i < band.fillCount; i++) {
        if (band.fills[i].y + band.fills[i].rows < y)
            SendFill(band, band.fills[i]);
        else
            band.fills[kept++] = band.fills[i];
    }
    band.fillCount = kept;
}

void Present::FillX11(void* context, LONG x, LONG y, LONG cx, ULONG pel)
{
    Band& band = *static_cast<Band*>(context);
    Present& self = *band.self;
    self.SendFillsAbove(band, y);
    for (int i = 0; i < band.fillCount; i++) {
        Band::Fill& f = band.fills[i];
        if (f.x == x && f.cx == cx && f.pel == pel && f.y + f.rows == y) {
            f.rows++;
            return;
        }
    }
    if (band.fillCount == Band::OPEN_FILLS) {
        self.SendFill(band, band.fills[0]);
        std::copy(band.fills + 1, band.fills + Band::OPEN_FILLS, band.fills);
        band.fillCount--;
    }
    band.fills[band.fillCount++] = Band::Fill{x, y, cx, 1, pel};
}

// Still under the platform's lock: what came straight from stores is
// read by the server before any blit may change it.
void Present::EndX11(void* context)
{
    Band& band = *static_cast<Band*>(context);
    band.self->SendFillsAbove(band, INT_MAX);
    band.self->PutBand(band);
    if (band.putDirect) {
        XSync(band.self->x_.display, False);
        band.putDirect = false;
    }
}

// The changed part of the content straight from the windows' pels; what
// the native window has beyond the content (a window manager that sized
// it otherwise) shows the window background.
// cx x cy: the content's size in the native window (Shown).
void Present::PresentFrame(HWND frame, NativeWindow& native, bool all, int cx, int cy)
{
    if (!shmTried_)
        AttachShm();
    if (shmPels_ == nullptr && band_.empty())
        band_.resize(BAND_PELS);
    Band band{this, &native};
    RECTL area{0, 0, 0, 0};
    if (sharedStores_)
        x11stores::DetachGiven(x_.display);
    platform::TakeFrameChanges(frame, all, cx, cy, &PutRowX11, &band, area, &EndX11, &FillX11);
    PutBand(band);
    if (all) {
        XSetForeground(x_.display, native.gc, DESKTOP_WINDOW_BACKGROUND);
        if (cx > native.cx)
            XFillRectangle(x_.display, native.xwindow, native.gc, native.cx, 0, unsigned(cx - native.cx),
                           unsigned(cy));
        if (cy > native.cy)
            XFillRectangle(x_.display, native.xwindow, native.gc, 0, native.cy, unsigned(cx),
                           unsigned(cy - native.cy));
    }
}


}  // namespace x11
