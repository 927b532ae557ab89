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

char FileRefusal[192];

constexpr const char* USAGE_LINE = "usage: bildora FILE.gif (or bildora --help)";
constexpr const char* HELP_TEXT =
    "usage: bildora FILE.gif\n"
    "       bildora --help | --version\n"
    "\n"
    "Shows the GIF file (GIF87a or GIF89a) in a window of the picture's size;\n"
    "animations play until the window is closed. Arguments after the file are\n"
    "ignored. A file whose name begins with '-' is named as ./-name (or after --).\n"
    "\n"
    "Exit status: 0 once the window is closed; 1 when the file cannot be shown or\n"
    "no window can be opened, with one line on stderr saying why; 2 when no file\n"
    "is named.\n";

// An argument that begins with '-' is an option; "-" alone is a file's name.
static bool IsOption(const char* arg)
{
    return arg[0] == '-' && arg[1] != '\0';
}

// The argument that names the file, whether or not the program takes it:
// the first, or the one after "--"; nullptr when there is none or the first
// is another option.
static const char* NamedFile(int argc, char** argv)
{
    if (argc <= 1)
        return nullptr;
    if (std::strcmp(argv[1], "--") == 0)
        return argc > 2 ? argv[2] : nullptr;
    return IsOption(argv[1]) ? nullptr : argv[1];
}

const char* ProgramPath(int argc, char** argv)
{
    const char* const path = NamedFile(argc, argv);
    // A longer path would not fit CommandLinePath; it is refused rather
    // than cut to a different file's name.
    if (path == nullptr || std::strlen(path) >= sizeof CommandLinePath)
        return nullptr;
    return path;
}

// A command line that shows no file: help, the version, a usage error or a
// path too long. Returns the exit status.
static int AnswerCommandLine(int argc, char** argv)
{
    const char* const path = NamedFile(argc, argv);
    if (path != nullptr) {
        std::fprintf(stderr, "bildora: %s: the path is longer than %zu characters\n", path,
                     sizeof CommandLinePath - 1);
        return 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("bildora %s\n", BILDORA_VERSION);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--") != 0) {
        std::fprintf(stderr, "bildora: %s: unknown option (a file of that name is ./%s)\n", argv[1], argv[1]);
        return 2;
    }
    std::fprintf(stderr, "%s\n", USAGE_LINE);
    return 2;
}

int ProgramEntry(int argc, char** argv)
{
    HostFrameFlags = HOST_FRAME_FLAGS;
    FileRefusal[0] = '\0';
    const char* const path = ProgramPath(argc, argv);
    if (path == nullptr)
        return AnswerCommandLine(argc, argv);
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
    // Said once the windows are gone, so nothing of the program is left
    // on the screen by then.
    if (FileRefusal[0] != '\0') {
        std::fprintf(stderr, "bildora: %s: %s\n", path, FileRefusal);
        return 1;
    }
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
