// The old platform's colour icon format (a pointer resource of type "CI":
// an AND/XOR mask bitmap and a colour bitmap, each with its own header),
// read into plain RGBA pels for the desktop backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pm.h"

struct IconImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    // width x height pels, top row first, 4 bytes each: red, green, blue, alpha.
    std::vector<std::uint8_t> rgba;
};

// Reads a colour icon resource; false (and out untouched) when the bytes are
// not a well-formed colour icon.
bool ReadColourIcon(const BYTE* data, std::size_t size, IconImage& out);
