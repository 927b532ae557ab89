// ImageFile over bytes held in memory, for the tests that feed the code
// reader and the LZW decoder image data directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "gif/gif.h"
#include "tests/support/gif_builder.h"

namespace test {

// Bytes that follow the image data in a stream: a trailer, so that a test
// sees whether the decoder read past the image's terminator.
constexpr int SENTINEL = 0x3B;

// Image data: the packed codes in sub-blocks, the terminator, then a sentinel.
inline Bytes Stream(const std::vector<Code>& codes, const std::vector<int>& sizes = {})
{
    Bytes b = SubBlocks(PackCodes(codes), sizes);
    b.push_back(SENTINEL);
    return b;
}

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLzwState(); }
    void TearDown() override { Close(); }

    // Points ImageFile at a copy of bytes.
    void Open(const Bytes& bytes)
    {
        Close();
        data_ = bytes;
        // fmemopen refuses an empty buffer; an empty stream is a file at its end.
        ImageFile = data_.empty() ? std::tmpfile() : fmemopen(data_.data(), data_.size(), "rb");
        ASSERT_NE(ImageFile, nullptr);
    }
    static void Close()
    {
        if (ImageFile != nullptr)
            std::fclose(ImageFile);
        ImageFile = nullptr;
    }

    Bytes data_;
};

}  // namespace test
