// Reader of the old platform's colour icon and colour pointer resources.
//
// A resource is an optional bitmap-array header ("BA", 14 bytes, a chain of
// entries for different displays) and then a pair of bitmaps, each a 14-byte
// file header ("CI" or "CP": type, size, hot spot x and y, offset of the
// bits) with an info header and a colour table right after it:
//   1. the 1-bit mask, twice the icon's height: its lower half (the rows
//      stored first) is the XOR mask, its upper half the AND mask;
//   2. the colour image with its own table.
// Info headers are the 12-byte core form (16-bit sizes, 3-byte table entries)
// or the 16..64-byte extended form (32-bit sizes, 4-byte table entries).
// Table entries are blue, green, red. Rows are stored bottom-up, each padded
// to a multiple of 4 bytes; the bits' offsets count from the resource's start.
#include "platform/icon.h"

#include <cstdint>
#include <utility>

namespace {

constexpr std::size_t FileHeaderBytes = 14;
constexpr std::size_t ArrayHeaderBytes = 14;
constexpr std::uint32_t CoreInfoBytes = 12;
constexpr std::uint32_t MinExtendedInfoBytes = 16;
constexpr std::uint32_t MaxExtendedInfoBytes = 64;
// Far above any icon a display uses; keeps every size product small.
constexpr std::uint32_t MaxSide = 1024;
// Entries of a bitmap-array chain looked at before giving up.
constexpr int MaxArrayEntries = 64;

struct Bytes {
    const BYTE* data;
    std::size_t size;

    bool Has(std::size_t at, std::size_t count) const { return at <= size && count <= size - at; }
    std::uint32_t U16(std::size_t at) const { return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8; }
    std::uint32_t U32(std::size_t at) const { return U16(at) | U16(at + 2) << 16; }
};

struct BitmapHeader {
    std::uint32_t type;  // the two type letters, first in the low byte
    std::uint32_t hotX, hotY;
    std::uint32_t width, height, bitCount;
    std::size_t tableAt, tableEntries, entryBytes;
    std::size_t bitsAt, rowBytes;
    std::size_t end;  // just past the colour table: where a following header starts
};

constexpr std::uint32_t TypeOf(char a, char b) { return std::uint32_t(BYTE(a)) | std::uint32_t(BYTE(b)) << 8; }

// Reads the file header, info header and table placement at `at`; checks
// that the table and the bits lie inside the resource.
bool ReadBitmapHeader(const Bytes& in, std::size_t at, BitmapHeader& h)
{
    if (!in.Has(at, FileHeaderBytes + 4))
        return false;
    h.type = in.U16(at);
    h.hotX = in.U16(at + 6);
    h.hotY = in.U16(at + 8);
    h.bitsAt = in.U32(at + 10);
    const std::size_t info = at + FileHeaderBytes;
    const std::uint32_t infoBytes = in.U32(info);
    std::uint32_t planes;
    std::size_t usedColours = 0;
    if (infoBytes == CoreInfoBytes) {
        if (!in.Has(info, CoreInfoBytes))
            return false;
        h.width = in.U16(info + 4);
        h.height = in.U16(info + 6);
        planes = in.U16(info + 8);
        h.bitCount = in.U16(info + 10);
        h.entryBytes = 3;
    } else if (infoBytes >= MinExtendedInfoBytes && infoBytes <= MaxExtendedInfoBytes) {
        if (!in.Has(info, infoBytes))
            return false;
        h.width = in.U32(info + 4);
        h.height = in.U32(info + 8);
        planes = in.U16(info + 12);
        h.bitCount = in.U16(info + 14);
        if (infoBytes >= 20 && in.U32(info + 16) != 0)
            return false;  // compressed bitmaps are not used for icons
        if (infoBytes >= 36)
            usedColours = in.U32(info + 32);
        h.entryBytes = 4;
    } else {
        return false;
    }
    if (planes != 1 || h.width == 0 || h.height == 0 || h.width > MaxSide || h.height > 2 * MaxSide)
        return false;
    if (h.bitCount != 1 && h.bitCount != 4 && h.bitCount != 8 && h.bitCount != 24)
        return false;

    const std::size_t fullTable = h.bitCount == 24 ? 0 : std::size_t(1) << h.bitCount;
    h.tableEntries = usedColours != 0 && usedColours < fullTable ? usedColours : fullTable;
    h.tableAt = info + infoBytes;
    if (!in.Has(h.tableAt, h.tableEntries * h.entryBytes))
        return false;
    h.end = h.tableAt + h.tableEntries * h.entryBytes;

    h.rowBytes = (std::size_t(h.width) * h.bitCount + 31) / 32 * 4;
    return in.Has(h.bitsAt, h.rowBytes * h.height);
}

// The colour index (or, at 24 bits, the blue-green-red pel) at x of a row.
std::uint32_t PelAt(const Bytes& in, std::size_t row, std::uint32_t x, std::uint32_t bitCount)
{
    switch (bitCount) {
    case 1:
        return (in.data[row + x / 8] >> (7 - x % 8)) & 1;
    case 4:
        return (in.data[row + x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
    case 8:
        return in.data[row + x];
    default: {
        const std::size_t at = row + std::size_t(x) * 3;
        return std::uint32_t(in.data[at + 2]) << 16 | std::uint32_t(in.data[at + 1]) << 8 | in.data[at];
    }
    }
}

// Reads the mask-and-image pair whose first header is at `at`.
bool ReadIconPair(const Bytes& in, std::size_t at, IconImage& icon)
{
    BitmapHeader mask, image;
    if (!ReadBitmapHeader(in, at, mask))
        return false;
    if (mask.type != TypeOf('C', 'I') && mask.type != TypeOf('C', 'P'))
        return false;
    if (!ReadBitmapHeader(in, mask.end, image) || image.type != mask.type)
        return false;
    if (mask.bitCount != 1 || mask.width != image.width || mask.height != 2 * image.height)
        return false;

    const std::uint32_t w = image.width, h = image.height;
    icon.width = int(w);
    icon.height = int(h);
    icon.hotX = int(mask.hotX);
    icon.hotY = int(mask.hotY);
    icon.rgba.assign(std::size_t(w) * h * 4, 0);
    for (std::uint32_t y = 0; y < h; y++) {  // y counts from the bottom row
        const std::size_t andRow = mask.bitsAt + mask.rowBytes * (h + y);
        const std::size_t imageRow = image.bitsAt + image.rowBytes * y;
        BYTE* out = &icon.rgba[std::size_t(h - 1 - y) * w * 4];
        for (std::uint32_t x = 0; x < w; x++, out += 4) {
            // AND set: the screen shows through, unchanged (XOR 0) or inverted
            // (XOR 1); RGBA pels can only leave both transparent. AND clear:
            // the colour image's pel, whatever the XOR bit.
            if (PelAt(in, andRow, x, 1) != 0)
                continue;
            std::uint32_t rgb = PelAt(in, imageRow, x, image.bitCount);
            if (image.bitCount != 24) {
                if (rgb >= image.tableEntries)
                    return false;
                const std::size_t e = image.tableAt + rgb * image.entryBytes;
                rgb = std::uint32_t(in.data[e + 2]) << 16 | std::uint32_t(in.data[e + 1]) << 8 | in.data[e];
            }
            out[0] = BYTE(rgb >> 16);
            out[1] = BYTE(rgb >> 8);
            out[2] = BYTE(rgb);
            out[3] = 255;
        }
    }
    return true;
}

}  // namespace

bool ReadColourIcon(const BYTE* data, std::size_t size, IconImage& out)
{
    if (data == nullptr)
        return false;
    const Bytes in{data, size};
    IconImage icon;
    if (!in.Has(0, 2))
        return false;
    if (in.U16(0) != TypeOf('B', 'A')) {
        if (!ReadIconPair(in, 0, icon))
            return false;
        out = std::move(icon);
        return true;
    }
    // A bitmap array: the first entry that holds a well-formed pair.
    std::size_t at = 0;
    for (int i = 0; i < MaxArrayEntries; i++) {
        if (!in.Has(at, ArrayHeaderBytes) || in.U16(at) != TypeOf('B', 'A'))
            return false;
        if (ReadIconPair(in, at + ArrayHeaderBytes, icon)) {
            out = std::move(icon);
            return true;
        }
        const std::size_t next = in.U32(at + 6);
        if (next <= at)  // 0 ends the chain; going back would loop
            return false;
        at = next;
    }
    return false;
}
