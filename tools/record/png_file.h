// PNG files of 8-bit RGB or RGBA pels, through libpng.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Writes width x height pels, top row first, channels (3 or 4) bytes each,
// rows packed; false when the file cannot be written.
bool WritePngFile(const std::string& path, int width, int height, int channels, const std::uint8_t* pels);

// The same for 8-bit RGB rows made while the file is written: row(y, rgb)
// fills row y (from the top), width * 3 bytes.
bool WritePngRows(const std::string& path, int width, int height,
                  const std::function<void(int, std::uint8_t*)>& row);
