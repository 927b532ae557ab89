// The program entry and the host window.
#include "shell/shell.h"

char CommandLinePath[256];
HAB AnchorBlock;
HMQ MessageQueue;
ULONG HostFrameFlags;
HWND HostFrame;
HWND HostClient;
HWND ViewerClient;
VIEWERPLACEMENT ViewerPlacement;

// Until the windows exist the program only takes its argument and ends.
int ProgramEntry(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
