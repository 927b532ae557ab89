// The GIF header, the logical screen descriptor and the colour tables
// (GIF89a sections 17 to 19).
#include <cstring>

#include "gif/gif.h"

std::FILE* ImageFile;
char ImagePath[256];
IMAGEINFO ImageInfo;
ULONG GlobalPalette[256];
// The current image's descriptor; it starts as the whole logical screen,
// which ReadGifHeader sets, and the block stream fills it from then on.
FRAMEDESC FrameDesc;

int ReadColourTable(LONG count, ULONG* table)
{
    for (LONG i = 0; i < count; i++) {
        BYTE entry[3];
        if (std::fread(entry, 3, 1, ImageFile) != 1)
            return 1;
        table[i] = (ULONG(entry[0]) << 16) | (ULONG(entry[1]) << 8) | ULONG(entry[2]);
    }
    return 0;
}

// The stream's buffer: fewer reads than the default, and a file that fits
// is replayed (a seek back to the first block) without reading it again.
static char ImageFileBuffer[64 * 1024];

int ReadGifHeader()
{
    ImageFile = std::fopen(ImagePath, "rb");
    if (ImageFile == nullptr)
        return 1;
    std::setvbuf(ImageFile, ImageFileBuffer, _IOFBF, sizeof ImageFileBuffer);

    char header[6];
    if (std::fread(header, 6, 1, ImageFile) != 1)
        return 1;
    if (std::memcmp(header, "GIF", 3) != 0)
        return 1;
    char version[4];
    std::memcpy(version, header + 3, 3);
    version[3] = '\0';
    if (std::strcmp(version, "87a") != 0 && std::strcmp(version, "89a") != 0)
        return 1;

    BYTE screen[7];
    if (std::fread(screen, 7, 1, ImageFile) != 1)
        return 1;
    ImageInfo.width = LONG(screen[0]) | (LONG(screen[1]) << 8);
    ImageInfo.height = LONG(screen[2]) | (LONG(screen[3]) << 8);
    const BYTE packed = screen[4];
    const LONG count = 2 << (packed & 7);
    ImageInfo.backgroundIndex = screen[5];

    FrameDesc.width = ImageInfo.width;
    FrameDesc.height = ImageInfo.height;

    // Sized before the table is read, so the window has its size even when
    // the table turns out to be cut short.
    WinSetWindowPos(ViewerFrame, HWND_TOP, 0, 0, ImageInfo.width, ImageInfo.height, SWP_SIZE | SWP_SHOW);

    if ((packed & 0x80) != 0 && ReadColourTable(count, GlobalPalette) != 0)
        return 1;
    return 0;
}
