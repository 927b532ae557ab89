// bildora FILE.gif: the viewer's program entry over the shell library, in a
// real window where a display can be opened.
#include <cstdio>

#include "shell/shell.h"

#if BILDORA_HAVE_SDL
#include <string>

#include "platform/desktop.h"
#include "platform/sdl/sdl_backend.h"
#endif

int main(int argc, char** argv)
{
#if BILDORA_HAVE_SDL
    // Without a path it can take (none, an option, or one too long) the
    // program ends at once: no display is opened then.
    if (ProgramPath(argc, argv) != nullptr) {
        std::string error;
        auto window = CreateSdlBackend(error);
        if (window == nullptr) {
            std::fprintf(stderr, "bildora: no display can be opened (%s)\n", error.c_str());
            return 1;
        }
        PlatformSetBackend(std::move(window));
    }
#endif
    EndProgram(ProgramEntry(argc, argv));
}
