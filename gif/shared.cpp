// State that the viewer shell and the decoder share. It lives with the
// decoder so that the decoder links (in tests, fuzzing) without the shell.
#include "gif/gif.h"

HWND ViewerFrame;
DISPLAYSURFACE DisplaySurface;
HMTX DisplayLock;
