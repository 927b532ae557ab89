// Test support: GIF streams written as lists of blocks or LZW codes, fixture
// files, and the way to the shared corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

using Bytes = std::vector<std::uint8_t>;

// The four-colour global table many test files are built with (0x00RRGGBB).
inline constexpr std::uint32_t RED = 0xFF0000;
inline constexpr std::uint32_t GREEN = 0x00FF00;
inline constexpr std::uint32_t BLUE = 0x0000FF;
inline constexpr std::uint32_t YELLOW = 0xFFFF00;
inline const std::vector<std::uint32_t> FOUR_COLOURS = {RED, GREEN, BLUE, YELLOW};

// One LZW code with the width it is written with.
struct Code {
    int value;
    int width;
};

// Packs codes least significant bit first (the GIF order); the last byte is
// padded with zero bits.
Bytes PackCodes(const std::vector<Code>& codes);

// Codes given by value only, with the widths the decoder will read them at
// for the given minimum code size (tracking table growth, clear codes and
// the full table exactly as a conforming decoder does).
std::vector<Code> WithDecoderWidths(const std::vector<int>& values, int minCodeSize);

// A real LZW encoder: clear code first, end code last. When the table is
// full it emits a clear code, unless clearWhenFull is false, in which case
// it goes on encoding against the full table.
std::vector<int> LzwCodes(const std::vector<std::uint8_t>& indices, int minCodeSize, bool clearWhenFull = true);
// LzwCodes, packed with the decoder's widths.
Bytes LzwEncode(const std::vector<std::uint8_t>& indices, int minCodeSize, bool clearWhenFull = true);

// Splits data into sub-blocks: sizes[i] bytes for the i-th (the last size
// repeats; empty: 255 each). The terminator follows when requested.
Bytes SubBlocks(const Bytes& data, const std::vector<int>& sizes = {}, bool terminator = true);

// Writes a GIF stream block by block. Every method appends and returns *this.
class GifWriter {
public:
    // "GIF" + version and the logical screen descriptor.
    GifWriter& Header(int width, int height, std::uint8_t packed = 0, std::uint8_t background = 0,
                      const std::string& version = "89a", std::uint8_t aspect = 0);
    // Colour table entries as 0x00RRGGBB, written as red, green, blue.
    GifWriter& ColourTable(const std::vector<std::uint32_t>& colours);
    // A graphic control extension: 0x21 0xF9 4 packed delay(2) transparent 0.
    GifWriter& GraphicControl(int delay, int transparentIndex = -1, std::uint8_t extraPacked = 0);
    // Any extension: 0x21 label, the sub-blocks, the terminator.
    GifWriter& Extension(std::uint8_t label, const std::vector<Bytes>& subBlocks);
    // 0x2C and the 9 descriptor bytes.
    GifWriter& Descriptor(int left, int top, int width, int height, std::uint8_t packed = 0);
    // The minimum code size byte and data (already in sub-blocks, terminator included).
    GifWriter& ImageData(int minCodeSize, const Bytes& subBlocks);
    // Descriptor (with local table if given), then the LZW-encoded indices.
    GifWriter& Image(int left, int top, int width, int height, const std::vector<std::uint8_t>& indices,
                     int minCodeSize = 8, bool interlaced = false,
                     const std::vector<std::uint32_t>& localTable = {});
    GifWriter& Raw(const Bytes& bytes);
    GifWriter& Trailer();

    const Bytes& bytes() const { return data_; }
    // Writes the stream to a fresh file in the test's temporary folder; returns its path.
    std::string WriteTemp(const std::string& name) const;

private:
    Bytes data_;
};

// The packed-field size code for a table of n entries (2 << code >= n).
int TableSizeCode(std::size_t entries);

// Interlaced row order for an image of the given height (rows 0, 8, 4, ...).
std::vector<int> InterlacedRows(int height);

// Writes bytes to a file; returns false on failure.
bool WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
// A fresh temporary folder for this process (created on first use).
std::string TempDir();

// The shared corpus folder ("../shared" beside the project), or "" when absent.
std::string SharedDir();
// Every *.gif under dir, recursively, sorted.
std::vector<std::string> GifFilesUnder(const std::string& dir);

}  // namespace test
