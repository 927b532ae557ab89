// The program entry and the host window: a standard frame titled "Bildora"
// whose client, of class "Hauptfenster", holds the viewer window.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/shell.h"

char CommandLinePath[256];
HAB AnchorBlock;
HMQ MessageQueue;
ULONG HostFrameFlags;
HWND HostFrame;
HWND HostClient;
HWND ViewerClient;
VIEWERPLACEMENT ViewerPlacement;

// Title bar, system menu, shell position, task list and icon; no border,
// menu bar or minimise/maximise buttons.
constexpr ULONG HOST_FRAME_FLAGS = FCF_TITLEBAR | FCF_SYSMENU | FCF_SHELLPOSITION | FCF_TASKLIST | FCF_ICON;
static_assert(HOST_FRAME_FLAGS == 0x4C03);
// Frame window id of the host, and the id of its icon resource.
constexpr ULONG HOST_FRAME_ID = 10;
constexpr ULONG VIEWER_FRAME_ID = 2000;
constexpr ULONG HOST_POSITION_FLAGS = SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE;
static_assert(HOST_POSITION_FLAGS == 0x008B);
constexpr ULONG VIEWER_POSITION_FLAGS = SWP_SIZE | SWP_MOVE | SWP_SHOW;
static_assert(VIEWER_POSITION_FLAGS == 0x000B);

const char* ProgramPath(int argc, char** argv)
{
    if (argc <= 1)
        return nullptr;
    // A longer path would not fit CommandLinePath; it is refused like a
    // missing one rather than cut to a different file's name.
    if (std::strlen(argv[1]) >= sizeof CommandLinePath)
        return nullptr;
    return argv[1];
}

int ProgramEntry(int argc, char** argv)
{
    HostFrameFlags = HOST_FRAME_FLAGS;
    const char* const path = ProgramPath(argc, argv);
    if (path == nullptr)
        return 0;
    std::memcpy(CommandLinePath, path, std::strlen(path) + 1);

    AnchorBlock = WinInitialize(0);
    MessageQueue = WinCreateMsgQueue(AnchorBlock, 0);
    WinRegisterClass(AnchorBlock, "Hauptfenster", HostWindowProc, CS_SIZEREDRAW, 0);
    HostFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &HostFrameFlags, "Hauptfenster", "Bildora",
                                   WS_VISIBLE, NULLHANDLE, HOST_FRAME_ID, &HostClient);
    WinSetWindowPos(HostFrame, HWND_TOP, 0, 0, 10, 10, HOST_POSITION_FLAGS);

    QMSG message;
    while (WinGetMsg(AnchorBlock, &message, NULLHANDLE, 0, 0))
        WinDispatchMsg(AnchorBlock, &message);

    WinDestroyWindow(HostFrame);
    WinDestroyMsgQueue(MessageQueue);
    WinTerminate(AnchorBlock);
    return 0;
}

void EndProgram(int status)
{
    if (DecodeThreadId == 0)
        std::exit(status);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

MRESULT HostWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // The viewer's class must exist by the time UM_STARTUP creates its window.
    WinRegisterClass(AnchorBlock, "GIF", ViewerWindowProc, CS_SIZEREDRAW, 0);

    switch (msg) {
    case WM_CREATE:
        WinPostMsg(hwnd, UM_STARTUP, MPFROMLONG(0), MPFROMLONG(0));
        return MRFROMLONG(0);
    case UM_STARTUP:
        CreateViewerWindow(hwnd, HostFrameFlags, 1, 0, 0, 0, 0, VIEWER_FRAME_ID);
        return MRFROMLONG(0);
    case WM_PAINT: {
        RECTL update;
        const HPS ps = WinBeginPaint(hwnd, NULLHANDLE, &update);
        GpiErase(ps);
        WinEndPaint(ps);
        return MRFROMLONG(0);
    }
    case WM_CLOSE:
        WinPostMsg(hwnd, WM_QUIT, MPFROMLONG(0), MPFROMLONG(0));
        return MRFROMLONG(0);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

HWND CreateViewerWindow(HWND parent, ULONG hostFlags, LONG fitHost, LONG x, LONG y, LONG cx, LONG cy, ULONG id)
{
    ViewerPlacement.hostFlags = hostFlags;
    ViewerPlacement.fitHost = fitHost;
    ViewerPlacement.hostFrame = WinQueryWindow(parent, QW_PARENT);
    ViewerPlacement.screenWidth = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    ViewerPlacement.screenHeight = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);

    // No creation flags: no title bar, menu, border or icon, so the client
    // fills the whole frame.
    ULONG viewerFlags = 0;
    ViewerFrame = WinCreateStdWindow(parent, WS_VISIBLE, &viewerFlags, "GIF", "", WS_VISIBLE, NULLHANDLE, id,
                                     &ViewerClient);
    WinSetWindowPos(ViewerFrame, HWND_TOP, x, y, cx, cy, VIEWER_POSITION_FLAGS);
    return ViewerFrame;
}
