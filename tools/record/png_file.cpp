/*
 * Both public writers feed one libpng routine, which asks a callback for each row in turn, top to
 * bottom. One callback points into a finished pel array; the other has the caller fill a shared
 * row buffer just before it is written. Failure at any stage comes back as false.
 */
#include "tools/record/png_file.h"

#include <png.h>

#include <cstdio>

namespace {

// rowAt(y) gives row y (from the top), width * channels bytes.
bool WritePng(const std::string& path, int width, int height, int channels,
              const std::function<const std::uint8_t*(int)>& rowAt)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    volatile bool written = false;
    // A libpng error jumps back here with a nonzero value, which skips the body and reaches the
    // cleanup with written still false.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        // Frames are written while the viewer runs: speed over size.
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                     channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; y++)
            png_write_row(png, rowAt(y));
        png_write_end(png, nullptr);
        written = true;
    }
    // Also reached when either create call failed; libpng accepts a null png here.
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    // fclose comes first so that the file is closed even after an error, and a failed final flush
    // counts as failure.
    return std::fclose(file) == 0 && written;
}

}  // namespace

bool WritePngFile(const std::string& path, int width, int height, int channels, const std::uint8_t* pels)
{
    const std::size_t rowBytes = std::size_t(width) * std::size_t(channels);
    // With 32 RGBA pels a row is 128 bytes, so row 31 starts at byte 3968.
    return WritePng(path, width, height, channels, [&](int y) { return pels + rowBytes * std::size_t(y); });
}

bool WritePngRows(const std::string& path, int width, int height,
                  const std::function<void(int, std::uint8_t*)>& row)
{
    // One row of storage is enough, since png_write_row is done with the pels when it returns.
    std::vector<std::uint8_t> rgb(std::size_t(width) * 3);
    return WritePng(path, width, height, 3, [&](int y) {
        row(y, rgb.data());
        return rgb.data();
    });
}
