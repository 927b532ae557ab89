// The GIF header, the logical screen descriptor and the colour tables
// (GIF89a sections 17 to 19).
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "gif/gif.h"

std::FILE* ImageFile;
char ImagePath[256];
IMAGEINFO ImageInfo;
ULONG GlobalPalette[256];
// The current image's descriptor; it starts as the whole logical screen,
// which ReadGifHeader sets, and the block stream fills it from then on.
FRAMEDESC FrameDesc;
char HeaderFault[160];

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

// Notes why the file cannot be shown; the result is ReadGifHeader's 1.
__attribute__((format(printf, 1, 2))) static int Refuse(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(HeaderFault, sizeof HeaderFault, format, args);
    va_end(args);
    return 1;
}

// A read came short: the system's error when the read failed (a directory
// gives "Is a directory"), else the part in which the file ends.
static int RefuseShortRead(const char* part)
{
    if (std::ferror(ImageFile) != 0)
        return Refuse("%s", std::strerror(errno));
    return Refuse("the file is cut short in its %s", part);
}

// A file that is no GIF: named where its first bytes plainly say what it is.
static int RefuseOtherFormat(const char* bytes, std::size_t count)
{
    if (count >= 4 && std::memcmp(bytes, "\x89PNG", 4) == 0)
        return Refuse("not a GIF file (it is a PNG picture)");
    if (count >= 3 && std::memcmp(bytes, "\xFF\xD8\xFF", 3) == 0)
        return Refuse("not a GIF file (it is a JPEG picture)");
    return Refuse("not a GIF file");
}

int ReadGifHeader()
{
    HeaderFault[0] = '\0';
    errno = 0;
    ImageFile = std::fopen(ImagePath, "rb");
    if (ImageFile == nullptr)
        return Refuse("%s", std::strerror(errno));
    std::setvbuf(ImageFile, ImageFileBuffer, _IOFBF, sizeof ImageFileBuffer);

    // Read byte-wise rather than as one item, so that a short file can be
    // told apart: empty, another format, or a GIF cut short.
    char header[6] = {};
    const std::size_t got = std::fread(header, 1, 6, ImageFile);
    if (got == 0 && std::ferror(ImageFile) == 0)
        return Refuse("the file is empty");
    if (got < 6 && (std::ferror(ImageFile) != 0 || std::memcmp(header, "GIF", got < 3 ? got : 3) == 0))
        return RefuseShortRead("header");
    if (std::memcmp(header, "GIF", 3) != 0)
        return RefuseOtherFormat(header, got);
    char version[4];
    std::memcpy(version, header + 3, 3);
    version[3] = '\0';
    if (std::strcmp(version, "87a") != 0 && std::strcmp(version, "89a") != 0) {
        const bool printable = std::isalnum(BYTE(version[0])) != 0 && std::isalnum(BYTE(version[1])) != 0 &&
                               std::isalnum(BYTE(version[2])) != 0;
        if (!printable)
            return Refuse("not a GIF87a or GIF89a file");
        return Refuse("not a GIF87a or GIF89a file (its version is %s)", version);
    }

    BYTE screen[7];
    if (std::fread(screen, 7, 1, ImageFile) != 1)
        return RefuseShortRead("header");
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
        return RefuseShortRead("colour table");
    return 0;
}
