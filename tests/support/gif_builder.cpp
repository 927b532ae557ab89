/*
 * Builds GIF streams byte by byte for tests and handles the files they are kept in. The writer's
 * methods append to one buffer in call order and return the writer for chaining. They don't check
 * that order, so the caller must put the header first, its colour table next and the trailer last.
 * Pixel indices become codes, then codes with bit widths, then packed bytes, then length-prefixed
 * sub-blocks. Each of these stages is also a function of its own, so a test can feed in odd values
 * at any of them.
 */
#include "tests/support/gif_builder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace test {

// Codes go in lowest bit first, and at most 7 bits wait between codes, so a 12-bit code fits
// easily in the accumulator. Codes 4, 1 and 5 at 3 bits each make 0x14C: byte 4C leaves when 9
// bits are held, and the last bit is padded with zeros to 01.
Bytes PackCodes(const std::vector<Code>& codes)
{
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const Code& c : codes) {
        acc |= std::uint32_t(c.value & ((1 << c.width) - 1)) << bits;
        bits += c.width;
        while (bits >= 8) {
            out.push_back(std::uint8_t(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0)
        out.push_back(std::uint8_t(acc & 0xFF));
    return out;
}

std::vector<Code> WithDecoderWidths(const std::vector<int>& values, int minCodeSize)
{
    // Mirror of the decoder's table state: which width it reads each code at.
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    int size = minCodeSize + 1;
    int limit = 2 * clear;
    int next = clear + 2;
    bool first = true;
    std::vector<Code> out;
    for (int v : values) {
        out.push_back({v, size});
        if (v == clear) {
            size = minCodeSize + 1;
            limit = 2 * clear;
            next = clear + 2;
            first = true;
            continue;
        }
        // The end code adds no table entry, so codes placed after it keep the current width.
        if (v == end)
            continue;
        // The first code after a clear has no predecessor to pair with, so a decoder adds no entry
        // for it. With minCodeSize 2 the clear and the next three codes take 3 bits; the third
        // brings next to 8, so the fourth takes 4.
        if (first) {
            first = false;
            continue;
        }
        if (next < 4096) {
            next++;
            // Growth stops at limit 4096, where size is already 12, the widest code GIF allows.
            if (next >= limit && limit < 4096) {
                limit *= 2;
                size++;
            }
        }
    }
    return out;
}

// Greedy LZW: prefix is the code of the longest run matched so far, and -1 means none yet. Indices
// 1, 1, 1 with minCodeSize 2 give 4, 1, 6, 5: clear, the pixel, the new entry for the pair, end.
// Empty input gives just clear and end. Indices must be below the clear code, or they would read
// as control codes.
std::vector<int> LzwCodes(const std::vector<std::uint8_t>& indices, int minCodeSize, bool clearWhenFull)
{
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    std::vector<int> codes{clear};
    std::map<std::pair<int, int>, int> table;
    int next = clear + 2;
    int prefix = -1;
    for (std::uint8_t pixel : indices) {
        if (prefix < 0) {
            prefix = pixel;
            continue;
        }
        auto it = table.find({prefix, pixel});
        if (it != table.end()) {
            prefix = it->second;
            continue;
        }
        codes.push_back(prefix);
        if (next < 4096) {
            table[{prefix, pixel}] = next++;
        } else if (clearWhenFull) {
            codes.push_back(clear);
            table.clear();
            next = clear + 2;
        }
        prefix = pixel;
    }
    if (prefix >= 0)
        codes.push_back(prefix);
    codes.push_back(end);
    return codes;
}

Bytes LzwEncode(const std::vector<std::uint8_t>& indices, int minCodeSize, bool clearWhenFull)
{
    return PackCodes(WithDecoderWidths(LzwCodes(indices, minCodeSize, clearWhenFull), minCodeSize));
}

// The last size repeats once the list runs out: 5 bytes with sizes 2, 1 split into 2, 1, 1, 1.
// Empty data leaves only the terminator, if asked for.
Bytes SubBlocks(const Bytes& data, const std::vector<int>& sizes, bool terminator)
{
    Bytes out;
    std::size_t pos = 0;
    std::size_t i = 0;
    while (pos < data.size()) {
        int want = sizes.empty() ? 255 : sizes[std::min(i, sizes.size() - 1)];
        // A size of 0 would write a terminator and never advance pos; one above 255 doesn't fit
        // the count byte.
        if (want <= 0 || want > 255)
            throw std::invalid_argument("sub-block sizes are 1 to 255");
        const std::size_t n = std::min<std::size_t>(std::size_t(want), data.size() - pos);
        out.push_back(std::uint8_t(n));
        out.insert(out.end(), data.begin() + long(pos), data.begin() + long(pos + n));
        pos += n;
        i++;
    }
    if (terminator)
        out.push_back(0);
    return out;
}

// Low byte first, as GIF stores its numbers: 300 becomes 2C 01.
static void Put16(Bytes& b, int v)
{
    b.push_back(std::uint8_t(v & 0xFF));
    b.push_back(std::uint8_t((v >> 8) & 0xFF));
}

GifWriter& GifWriter::Header(int width, int height, std::uint8_t packed, std::uint8_t background,
                             const std::string& version, std::uint8_t aspect)
{
    data_.insert(data_.end(), {'G', 'I', 'F'});
    data_.insert(data_.end(), version.begin(), version.end());
    Put16(data_, width);
    Put16(data_, height);
    data_.push_back(packed);
    data_.push_back(background);
    data_.push_back(aspect);
    return *this;
}

GifWriter& GifWriter::ColourTable(const std::vector<std::uint32_t>& colours)
{
    for (std::uint32_t c : colours) {
        data_.push_back(std::uint8_t(c >> 16));
        data_.push_back(std::uint8_t(c >> 8));
        data_.push_back(std::uint8_t(c));
    }
    return *this;
}

// A negative transparentIndex means no transparency: the flag bit is not added and the index byte
// is 0.
GifWriter& GifWriter::GraphicControl(int delay, int transparentIndex, std::uint8_t extraPacked)
{
    const std::uint8_t packed = std::uint8_t(extraPacked | (transparentIndex >= 0 ? 1 : 0));
    Bytes body{packed};
    Put16(body, delay);
    body.push_back(std::uint8_t(transparentIndex >= 0 ? transparentIndex : 0));
    return Extension(0xF9, {body});
}

GifWriter& GifWriter::Extension(std::uint8_t label, const std::vector<Bytes>& subBlocks)
{
    data_.push_back(0x21);
    data_.push_back(label);
    for (const Bytes& sb : subBlocks) {
        data_.push_back(std::uint8_t(sb.size()));
        data_.insert(data_.end(), sb.begin(), sb.end());
    }
    data_.push_back(0);
    return *this;
}

GifWriter& GifWriter::Descriptor(int left, int top, int width, int height, std::uint8_t packed)
{
    data_.push_back(0x2C);
    Put16(data_, left);
    Put16(data_, top);
    Put16(data_, width);
    Put16(data_, height);
    data_.push_back(packed);
    return *this;
}

GifWriter& GifWriter::ImageData(int minCodeSize, const Bytes& subBlocks)
{
    data_.push_back(std::uint8_t(minCodeSize));
    data_.insert(data_.end(), subBlocks.begin(), subBlocks.end());
    return *this;
}

// Finds the smallest code whose 2 << code entries hold the table, capped at 7 for 256: 5 entries
// give code 2, a table of 8.
int TableSizeCode(std::size_t entries)
{
    int code = 0;
    while ((std::size_t(2) << code) < entries && code < 7)
        code++;
    return code;
}

// Height 8 gives rows 0, 4, 2, 6, 1, 3, 5, 7.
std::vector<int> InterlacedRows(int height)
{
    static constexpr int start[4] = {0, 4, 2, 1};
    static constexpr int step[4] = {8, 8, 4, 2};
    std::vector<int> rows;
    for (int pass = 0; pass < 4; pass++)
        for (int y = start[pass]; y < height; y += step[pass])
            rows.push_back(y);
    return rows;
}

GifWriter& GifWriter::Image(int left, int top, int width, int height, const std::vector<std::uint8_t>& indices,
                            int minCodeSize, bool interlaced, const std::vector<std::uint32_t>& localTable)
{
    std::uint8_t packed = interlaced ? 0x40 : 0;
    std::vector<std::uint32_t> table = localTable;
    if (!table.empty()) {
        const int code = TableSizeCode(table.size());
        packed = std::uint8_t(packed | 0x80 | code);
        // The descriptor can only state a power of two, so the table is filled up with black: 3
        // colours become 4.
        table.resize(std::size_t(2) << code, 0);
    }
    Descriptor(left, top, width, height, packed);
    if (!table.empty())
        ColourTable(table);
    // Indices are given in row order; an interlaced stream carries them by pass.
    std::vector<std::uint8_t> stream = indices;
    if (interlaced && width > 0) {
        stream.clear();
        for (int y : InterlacedRows(height))
            for (int x = 0; x < width; x++) {
                const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
                // Missing indices become 0 here, whereas a stream that is not interlaced is
                // encoded at the length given.
                stream.push_back(i < indices.size() ? indices[i] : 0);
            }
    }
    return ImageData(minCodeSize, SubBlocks(LzwEncode(stream, minCodeSize)));
}

GifWriter& GifWriter::Raw(const Bytes& bytes)
{
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

GifWriter& GifWriter::Trailer()
{
    data_.push_back(0x3B);
    return *this;
}

std::string GifWriter::WriteTemp(const std::string& name) const
{
    const std::string path = TempDir() + "/" + name;
    if (!WriteFile(path, data_))
        throw std::runtime_error("cannot write " + path);
    return path;
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

Bytes ReadFile(const std::string& path)
{
    // A file that can't be opened reads as empty, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempDir()
{
    // Made once per process, so every caller shares the directory and a reused file name
    // overwrites the earlier file.
    static const std::string dir = [] {
        std::string base = std::filesystem::temp_directory_path().string() + "/bildora-test-XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        return std::string(buf.data());
    }();
    return dir;
}

std::string SharedDir()
{
    const std::filesystem::path dir = std::filesystem::path(BILDORA_SOURCE_DIR) / ".." / "shared";
    std::error_code ec;
    if (std::filesystem::is_directory(dir / "gifs", ec))
        return std::filesystem::weakly_canonical(dir).string();
    return "";
}

std::vector<std::string> GifFilesUnder(const std::string& dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    // The error code overloads keep a missing directory from throwing; it gives an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".gif")
            files.push_back(it->path().string());
    }
    // Directory order is unspecified, so sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace test
