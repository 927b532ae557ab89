// Where each image's LZW data lies in a GIF file held in memory, for the
// LZW tests and benchmark, which feed LzwDecode one image at a time.
#pragma once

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

}  // namespace test
