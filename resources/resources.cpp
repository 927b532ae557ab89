// The program's resource table: the colour icon that the host frame shows.
#include "platform/pm.h"

namespace {

constexpr ULONG IconId = 10;

// resources/bildora.ico, embedded at build time.
constexpr BYTE IconBytes[] = {
#include "bildora_icon.inc"
};
static_assert(sizeof IconBytes == 874, "the colour icon is 874 bytes");

}  // namespace

extern "C" const PLATFORMRESOURCE ModuleResources[] = {
    {RT_POINTER, IconId, IconBytes, sizeof IconBytes},
};
extern "C" const ULONG ModuleResourceCount = sizeof ModuleResources / sizeof ModuleResources[0];
