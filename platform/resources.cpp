// Module resources: the executable's own table, looked up by type and id.
#include <cstring>

#include "platform/pm.h"

// Empty defaults; an executable with resources links a table that replaces them.
extern "C" __attribute__((weak)) const PLATFORMRESOURCE ModuleResources[] = {{0, 0, nullptr, 0}};
extern "C" __attribute__((weak)) const ULONG ModuleResourceCount = 0;

static const PLATFORMRESOURCE* FindResource(HMODULE hmod, ULONG idType, ULONG idName)
{
    if (hmod != NULLHANDLE)
        return nullptr;  // only the program's own module exists
    // Read through volatile: the weak default must not be folded to 0 here.
    const ULONG count = *static_cast<const volatile ULONG*>(&ModuleResourceCount);
    for (ULONG i = 0; i < count; i++)
        if (ModuleResources[i].type == idType && ModuleResources[i].id == idName)
            return &ModuleResources[i];
    return nullptr;
}

APIRET DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PPVOID ppb)
{
    const PLATFORMRESOURCE* r = FindResource(hmod, idType, idName);
    if (r == nullptr || ppb == nullptr)
        return ERROR_INVALID_PARAMETER;
    *ppb = const_cast<BYTE*>(r->data);
    return NO_ERROR;
}

APIRET DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, PULONG pulSize)
{
    const PLATFORMRESOURCE* r = FindResource(hmod, idType, idName);
    if (r == nullptr || pulSize == nullptr)
        return ERROR_INVALID_PARAMETER;
    *pulSize = r->size;
    return NO_ERROR;
}
