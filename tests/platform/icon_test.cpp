// The program's colour icon resource and the reader of that format.
//
// The icon is 874 bytes, two "CI" bitmap headers with core (12-byte) info
// headers and no bitmap-array header:
//     0  mask header: "CI", size 26, hot spot (16, 16), bits at 106; 32 x 64, 1 bit
//    26  mask table, 2 x 3 bytes
//    32  image header: "CI", size 26, hot spot (16, 16), bits at 362; 32 x 32, 4 bits
//    58  image table, 16 x 3 bytes (blue, green, red)
//   106  mask bits, 64 rows x 4 bytes, all 0
//   362  image bits, 32 rows x 16 bytes
//   874  end: 26 + 6 + 26 + 48 + 256 + 512
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/icon.h"
#include "platform/pm.h"
#include "tests/support/gif_builder.h"

namespace {

using test::Bytes;

constexpr ULONG IconId = 10;

Bytes ResourceBytes()
{
    PVOID p = nullptr;
    ULONG size = 0;
    if (DosGetResource(NULLHANDLE, RT_POINTER, IconId, &p) != NO_ERROR ||
        DosQueryResourceSize(NULLHANDLE, RT_POINTER, IconId, &size) != NO_ERROR)
        return {};
    const BYTE* b = static_cast<const BYTE*>(p);
    return Bytes(b, b + size);
}

// Reads from a heap block of exactly the given size, so that AddressSanitizer
// sees any read past the end.
bool ReadExact(const Bytes& bytes, IconImage& out)
{
    std::unique_ptr<BYTE[]> copy(new BYTE[bytes.size()]);
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    return ReadColourIcon(copy.get(), bytes.size(), out);
}

std::uint32_t PelAt(const IconImage& icon, int x, int yFromTop)
{
    const std::uint8_t* p = &icon.rgba[(std::size_t(yFromTop) * icon.width + x) * 4];
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// ---------------------------------------------------------------- a small writer of the format

struct IconSpec {
    int width = 4;
    int height = 3;
    int bitCount = 8;        // of the colour image: 1, 4, 8 or 24
    bool extended = false;   // 16..64-byte info headers with 4-byte table entries
    int extendedBytes = 40;  // size of the extended info header
    int usedColours = 0;     // extended only: entries in the table (0: all)
    bool bitmapArray = false;
    std::uint32_t base = 0;  // where this entry starts inside a larger resource
    char type[3] = "CI";
    // Colour of pel (x, y), y from the top, as 0xRRGGBB; with a table, the
    // colour index.
    std::function<std::uint32_t(int x, int y)> pel = [](int x, int y) { return std::uint32_t(y * 4 + x) & 0xFF; };
    // AND/XOR bits of pel (x, y), y from the top.
    std::function<bool(int x, int y)> andBit = [](int, int) { return false; };
    std::function<bool(int x, int y)> xorBit = [](int, int) { return false; };
};

struct Writer {
    Bytes b;
    void U8(unsigned v) { b.push_back(std::uint8_t(v)); }
    void U16(unsigned v) { U8(v & 0xFF); U8(v >> 8); }
    void U32(std::uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); }
    void Put32(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b[at + i] = std::uint8_t(v >> (8 * i));
    }
};

std::uint32_t TableColour(int i) { return std::uint32_t(i) * 0x010203u & 0xFFFFFF; }

int TableEntries(const IconSpec& s, int bitCount)
{
    if (bitCount == 24)
        return 0;
    return s.extended && s.usedColours != 0 ? s.usedColours : 1 << bitCount;
}

// Writes a header pair's one header; returns where its bits offset sits.
std::size_t Header(Writer& w, const IconSpec& s, int cx, int cy, int bitCount, bool mask)
{
    w.U8(BYTE(s.type[0]));
    w.U8(BYTE(s.type[1]));
    w.U32(0);
    w.U16(unsigned(cx / 2));
    w.U16(unsigned(cy / 2));
    const std::size_t bitsField = w.b.size();
    w.U32(0);
    if (s.extended) {
        const std::size_t start = w.b.size();
        w.U32(std::uint32_t(s.extendedBytes));
        w.U32(std::uint32_t(cx));
        w.U32(std::uint32_t(cy));
        w.U16(1);
        w.U16(unsigned(bitCount));
        while (w.b.size() < start + std::size_t(s.extendedBytes))
            w.U8(0);
        if (s.extendedBytes >= 36 && !mask)
            w.Put32(start + 32, std::uint32_t(s.usedColours));
    } else {
        w.U32(12);
        w.U16(unsigned(cx));
        w.U16(unsigned(cy));
        w.U16(1);
        w.U16(unsigned(bitCount));
    }
    const int entries = mask ? 2 : TableEntries(s, bitCount);
    for (int i = 0; i < entries; i++) {
        const std::uint32_t c = mask ? (i ? 0xFFFFFF : 0) : TableColour(i);
        w.U8(c & 0xFF);
        w.U8((c >> 8) & 0xFF);
        w.U8(c >> 16);
        if (s.extended)
            w.U8(0);
    }
    return bitsField;
}

void Row(Writer& w, int width, int bitCount, auto value)
{
    const std::size_t start = w.b.size();
    int acc = 0, bits = 0;
    for (int x = 0; x < width; x++) {
        const std::uint32_t v = value(x);
        if (bitCount == 24) {
            w.U8(v & 0xFF);
            w.U8((v >> 8) & 0xFF);
            w.U8(v >> 16);
            continue;
        }
        acc = acc << bitCount | int(v);
        bits += bitCount;
        if (bits == 8) {
            w.U8(unsigned(acc));
            acc = bits = 0;
        }
    }
    if (bits > 0)
        w.U8(unsigned(acc << (8 - bits)));
    while ((w.b.size() - start) % 4 != 0)
        w.U8(0);
}

Bytes MakeIcon(const IconSpec& s)
{
    Writer w;
    if (s.bitmapArray) {
        w.U8('B');
        w.U8('A');
        w.U32(40);
        w.U32(0);  // no next entry
        w.U16(0);
        w.U16(0);
    }
    const std::size_t maskBits = Header(w, s, s.width, 2 * s.height, 1, true);
    const std::size_t imageBits = Header(w, s, s.width, s.height, s.bitCount, false);
    w.Put32(maskBits, s.base + std::uint32_t(w.b.size()));
    // Rows bottom-up: the XOR half first, then the AND half.
    for (int y = s.height - 1; y >= 0; y--)
        Row(w, s.width, 1, [&](int x) { return std::uint32_t(s.xorBit(x, y)); });
    for (int y = s.height - 1; y >= 0; y--)
        Row(w, s.width, 1, [&](int x) { return std::uint32_t(s.andBit(x, y)); });
    w.Put32(imageBits, s.base + std::uint32_t(w.b.size()));
    for (int y = s.height - 1; y >= 0; y--)
        Row(w, s.width, s.bitCount, [&](int x) { return s.pel(x, y); });
    return w.b;
}

// ---------------------------------------------------------------- the program's icon

TEST(ProgramIcon, IsThePointerResourceWithTheDocumentedLayout)
{
    const Bytes icon = ResourceBytes();
    ASSERT_EQ(icon.size(), 874u);
    auto u16 = [&](std::size_t at) { return unsigned(icon[at] | icon[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    for (std::size_t header : {std::size_t(0), std::size_t(32)}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(icon[header], 'C');
        EXPECT_EQ(icon[header + 1], 'I');
        EXPECT_EQ(u16(header + 6), 16u);  // hot spot
        EXPECT_EQ(u16(header + 8), 16u);
        EXPECT_EQ(u32(header + 14), 12u);  // core info header
        EXPECT_EQ(u16(header + 18), 32u);
        EXPECT_EQ(u16(header + 22), 1u);
    }
    EXPECT_EQ(u16(20), 64u);  // the mask: twice the height, 1 bit
    EXPECT_EQ(u16(24), 1u);
    EXPECT_EQ(u16(52), 32u);  // the image: 32 x 32, 4 bits
    EXPECT_EQ(u16(56), 4u);
    EXPECT_EQ(u32(10), 106u);
    EXPECT_EQ(u32(42), 362u);
    for (std::size_t i = 106; i < 362; i++)
        ASSERT_EQ(icon[i], 0) << "mask byte " << i;

    // The table of the executable holds exactly the committed file.
    EXPECT_EQ(icon, test::ReadFile(std::string(BILDORA_SOURCE_DIR) + "/resources/bildora.ico"));
}

TEST(ProgramIcon, IsAnOpaqueGreySquareWithAWhiteBorder)
{
    IconImage icon;
    ASSERT_TRUE(ReadExact(ResourceBytes(), icon));
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.hotX, 16);
    EXPECT_EQ(icon.hotY, 16);
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    int grey = 0, white = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            const bool border = x == 0 || y == 0 || x == 31 || y == 31;
            ASSERT_EQ(PelAt(icon, x, y), border ? 0xFFFFFFFFu : 0xC0C0C0FFu) << x << "," << y;
            (border ? white : grey)++;
        }
    EXPECT_EQ(white, 124);
    EXPECT_EQ(grey, 900);
}

// ---------------------------------------------------------------- the reader on other well-formed files

TEST(ReadColourIcon, ReadsEveryDepthAndHeaderFormTopRowFirst)
{
    struct Case {
        const char* name;
        int bitCount;
        bool extended;
        int extendedBytes;
        bool bitmapArray;
    };
    const Case cases[] = {
        {"core 1 bit", 1, false, 0, false},     {"core 4 bits", 4, false, 0, false},
        {"core 8 bits", 8, false, 0, false},    {"core 24 bits", 24, false, 0, false},
        {"extended 16", 4, true, 16, false},    {"extended 40", 8, true, 40, false},
        {"extended 64, 24 bits", 24, true, 64, false}, {"bitmap array", 4, false, 0, true},
        {"bitmap array, extended", 8, true, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconSpec s;
        s.width = 5;  // rows that need padding at every depth
        s.height = 3;
        s.bitCount = c.bitCount;
        s.extended = c.extended;
        s.extendedBytes = c.extendedBytes;
        s.bitmapArray = c.bitmapArray;
        const int depth = c.bitCount;
        s.pel = [depth](int x, int y) -> std::uint32_t {
            if (depth == 24)
                return std::uint32_t(x * 40) << 16 | std::uint32_t(y * 90) << 8 | 7;
            return std::uint32_t(x + 5 * y) % (1u << depth);
        };
        IconImage icon;
        ASSERT_TRUE(ReadExact(MakeIcon(s), icon));
        ASSERT_EQ(icon.width, 5);
        ASSERT_EQ(icon.height, 3);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 5; x++) {
                const std::uint32_t v = s.pel(x, y);
                const std::uint32_t rgb = depth == 24 ? v : TableColour(int(v));
                ASSERT_EQ(PelAt(icon, x, y), rgb << 8 | 0xFF) << x << "," << y;
            }
    }
}

TEST(ReadColourIcon, TheAndMaskMakesPelsTransparent)
{
    IconSpec s;
    s.width = 8;
    s.height = 2;
    // AND and XOR in all four combinations along the top row; the bottom row opaque.
    s.andBit = [](int x, int y) { return y == 0 && (x & 2) != 0; };
    s.xorBit = [](int x, int y) { return y == 0 && (x & 1) != 0; };
    IconImage icon;
    ASSERT_TRUE(ReadExact(MakeIcon(s), icon));
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(PelAt(icon, x, 0) & 0xFF, (x & 2) ? 0u : 255u) << x;
        EXPECT_EQ(PelAt(icon, x, 1), TableColour(4 + x) << 8 | 0xFF) << x;
    }
    EXPECT_EQ(PelAt(icon, 1, 0), TableColour(1) << 8 | 0xFF);  // XOR alone keeps the colour
}

// ---------------------------------------------------------------- malformed input

TEST(ReadColourIcon, RejectsEveryTruncationOfTheIcon)
{
    const Bytes icon = ResourceBytes();
    ASSERT_EQ(icon.size(), 874u);
    for (std::size_t n = 0; n < icon.size(); n++) {
        IconImage out;
        out.width = -7;
        ASSERT_FALSE(ReadExact(Bytes(icon.begin(), icon.begin() + std::ptrdiff_t(n)), out)) << n;
        ASSERT_EQ(out.width, -7) << "left untouched on failure";
    }
    IconImage out;
    EXPECT_FALSE(ReadColourIcon(nullptr, 874, out));
}

TEST(ReadColourIcon, RejectsBrokenHeaders)
{
    struct Case {
        const char* name;
        std::size_t at;  // byte to change in the program's icon
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"not an icon type", 0, {'B', 'M'}},
        {"second header of another type", 32, {'C', 'P'}},
        {"second header not a bitmap", 32, {'X', 'X'}},
        {"mask bits past the end", 10, {0x6B, 0x03, 0, 0}},
        {"image bits past the end", 42, {0x6B, 0x01, 0, 0}},
        {"image bits offset near 4 GiB", 42, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"info header of 13 bytes", 14, {13}},
        {"info header of 65 bytes", 46, {65}},
        {"info header of 4 GiB", 14, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"mask of 3 bits", 24, {3}},
        {"image of 2 bits", 56, {2}},
        {"image of 32 bits", 56, {32}},
        {"two planes", 54, {2}},
        {"mask not twice the height", 20, {63}},
        {"mask narrower than the image", 18, {31}},
        {"zero width", 50, {0}},
        {"image taller than its bits", 52, {33}},
        {"huge image", 50, {0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes icon = ResourceBytes();
        ASSERT_EQ(icon.size(), 874u);
        std::copy(c.bytes.begin(), c.bytes.end(), icon.begin() + std::ptrdiff_t(c.at));
        IconImage out;
        EXPECT_FALSE(ReadExact(icon, out));
    }
}

TEST(ReadColourIcon, RejectsCompressionAndIndicesOutsideTheTable)
{
    IconSpec s;
    s.extended = true;
    s.bitCount = 4;
    Bytes compressed = MakeIcon(s);
    IconImage out;
    ASSERT_TRUE(ReadExact(compressed, out));
    compressed[14 + 16] = 2;  // the mask's compression field
    EXPECT_FALSE(ReadExact(compressed, out));

    s.usedColours = 8;
    s.pel = [](int x, int) { return std::uint32_t(x); };
    ASSERT_TRUE(ReadExact(MakeIcon(s), out));
    s.pel = [](int x, int) { return std::uint32_t(x + 5); };  // 8 is past the table
    EXPECT_FALSE(ReadExact(MakeIcon(s), out));
}

TEST(ReadColourIcon, FollowsABitmapArrayChainWithoutLooping)
{
    IconSpec s;
    s.bitmapArray = true;
    const Bytes first = MakeIcon(s);
    IconImage expected;
    ASSERT_TRUE(ReadExact(first, expected));

    // Two entries: the first one's pair unreadable, the second one good.
    Bytes broken = first;
    broken[14] = 'X';
    s.base = std::uint32_t(first.size());
    s.pel = [](int x, int y) { return std::uint32_t(200 - x - y); };
    Writer chain{broken};
    chain.Put32(6, std::uint32_t(first.size()));
    const Bytes second = MakeIcon(s);
    chain.b.insert(chain.b.end(), second.begin(), second.end());
    IconImage out;
    ASSERT_TRUE(ReadExact(chain.b, out));
    EXPECT_EQ(PelAt(out, 0, 0), TableColour(200) << 8 | 0xFF);

    // The second entry broken as well: its link back to the first one, to
    // itself, or past the end, ends the walk with a refusal.
    chain.b[first.size() + 14] = 'X';
    for (std::uint32_t next : {0u, 6u, std::uint32_t(first.size()), 0xFFFFFFF0u}) {
        chain.Put32(first.size() + 6, next);
        EXPECT_FALSE(ReadExact(chain.b, out)) << next;
    }
}

TEST(ReadColourIcon, SurvivesEveryByteOfTheIconChanged)
{
    // Every byte set to each of a few telling values: whatever the reader
    // decides, it stays inside the bytes (AddressSanitizer checks that).
    const Bytes icon = ResourceBytes();
    ASSERT_EQ(icon.size(), 874u);
    int accepted = 0;
    for (std::size_t i = 0; i < icon.size(); i++)
        for (std::uint8_t v : {0x00, 0x01, 0x0C, 0x40, 0x7F, 0x80, 0xFF}) {
            Bytes b = icon;
            b[i] = v;
            IconImage out;
            if (ReadExact(b, out)) {
                accepted++;
                ASSERT_EQ(out.rgba.size(), std::size_t(out.width) * out.height * 4);
            }
        }
    EXPECT_GT(accepted, 0);
}

}  // namespace
