// Converts a colour icon resource (the old platform's "CI" format) into an
// RGBA PNG of the same size, for desktops that want the program's icon.
//
// Usage: icon2png IN.ico OUT.png
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/icon.h"
#include "tools/record/png_file.h"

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
    if (!WritePngFile(argv[2], icon.width, icon.height, 4, icon.rgba.data())) {
        std::fprintf(stderr, "icon2png: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
