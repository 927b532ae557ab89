// GIF files that the viewer tests share: small ones whose pictures are easy
// to check, and large noisy ones that keep the decoding thread busy.
#pragma once

#include <random>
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
// so each takes its time to decode.
inline std::string NoisyImages(const std::string& name, int count)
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
    for (int i = 0; i < count; i++)
        writer.Raw(image);
    return writer.Trailer().WriteTemp(name);
}

}  // namespace fixtures
