// PNG files of 8-bit RGB or RGBA pels, through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes width x height pels, top row first, channels (3 or 4) bytes each,
// rows packed; false when the file cannot be written.
bool WritePngFile(const std::string& path, int width, int height, int channels, const std::uint8_t* pels);
