// LzwDecode against giflib: every image of every well-formed file of the
// shared corpus, and streams from the test encoder, index for index.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/support/gif_builder.h"

#ifdef BILDORA_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using test::Bytes;

// Finds each image's LZW data by walking the file's blocks in memory, decodes it with LzwDecode
// and compares the indices with giflib's for the same file. FindImages yields offsets, and
// OurIndices reopens the file by path, seeks to one of them and pulls indices through the global
// ImageFile. GiflibIndices parses the file on its own; both lists are in stream order, so equal
// positions mean the same image. The generated streams are also compared with the indices they
// were encoded from.
struct ImageData {
    long offset;  // of the minimum code size byte
    int width;
    int height;
};

// The images of a well-formed file, found by walking its blocks
// (GIF89a sections 17 to 27).
std::vector<ImageData> FindImages(const Bytes& b)
{
    std::vector<ImageData> images;
    // The 6-byte signature and the 7-byte screen descriptor come first; byte 10 holds the
    // descriptor's flags.
    std::size_t p = 13;
    if (b.size() < p)
        return images;
    // Bit 7 announces a global colour table of 2 << n entries, n being the low three bits, at 3
    // bytes each: 0x81 means 4 entries, so p moves from 13 to 25.
    if (b[10] & 0x80)
        p += 3u * (2u << (b[10] & 7));
    // Expects p on a length byte and leaves it after the terminator. On cut-off data p can end
    // beyond b.size(), which also ends the outer loop, so nothing is read out of bounds.
    auto skipSubBlocks = [&] {
        while (p < b.size() && b[p] != 0)
            p += 1u + b[p];
        p++;
    };
    while (p < b.size()) {
        const std::uint8_t block = b[p++];
        if (block == 0x21) {
            p++;
            skipSubBlocks();
        } else if (block == 0x2C) {
            // p is past the separator here. The descriptor's nine bytes are left, top, width and
            // height, two bytes each with the low one first, then the flags; this check covers all
            // the reads below.
            if (p + 9 > b.size())
                break;
            const int width = b[p + 4] | (b[p + 5] << 8);
            const int height = b[p + 6] | (b[p + 7] << 8);
            const std::uint8_t packed = b[p + 8];
            p += 9;
            if (packed & 0x80)
                p += 3u * (2u << (packed & 7));
            // The offset is taken before stepping over the code size byte, because OurIndices
            // reads that byte itself.
            images.push_back({long(p), width, height});
            p++;
            skipSubBlocks();
        } else {
            break;  // the trailer
        }
    }
    return images;
}

// Our indices for one image: at most width x height, fewer when a negative
// result comes first.
std::vector<std::uint8_t> OurIndices(const std::string& path, const ImageData& image)
{
    std::vector<std::uint8_t> out;
    ImageFile = std::fopen(path.c_str(), "rb");
    if (ImageFile == nullptr)
        return out;
    std::fseek(ImageFile, image.offset, SEEK_SET);
    const int minCodeSize = std::fgetc(ImageFile);
    // The size byte must be read first: initialisation then finds the file at the length byte of
    // the first sub-block.
    LzwDecode(1, minCodeSize);
    const long count = long(image.width) * image.height;
    for (long i = 0; i < count; i++) {
        const int r = LzwDecode(0, 0);
        // The ending is not reported, only a shorter vector, which the callers' size or vector
        // comparison catches.
        if (r < 0)
            break;
        out.push_back(std::uint8_t(r));
    }
    std::fclose(ImageFile);
    ImageFile = nullptr;
    return out;
}

#ifdef BILDORA_HAVE_GIFLIB
// giflib's indices of every image, in stream order (interlaced images as
// stored); false when giflib refuses the file.
bool GiflibIndices(const std::string& path, std::vector<std::vector<std::uint8_t>>& images)
{
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr)
        return false;
    bool ok = true;
    // Ends at the trailer record or at the first giflib failure; images gathered before a failure
    // stay in the output, so callers check the result first.
    for (GifRecordType type = UNDEFINED_RECORD_TYPE; ok && type != TERMINATE_RECORD_TYPE;) {
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            ok = false;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                ok = false;
                break;
            }
            const int width = gif->Image.Width;
            const int height = gif->Image.Height;
            std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height));
            // Rows go one after another into a single buffer, row y starting at y * width, the
            // same flat order in which OurIndices collects its indices.
            for (int y = 0; ok && y < height; y++)
                ok = DGifGetLine(gif, pixels.data() + std::size_t(y) * std::size_t(width), width) == GIF_OK;
            images.push_back(std::move(pixels));
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            ok = DGifGetExtension(gif, &code, &ext) == GIF_OK;
            // giflib sets ext to null at the extension's terminator. The sub-blocks have to be
            // consumed before the next record type can be read.
            while (ok && ext != nullptr)
                ok = DGifGetExtensionNext(gif, &ext) == GIF_OK;
        }
    }
    DGifCloseFile(gif, &error);
    return ok;
}
#endif

class LzwGiflibTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running; with giflib present, the
    // decoder state is reset before each test.
    void SetUp() override
    {
#ifndef BILDORA_HAVE_GIFLIB
        GTEST_SKIP() << "giflib (libgif-dev) is not installed";
#endif
        ResetLzwState();
    }
};

TEST_F(LzwGiflibTest, EveryImageOfTheValidCorpus)
{
#ifdef BILDORA_HAVE_GIFLIB
    if (test::SharedDir().empty())
        GTEST_SKIP() << "../shared is absent: no corpus to compare";
    const std::vector<std::string> files = test::GifFilesUnder(test::SharedDir() + "/gifs/valid");
    ASSERT_FALSE(files.empty());
    long imagesCompared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::vector<std::vector<std::uint8_t>> expected;
        ASSERT_TRUE(GiflibIndices(path, expected)) << "giflib refuses a valid file";
        const std::vector<ImageData> images = FindImages(test::ReadFile(path));
        // Both lists are indexed with the same i below, so their lengths must agree first.
        ASSERT_EQ(images.size(), expected.size());
        for (std::size_t i = 0; i < images.size(); i++) {
            const std::vector<std::uint8_t> ours = OurIndices(path, images[i]);
            ASSERT_EQ(ours.size(), expected[i].size()) << "image " << i;
            for (std::size_t j = 0; j < ours.size(); j++)
                ASSERT_EQ(ours[j], expected[i][j]) << "image " << i << ", index " << j;
            imagesCompared++;
        }
    }
    std::printf("%zu files, %ld images identical\n", files.size(), imagesCompared);
#endif
}

TEST_F(LzwGiflibTest, EncodedNoiseAndRuns)
{
#ifdef BILDORA_HAVE_GIFLIB
    // Our test encoder's streams read the same through giflib: the encoder
    // that the other tests rely on is sound, and so is the decoder.
    std::mt19937 random(11);
    for (int minCodeSize : {2, 3, 5, 8}) {
        for (bool clearWhenFull : {true, false}) {
            SCOPED_TRACE(testing::Message() << "min " << minCodeSize << (clearWhenFull ? " clear" : " full"));
            const int width = 200;
            const int height = 150;
            std::vector<std::uint8_t> indices(width * height);
            // Of every three stretches of 37 indices the first is noise, and the other two take i
            // / 91, which holds for 91 indices: index 100 gives 1. The stream so has both fresh
            // pairs and long repeats.
            for (std::size_t i = 0; i < indices.size(); i++)
                indices[i] = std::uint8_t((i / 37 % 3 == 0 ? random() : i / 91) % (1u << minCodeSize));
            Bytes data = test::SubBlocks(test::LzwEncode(indices, minCodeSize, clearWhenFull), {254, 7, 1, 255});
            // The flags and the table must agree on the entry count, or the walk in FindImages
            // lands in the wrong place: size 8 gives 0x87 and 256 entries.
            const std::string path = test::GifWriter()
                                         .Header(width, height, std::uint8_t(0x80 | (minCodeSize - 1)))
                                         .ColourTable(std::vector<std::uint32_t>(2u << (minCodeSize - 1), 0))
                                         .Descriptor(0, 0, width, height)
                                         .ImageData(minCodeSize, data)
                                         .Trailer()
                                         .WriteTemp("noise.gif");
            std::vector<std::vector<std::uint8_t>> expected;
            ASSERT_TRUE(GiflibIndices(path, expected));
            ASSERT_EQ(expected.size(), 1u);
            // giflib against the source indices tests the encoder; LzwDecode against the same
            // indices, below, tests our decoder.
            EXPECT_EQ(expected[0], indices);
            const std::vector<ImageData> images = FindImages(test::ReadFile(path));
            ASSERT_EQ(images.size(), 1u);
            EXPECT_EQ(OurIndices(path, images[0]), indices);
        }
    }
#endif
}

}  // namespace
