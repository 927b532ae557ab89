// bildora FILE.gif: the viewer's program entry over the shell library.
#include "shell/shell.h"

int main(int argc, char** argv) { return ProgramEntry(argc, argv); }
