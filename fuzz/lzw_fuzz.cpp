// Arbitrary bytes as one image's data: the first byte is the minimum code
// size, the rest the sub-block stream. Indices are pulled until a negative
// result or a bound; every index must lie below the clear code.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gif/gif.h"

// More than any 4096-entry table can make of a few kilobytes of codes.
constexpr long MAX_INDICES = 1L << 22;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    ResetLzwState();
    ImageFile = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb");
    if (ImageFile == nullptr)
        return 0;
    const int minCodeSize = data[0];
    LzwDecode(1, minCodeSize);
    for (long i = 0; i < MAX_INDICES; i++) {
        const int r = LzwDecode(0, 0);
        if (r < 0) {
            if (r != -1 && r != -2)
                __builtin_trap();
            break;
        }
        if (minCodeSize > 11 || r >= (1 << minCodeSize))
            __builtin_trap();
    }
    std::fclose(ImageFile);
    ImageFile = nullptr;
    return 0;
}
