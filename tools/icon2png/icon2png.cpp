// Converts a colour icon resource (the old platform's "CI" format) into an
// RGBA PNG of the same size, for desktops that want the program's icon.
//
// Usage: icon2png IN.ico OUT.png
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/icon.h"

namespace {

bool WritePng(const char* path, const IconImage& icon)
{
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(icon.width), png_uint_32(icon.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < icon.height; y++)
            png_write_row(png, &icon.rgba[std::size_t(y) * std::size_t(icon.width) * 4]);
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon2png IN.ico OUT.png\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<BYTE> bytes;
    if (in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    IconImage icon;
    if (!in || !ReadColourIcon(bytes.data(), bytes.size(), icon)) {
        std::fprintf(stderr, "icon2png: %s is not a colour icon\n", argv[1]);
        return 1;
    }
    if (!WritePng(argv[2], icon)) {
        std::fprintf(stderr, "icon2png: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
