// The program's resource table (filled in with the icon).
#include "platform/pm.h"

extern "C" const PLATFORMRESOURCE ModuleResources[] = {{0, 0, nullptr, 0}};
extern "C" const ULONG ModuleResourceCount = 0;
