// Writes the program's colour icon: a 32 x 32, 16-colour light grey square
// with a one-pixel white border, in the old platform's "CI" pointer format.
//
// Layout (874 bytes, little-endian, no bitmap-array header):
//     0  file header "CI" of the mask   (14 bytes: type, size, hot spot x/y, offset of bits)
//    14  core info header of the mask   (12 bytes: size 12, 32 x 64, 1 plane, 1 bit)
//    26  mask colour table              (2 x 3 bytes, blue-green-red)
//    32  file header "CI" of the image  (14 bytes)
//    46  core info header of the image  (12 bytes: size 12, 32 x 32, 1 plane, 4 bits)
//    58  image colour table             (16 x 3 bytes, blue-green-red)
//   106  mask bits                      (64 rows x 4 bytes, all 0: opaque everywhere)
//   362  image bits                     (32 rows x 16 bytes, bottom row first)
//   874  end
//
// Usage: mkicon OUT.ico
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int IconSize = 32;
constexpr int HotSpot = 16;
constexpr int FileHeaderSize = 14;
constexpr int CoreHeaderSize = 12;
constexpr int MaskColours = 2;
constexpr int ImageColours = 16;
constexpr int MaskRowBytes = 4;    // 32 bits, already a multiple of 4
constexpr int ImageRowBytes = 16;  // 32 pels x 4 bits

// The usual 16-colour table; index 7 is the light grey, 15 the white.
constexpr std::uint8_t Palette[ImageColours][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};
constexpr int Grey = 7;
constexpr int White = 15;

struct Writer {
    std::vector<std::uint8_t> bytes;
    void U8(unsigned v) { bytes.push_back(std::uint8_t(v)); }
    void U16(unsigned v) { U8(v & 0xFF); U8((v >> 8) & 0xFF); }
    void U32(unsigned long v) { U16(unsigned(v & 0xFFFF)); U16(unsigned((v >> 16) & 0xFFFF)); }
    void Rgb(const std::uint8_t* rgb) { U8(rgb[2]); U8(rgb[1]); U8(rgb[0]); }
};

void Header(Writer& w, unsigned offBits, int cx, int cy, int bitCount)
{
    w.U8('C');
    w.U8('I');
    w.U32(FileHeaderSize + CoreHeaderSize);  // size of this header pair
    w.U16(HotSpot);
    w.U16(HotSpot);
    w.U32(offBits);
    w.U32(CoreHeaderSize);
    w.U16(unsigned(cx));
    w.U16(unsigned(cy));
    w.U16(1);
    w.U16(unsigned(bitCount));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkicon OUT.ico\n");
        return 2;
    }
    constexpr unsigned MaskHeaders = FileHeaderSize + CoreHeaderSize + MaskColours * 3;
    constexpr unsigned ImageHeaders = FileHeaderSize + CoreHeaderSize + ImageColours * 3;
    constexpr unsigned MaskBits = MaskHeaders + ImageHeaders;
    constexpr unsigned ImageBits = MaskBits + 2 * IconSize * MaskRowBytes;

    Writer w;
    Header(w, MaskBits, IconSize, 2 * IconSize, 1);
    static constexpr std::uint8_t Black[3] = {0, 0, 0};
    static constexpr std::uint8_t WhiteRgb[3] = {255, 255, 255};
    w.Rgb(Black);
    w.Rgb(WhiteRgb);
    Header(w, ImageBits, IconSize, IconSize, 4);
    for (const auto& c : Palette)
        w.Rgb(c);
    // AND and XOR masks all 0: every pel takes the colour image's colour.
    for (int i = 0; i < 2 * IconSize * MaskRowBytes; i++)
        w.U8(0);
    for (int y = 0; y < IconSize; y++) {
        for (int x = 0; x < IconSize; x += 2) {
            auto pel = [&](int px) {
                const bool border = px == 0 || px == IconSize - 1 || y == 0 || y == IconSize - 1;
                return border ? White : Grey;
            };
            w.U8(unsigned(pel(x) << 4 | pel(x + 1)));  // high nibble is the left pel
        }
    }
    static_assert(ImageBits + IconSize * ImageRowBytes == 874);

    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(w.bytes.data(), 1, w.bytes.size(), f) == w.bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
