// Where each image's LZW data lies in a GIF file held in memory, for the
// LZW tests and benchmark, which feed LzwDecode one image at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/gif_builder.h"

namespace test {

struct ImageData {
    long offset;  // of the minimum code size byte
    long end;     // after the terminator of its sub-blocks
    int width;
    int height;
};

// The images of a file, found by walking its blocks (GIF89a sections 17 to
// 27); the walk stops at the trailer, at anything else it does not know, or
// at the end of the bytes.
inline std::vector<ImageData> FindImageData(const Bytes& b)
{
    std::vector<ImageData> images;
    std::size_t p = 13;
    if (b.size() < p)
        return images;
    if (b[10] & 0x80)
        p += 3u * (2u << (b[10] & 7));
    auto skipSubBlocks = [&] {
        while (p < b.size() && b[p] != 0)
            p += 1u + b[p];
        p++;
    };
    while (p < b.size()) {
        const std::uint8_t block = b[p++];
        if (block == 0x21) {
            p++;
            skipSubBlocks();
        } else if (block == 0x2C) {
            if (p + 9 > b.size())
                break;
            const int width = b[p + 4] | (b[p + 5] << 8);
            const int height = b[p + 6] | (b[p + 7] << 8);
            const std::uint8_t packed = b[p + 8];
            p += 9;
            if (packed & 0x80)
                p += 3u * (2u << (packed & 7));
            const long offset = long(p);
            p++;
            skipSubBlocks();
            images.push_back({offset, long(p), width, height});
        } else {
            break;
        }
    }
    return images;
}

// A code stream made from op bytes, for the faults of corrupt data: codes
// at and above the next entry, entries made just before, clear codes,
// bursts of roots that fill the table; the clear code first. Each byte b is
// one op (b >> 5) with an argument (b & 31); the decoder's table is
// mirrored so that each code is chosen against the next entry and fits
// the width it is read at (give the result to WithDecoderWidths).
inline std::vector<int> CorruptCodes(const std::uint8_t* ops, std::size_t n, int minCodeSize)
{
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    int next = clear + 2;
    int size = minCodeSize + 1;
    bool first = true;
    std::vector<int> codes{clear};
    auto add = [&](int code) {
        code = std::clamp(code, 0, (1 << size) - 1);
        codes.push_back(code);
        if (code == clear) {
            next = clear + 2;
            size = minCodeSize + 1;
            first = true;
        } else if (code == end) {
        } else if (first) {
            first = false;
        } else if (next < 4096) {
            next++;
            if (next >= (1 << size) && size < 12)
                size++;
        }
    };
    for (std::size_t i = 0; i < n; i++) {
        const int arg = ops[i] & 31;
        switch (ops[i] >> 5) {
        case 0:
        case 1:
        case 2:
            add(arg % clear);
            break;
        case 3:  // the next entry (KwKwK) or just above it
            add(next + (arg & 3));
            break;
        case 4:  // an entry made lately, a chain that may loop
            add(next - 1 - arg > end ? next - 1 - arg : arg % clear);
            break;
        case 5:  // mostly a clear code, at times the end, else well above
            add(arg < 8 ? clear : arg < 10 ? end : next + arg);
            break;
        case 6:  // the top of the width
            add((1 << size) - 1 - arg);
            break;
        default:  // a burst of roots: the table fills, the codes widen
            for (int j = 0; j < 16 * (arg + 1); j++)
                add((arg + j) % clear);
            break;
        }
    }
    return codes;
}

}  // namespace test
