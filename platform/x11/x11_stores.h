// Large window stores in System V shared memory (MIT-SHM), so that the X
// server reads the rows it shows where they lie instead of from a copy.
// Take and Give are the platform's store memory (SetStoreMemory): they run
// under the platform's lock on any thread and only allocate and record.
// The rest runs on the thread that talks to the X server.
#pragma once

#include <atomic>
#include <cstddef>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace x11stores {

void* Take(std::size_t bytes);
void Give(void* memory, std::size_t bytes);

// Makes a segment of bytes ahead of the store that will take it (the
// content of a window just made or sized), its pages in place and attached
// to the server, so that the first picture waits for neither; one at a time.
void Prepare(Display* display, const std::atomic<unsigned>& errors, std::size_t bytes);
// How many stores Take has handed out so far.
unsigned long Taken();
// The segment that holds bytes from p on, attached to the display at its
// first use here, and its size; false when p lies in none, or the server
// refused it. errors counts the connection's protocol errors.
bool Find(Display* display, const std::atomic<unsigned>& errors, const void* p, std::size_t bytes,
          XShmSegmentInfo& info, std::size_t& size);
// Lets the server go of segments given back since.
void DetachGiven(Display* display);
// Before the connection closes: lets the server go of every segment.
void DetachAll(Display* display);

}  // namespace x11stores
