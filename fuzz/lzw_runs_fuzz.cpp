// Arbitrary bytes as one image's data, as for lzw_fuzz: the first byte is
// the minimum code size, the rest the sub-block stream. The data is decoded
// one index per call (LzwDecode) and in runs (LzwDecodeRun) of sizes drawn
// from the input, with the roots as indices and as pels of a colour map;
// the runs must give the same bytes, the same result and leave the file at
// the same position with the same end-of-data state. Traps on a difference.
// With bit 2 of the second byte set, the bytes after it are no sub-blocks
// but ops that make a stream of corrupt codes (test::CorruptCodes): codes
// above the next entry, chains through entries not yet assigned, loops that
// fill the stack, clear codes and full tables, which random bytes reach
// seldom; bits 3 and 4 choose its sub-block sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gif/gif.h"
#include "tests/gif/lzw_image_data.h"

namespace {

// More than any 4096-entry table can make of a few kilobytes of codes.
constexpr long MAX_INDICES = 1L << 22;

struct Outcome {
    std::vector<std::uint8_t> bytes;
    int result = 0;  // the negative result, or 0 at the bound
    long position = 0;
    int dataEnded = 0;
};

bool Open(const std::uint8_t* data, std::size_t size)
{
    ResetLzwState();
    ImageFile = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb");
    return ImageFile != nullptr;
}

void Finish(Outcome& o)
{
    o.position = std::ftell(ImageFile);
    o.dataEnded = LzwDataEnded();
    std::fclose(ImageFile);
    ImageFile = nullptr;
}

Outcome PerCall(const std::uint8_t* data, std::size_t size, const std::uint8_t* map)
{
    Outcome o;
    if (!Open(data, size))
        __builtin_trap();
    LzwDecode(1, data[0]);
    while (long(o.bytes.size()) < MAX_INDICES) {
        const int r = LzwDecode(0, 0);
        if (r < 0) {
            o.result = r;
            break;
        }
        if (r > 255)
            __builtin_trap();
        o.bytes.push_back(map[r]);
    }
    Finish(o);
    return o;
}

// Run sizes: a small generator seeded from the input, with a scale taken
// from its second byte so that runs of 1 to 9 and of thousands both occur.
Outcome InRuns(const std::uint8_t* data, std::size_t size, const std::uint8_t* map, std::uint32_t seed, long scale)
{
    Outcome o;
    if (!Open(data, size))
        __builtin_trap();
    LzwDecode(1, data[0]);
    if (LzwStartRuns(map) != 0)
        __builtin_trap();
    std::vector<std::uint8_t> run(std::size_t(scale) + 16);
    while (long(o.bytes.size()) < MAX_INDICES) {
        seed = seed * 1664525u + 1013904223u;
        long count = 1 + long((seed >> 8) % std::uint32_t(scale));
        count = std::min(count, MAX_INDICES - long(o.bytes.size()));
        // Guards beyond the run: nothing may be written there.
        for (std::size_t i = std::size_t(count); i < run.size(); i++)
            run[i] = 0xA5;
        const long got = LzwDecodeRun(run.data(), count);
        for (std::size_t i = std::size_t(got > 0 ? got : 0); i < run.size(); i++) {
            if (i >= std::size_t(count) && run[i] != 0xA5)
                __builtin_trap();
        }
        if (got < 0) {
            if (got != -1 && got != -2)
                __builtin_trap();
            o.result = int(got);
            break;
        }
        if (got == 0 || got > count)
            __builtin_trap();
        o.bytes.insert(o.bytes.end(), run.begin(), run.begin() + got);
    }
    Finish(o);
    return o;
}

void Compare(const Outcome& a, const Outcome& b)
{
    if (a.bytes != b.bytes || a.result != b.result || a.position != b.position || a.dataEnded != b.dataEnded)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Minimum code sizes 9 to 11 give indices that bytes cannot carry: the
    // run path refuses them, and the fuzzer's time is better spent elsewhere.
    const bool coded = size > 1 && (data[1] & 4) != 0;
    if (size < 1 || (!coded && data[0] >= 9 && data[0] <= 11))
        return 0;
    std::uint8_t identity[256];
    std::uint8_t scrambled[256];
    for (int i = 0; i < 256; i++) {
        identity[i] = std::uint8_t(i);
        scrambled[i] = std::uint8_t(i * 167 + 13);
    }
    std::uint32_t seed = std::uint32_t(size);
    for (std::size_t i = 0; i < size && i < 16; i++)
        seed = seed * 31 + data[i];
    static const long Scales[4] = {9, 70, 1100, 12000};
    const std::uint8_t mode = size > 1 ? data[1] : 0;
    const long scale = Scales[mode & 3];
    std::vector<std::uint8_t> made;
    if (coded) {
        const int minCodeSize = data[0] % 9;
        const std::vector<int> codes = test::CorruptCodes(data + 2, size - 2, minCodeSize);
        std::vector<int> sizes{255};
        if ((mode >> 3 & 3) == 1)
            sizes = {1};
        else if ((mode >> 3 & 3) == 2)
            sizes = {2, 1, 3};
        else if ((mode >> 3 & 3) == 3)
            sizes = {int(1 + seed % 255)};
        made = test::SubBlocks(test::PackCodes(test::WithDecoderWidths(codes, minCodeSize)), sizes);
        made.insert(made.begin(), std::uint8_t(minCodeSize));
        data = made.data();
        size = made.size();
    }
    const Outcome reference = PerCall(data, size, identity);
    Compare(reference, InRuns(data, size, identity, seed, scale));
    const Outcome mappedReference = PerCall(data, size, scrambled);
    Compare(mappedReference, InRuns(data, size, scrambled, seed ^ 0x9E3779B9u, scale));
    return 0;
}
