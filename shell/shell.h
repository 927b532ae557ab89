// The viewer shell: the program entry, the host and viewer windows with their
// threads, and the display surface that the window thread shares with the
// decoder. Plain functions over process-wide state, defined once in the file
// of the stage that owns it.
#pragma once

#include "gif/gif.h"
#include "platform/pm.h"

// ---------------------------------------------------------------- program entry and host (host.cpp)

constexpr ULONG UM_STARTUP = WM_USER + 1;         // 0x1001, parameters 0
constexpr ULONG UM_CREATE_SURFACE = WM_USER + 9;  // 0x1009, parameters 0

// The first command-line argument: at most 255 characters and a NUL.
extern char CommandLinePath[256];
extern HAB AnchorBlock;
extern HMQ MessageQueue;
extern ULONG HostFrameFlags;
extern HWND HostFrame;
extern HWND HostClient;
extern HWND ViewerClient;  // ViewerFrame is shared with the decoder (gif/gif.h)

struct VIEWERPLACEMENT {
    HWND hostFrame;
    ULONG hostFlags;
    LONG fitHost;
    LONG screenWidth;
    LONG screenHeight;
};
extern VIEWERPLACEMENT ViewerPlacement;

// The path the program shows, from argc/argv as main gets them: the first
// argument (or the one after "--") when it is no option and CommandLinePath
// holds it whole, else nullptr (the program then ends before any
// window-system call).
const char* ProgramPath(int argc, char** argv);
// Why the named file cannot be shown, in a user's words; empty while it can.
// The viewer's start-up fills it when it refuses the file.
extern char FileRefusal[192];
// The program's start and end: argc/argv as main gets them. 0 when the
// window was closed (or after --help and --version); 1, with one line
// "bildora: FILE: REASON" on stderr, when the file cannot be shown; 2, with
// a usage line, when the command line names no file.
int ProgramEntry(int argc, char** argv);
// Ends the process with ProgramEntry's status. Beside a decoding thread that
// is still in a read, no exit handler or static destructor may run (the C
// library's exit would flush and unbuffer the thread's stream): the process
// then ends at once, with only the standard output and error flushed.
[[noreturn]] void EndProgram(int status);
MRESULT HostWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
HWND CreateViewerWindow(HWND parent, ULONG hostFlags, LONG fitHost, LONG x, LONG y, LONG cx, LONG cy, ULONG id);

// ---------------------------------------------------------------- viewer window (viewer.cpp)

MRESULT ViewerWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
void SurfaceDelayThread(void* arg);
// The decoding thread while it runs, else 0. A close waits for it only
// briefly; one still blocked in a read then is left running, with the file
// open and the surface made, and the process must end without it (EndProgram).
extern TID DecodeThreadId;

// ---------------------------------------------------------------- display surface (surface.cpp)

constexpr LONG CAPTURE_BUFFER_BYTES = 786432;
// The window's picture as the memory bitmap first took it, while the surface
// is built: it shares PixelBuffer's storage, which is cleared after it.
extern BYTE* CaptureBuffer;

void OpenWindowSurface(HWND viewerClient);
void BuildMemorySurface();
void ReleaseSurface();
