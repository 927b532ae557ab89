// LzwDecode on the shared corpus: every image of the well-formed files index
// for index as giflib decodes it and ending exactly at its terminator; every
// image of the damaged files ends without a stray index. And streams from
// the test encoder through both decoders.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/gif/lzw_image_data.h"
#include "tests/support/gif_builder.h"

#ifdef BILDORA_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using test::Bytes;

using test::FindImageData;
using test::ImageData;

struct Decoded {
    std::vector<std::uint8_t> indices;  // at most width x height
    int minCodeSize = 0;
    int ending = 0;        // the negative result that ended the data
    long extra = 0;        // indices after width x height, before the ending
    bool inRange = true;   // every index below the clear code
    long position = 0;     // where the file stood after the ending
};

// One image through LzwDecode: its pixels, then on to the negative result.
Decoded OurIndices(const std::string& path, const ImageData& image)
{
    Decoded d;
    ImageFile = std::fopen(path.c_str(), "rb");
    if (ImageFile == nullptr)
        return d;
    std::fseek(ImageFile, image.offset, SEEK_SET);
    d.minCodeSize = std::fgetc(ImageFile);
    LzwDecode(1, d.minCodeSize);
    const long count = long(image.width) * image.height;
    for (long i = 0; i < count + (1L << 22); i++) {
        const int r = LzwDecode(0, 0);
        if (r < 0) {
            d.ending = r;
            break;
        }
        if (d.minCodeSize > 11 || r >= (1 << d.minCodeSize))
            d.inRange = false;
        if (i < count)
            d.indices.push_back(std::uint8_t(r));
        else
            d.extra++;
    }
    d.position = std::ftell(ImageFile);
    std::fclose(ImageFile);
    ImageFile = nullptr;
    return d;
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
            for (int y = 0; ok && y < height; y++)
                ok = DGifGetLine(gif, pixels.data() + std::size_t(y) * std::size_t(width), width) == GIF_OK;
            images.push_back(std::move(pixels));
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            ok = DGifGetExtension(gif, &code, &ext) == GIF_OK;
            while (ok && ext != nullptr)
                ok = DGifGetExtensionNext(gif, &ext) == GIF_OK;
        }
    }
    DGifCloseFile(gif, &error);
    return ok;
}
#endif

class LzwCorpusTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLzwState(); }
};

TEST_F(LzwCorpusTest, ValidFilesAsGiflibDecodesThem)
{
#ifndef BILDORA_HAVE_GIFLIB
    GTEST_SKIP() << "giflib (libgif-dev) is not installed";
#else
    if (test::SharedDir().empty())
        GTEST_SKIP() << "../shared is absent: no corpus to compare";
    const std::vector<std::string> files = test::GifFilesUnder(test::SharedDir() + "/gifs/valid");
    ASSERT_FALSE(files.empty());
    long imagesCompared = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::vector<std::vector<std::uint8_t>> expected;
        ASSERT_TRUE(GiflibIndices(path, expected)) << "giflib refuses a valid file";
        const std::vector<ImageData> images = FindImageData(test::ReadFile(path));
        ASSERT_EQ(images.size(), expected.size());
        for (std::size_t i = 0; i < images.size(); i++) {
            SCOPED_TRACE(testing::Message() << "image " << i);
            const Decoded ours = OurIndices(path, images[i]);
            ASSERT_EQ(ours.indices.size(), expected[i].size());
            for (std::size_t j = 0; j < ours.indices.size(); j++)
                ASSERT_EQ(ours.indices[j], expected[i][j]) << "index " << j;
            // After the last pixel: the end code (or, without one, the
            // terminator), with the file right after the terminator.
            EXPECT_EQ(ours.extra, 0);
            EXPECT_TRUE(ours.ending == -2 || ours.ending == -1);
            EXPECT_EQ(ours.position, images[i].end);
            imagesCompared++;
        }
    }
    std::printf("%zu files, %ld images identical\n", files.size(), imagesCompared);
#endif
}

TEST_F(LzwCorpusTest, DamagedFilesEndWithoutStrayIndices)
{
    if (test::SharedDir().empty())
        GTEST_SKIP() << "../shared is absent: no corpus";
    const std::vector<std::string> files = test::GifFilesUnder(test::SharedDir() + "/gifs/malformed");
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const Bytes bytes = test::ReadFile(path);
        for (const ImageData& image : FindImageData(bytes)) {
            if (image.offset >= long(bytes.size()))
                continue;
            const Decoded d = OurIndices(path, image);
            EXPECT_TRUE(d.inRange);
            EXPECT_LT(d.ending, 0) << "no end within 4 Mi indices past the image";
            EXPECT_LE(d.position, long(bytes.size()));
        }
    }
}

TEST_F(LzwCorpusTest, EncodedStreamsReadTheSameThroughGiflib)
{
#ifndef BILDORA_HAVE_GIFLIB
    GTEST_SKIP() << "giflib (libgif-dev) is not installed";
#else
    // Our test encoder's streams read the same through giflib: the encoder
    // that the other tests rely on is sound, and so is the decoder.
    std::mt19937 random(11);
    for (int minCodeSize : {2, 3, 5, 8}) {
        for (bool clearWhenFull : {true, false}) {
            SCOPED_TRACE(testing::Message() << "min " << minCodeSize << (clearWhenFull ? " clear" : " full"));
            const int width = 200;
            const int height = 150;
            std::vector<std::uint8_t> indices(width * height);
            for (std::size_t i = 0; i < indices.size(); i++)
                indices[i] = std::uint8_t((i / 37 % 3 == 0 ? random() : i / 91) % (1u << minCodeSize));
            Bytes data = test::SubBlocks(test::LzwEncode(indices, minCodeSize, clearWhenFull), {254, 7, 1, 255});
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
            EXPECT_EQ(expected[0], indices);
            const std::vector<ImageData> images = FindImageData(test::ReadFile(path));
            ASSERT_EQ(images.size(), 1u);
            EXPECT_EQ(OurIndices(path, images[0]).indices, indices);
        }
    }
#endif
}

}  // namespace
