// GIF files that the viewer tests share: small ones whose pictures are easy
// to check, and large noisy ones that keep the decoding thread busy; and,
// for the corpus tests, which pels each image of a real file draws itself,
// as giflib decodes it.
#pragma once

#ifdef BILDORA_HAVE_GIFLIB
#include <gif_lib.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/gif_builder.h"

namespace fixtures {

// An 8 x 8 red image, then an 8 x 8 blue one; a delay of 0 or more puts a
// graphic control extension with it before the image (hundredths of a second).
inline std::string RedThenBlue(const std::string& name, int redDelay, int blueDelay)
{
    const std::vector<std::uint8_t> red(8 * 8, 0), blue(8 * 8, 1);
    test::GifWriter writer;
    writer.Header(8, 8, 0x80).ColourTable({0xFF0000, 0x0000FF});
    if (redDelay >= 0)
        writer.GraphicControl(redDelay);
    writer.Image(0, 0, 8, 8, red, 2);
    if (blueDelay >= 0)
        writer.GraphicControl(blueDelay);
    writer.Image(0, 0, 8, 8, blue, 2);
    return writer.Trailer().WriteTemp(name);
}

// count 1024 x 768 images of noise without pauses: noise compresses badly,
// so each takes its time to decode. With a delay (hundredths of a second)
// before each image, the file is an animation: it replays without end, so
// its decoding never ends by itself.
inline std::string NoisyImages(const std::string& name, int count, int delay = -1)
{
    std::mt19937 random(8);
    std::vector<std::uint8_t> noise(1024 * 768);
    for (auto& index : noise)
        index = std::uint8_t(random() & 0xFF);
    std::vector<std::uint32_t> palette(256);
    for (std::size_t i = 0; i < palette.size(); i++)
        palette[i] = std::uint32_t(i * 0x010101);
    const test::Bytes image = test::GifWriter().Image(0, 0, 1024, 768, noise, 8).bytes();
    test::GifWriter writer;
    writer.Header(1024, 768, 0x87).ColourTable(palette);
    for (int i = 0; i < count; i++) {
        if (delay >= 0)
            writer.GraphicControl(delay);
        writer.Raw(image);
    }
    return writer.Trailer().WriteTemp(name);
}

// One image of a file as giflib decodes it: its rectangle; the 256 words
// its palette loads into the bitmap (its table, black beyond); and its
// indices row by row from the top (interlaced rows put in place), none for
// an image that was not asked for.
struct ReferenceImage {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> indices;
};

#ifdef BILDORA_HAVE_GIFLIB
// Every image of a well-formed file in stream order, the indices of those
// in decode only; false when giflib refuses the file or its data.
inline bool GiflibImages(const test::Bytes& file, const std::set<std::size_t>& decode,
                         std::vector<ReferenceImage>& out)
{
    struct Reader {
        const test::Bytes* bytes;
        std::size_t at;
    } reader{&file, 0};
    auto read = [](GifFileType* gif, GifByteType* to, int n) {
        auto* r = static_cast<Reader*>(gif->UserData);
        const std::size_t count = std::min(std::size_t(n), r->bytes->size() - r->at);
        std::memcpy(to, r->bytes->data() + r->at, count);
        r->at += count;
        return int(count);
    };
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, read, &error);
    if (gif == nullptr)
        return false;
    out.clear();
    bool ok = true;
    for (GifRecordType type = UNDEFINED_RECORD_TYPE; ok && type != TERMINATE_RECORD_TYPE;) {
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            ok = false;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                ok = false;
                break;
            }
            ReferenceImage image;
            image.left = gif->Image.Left;
            image.top = gif->Image.Top;
            image.width = gif->Image.Width;
            image.height = gif->Image.Height;
            image.palette.assign(256, 0);
            if (const ColorMapObject* table = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap)
                for (int i = 0; i < std::min(table->ColorCount, 256); i++)
                    image.palette[std::size_t(i)] = std::uint32_t(table->Colors[i].Red) << 16 |
                                                    std::uint32_t(table->Colors[i].Green) << 8 | table->Colors[i].Blue;
            if (decode.count(out.size()) != 0) {
                image.indices.resize(std::size_t(image.width) * std::size_t(image.height));
                // The rows in stream order: the four passes when interlaced.
                static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
                std::vector<int> rows;
                for (int pass = 0; pass < (gif->Image.Interlace ? 4 : 1); pass++)
                    for (int y = gif->Image.Interlace ? kStart[pass] : 0; y < image.height;
                         y += gif->Image.Interlace ? kStep[pass] : 1)
                        rows.push_back(y);
                for (const int y : rows) {
                    ok = DGifGetLine(gif, image.indices.data() + std::size_t(y) * std::size_t(image.width),
                                     image.width) == GIF_OK;
                    if (!ok)
                        break;
                }
            } else {
                int codeSize = 0;
                GifByteType* block = nullptr;
                ok = DGifGetCode(gif, &codeSize, &block) == GIF_OK;
                while (ok && block != nullptr)
                    ok = DGifGetCodeNext(gif, &block) == GIF_OK;
            }
            out.push_back(std::move(image));
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            ok = DGifGetExtension(gif, &code, &extension) == GIF_OK;
            while (ok && extension != nullptr)
                ok = DGifGetExtensionNext(gif, &extension) == GIF_OK;
        }
    }
    DGifCloseFile(gif, &error);
    return ok;
}
#endif

// Whether colour, which the window showed before any image, can still have
// an entry in the bitmap's table after image number (in stream order, the
// replay's after the first pass's): not once a palette of 256 distinct
// words without it has taken every entry, since the load gives the new
// palette's colours entries of their own and approximates only old ones.
inline bool ColourKept(const std::vector<ReferenceImage>& images, std::size_t number, std::uint32_t colour)
{
    for (std::size_t k = 0; k < images.size() && k <= number; k++) {
        const std::set<std::uint32_t> words(images[k].palette.begin(), images[k].palette.end());
        if (words.size() == 256 && words.count(colour) == 0)
            return false;
    }
    return true;
}

// The pels of a width x height screen (top row first) that the image draws
// itself: those of its rectangle on the screen whose index is not the
// transparent one (-1 for none).
inline std::vector<bool> PelsDrawn(const ReferenceImage& image, int transparent, long width, long height)
{
    std::vector<bool> drawn(std::size_t(width) * std::size_t(height), false);
    if (image.indices.size() != std::size_t(image.width) * std::size_t(image.height))
        return drawn;
    for (int y = 0; y < image.height && image.top + y < height; y++)
        for (int x = 0; x < image.width && image.left + x < width; x++)
            if (image.indices[std::size_t(y) * std::size_t(image.width) + std::size_t(x)] != transparent)
                drawn[std::size_t(image.top + y) * std::size_t(width) + std::size_t(image.left + x)] = true;
    return drawn;
}

}  // namespace fixtures
