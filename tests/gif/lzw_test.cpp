// The sub-block reader, the code reader and the LZW decoder over hand-made
// code streams: what each call delivers, and where each leaves the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/gif/image_file_test.h"
#include "tests/support/gif_builder.h"

namespace {

using test::Bytes;
using test::Code;
using test::SENTINEL;
using test::Stream;


class LzwTest : public test::ImageFileTest {
protected:
    // Initialises for minCodeSize and pulls indices until a negative result
    // (kept as the last element) or limit results.
    static std::vector<int> Decode(int minCodeSize, std::size_t limit = 100000)
    {
        std::vector<int> out;
        LzwDecode(1, minCodeSize);
        while (out.size() < limit) {
            const int r = LzwDecode(0, 0);
            out.push_back(r);
            if (r < 0)
                break;
        }
        return out;
    }

    long Position() const { return std::ftell(ImageFile); }

};

std::vector<int> Indices(std::initializer_list<int> values, int last)
{
    std::vector<int> v(values);
    v.push_back(last);
    return v;
}

TEST_F(LzwTest, ReadSubBlockResults)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        long position;
    };
    const std::vector<Case> cases = {
        {"three-bytes", {3, 'a', 'b', 'c', 9}, 3, 4},
        {"terminator-reads-one-byte", {0, 7, 7}, 0, 1},
        {"end-of-file", {}, -1, 0},
        {"cut-short", {10, 1, 2, 3, 4}, -1, 5},
        {"full-255", [] { Bytes b{255}; b.resize(256, 0xA5); return b; }(), 255, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.bytes);
        BYTE buffer[256] = {};
        EXPECT_EQ(ReadSubBlock(buffer), c.result);
        EXPECT_EQ(Position(), c.position);
        if (c.result > 0) {
            EXPECT_EQ(Bytes(buffer, buffer + c.result), Bytes(c.bytes.begin() + 1, c.bytes.begin() + 1 + c.result));
        }
    }
}

TEST_F(LzwTest, ReadCodeDeliversEveryWidthAcrossSubBlocks)
{
    // Random widths 1 to 12, least significant bit first, in sub-blocks of
    // 1 to 255 bytes: each code comes back as written.
    std::mt19937 random(5);
    std::vector<Code> codes;
    for (int i = 0; i < 3000; i++) {
        const int width = int(random() % 12) + 1;
        codes.push_back({int(random() % (1u << width)), width});
    }
    for (const std::vector<int>& sizes :
         std::vector<std::vector<int>>{{255}, {1}, {2}, {3, 1, 7}, {1, 1, 2, 255}, {17}}) {
        SCOPED_TRACE(sizes.front());
        Open(Stream(codes, sizes));
        ReadCode(0, 1);
        for (std::size_t i = 0; i < codes.size(); i++)
            ASSERT_EQ(ReadCode(codes[i].width, 0), codes[i].value) << "code " << i;
        // Only padding is left: fewer bits than a 12-bit code.
        EXPECT_EQ(ReadCode(12, 0), -1);
        EXPECT_EQ(ReadCode(1, 0), -1);
    }
}

TEST_F(LzwTest, HandMadeCodeStreams)
{
    struct Case {
        const char* name;
        int minCodeSize;
        std::vector<Code> codes;
        std::vector<int> sizes;  // sub-block sizes; empty: 255 each
        std::vector<int> results;
    };
    std::vector<Code> roots8{{256, 9}};
    std::vector<int> roots8Out;
    for (int i = 0; i <= 254; i++) {
        roots8.push_back({i, 9});
        roots8Out.push_back(i);
    }
    // After 254 new entries NextCode is 512: the next code is 10 bits wide.
    roots8.push_back({511, 10});
    roots8.push_back({257, 10});
    roots8Out.insert(roots8Out.end(), {253, 254, -2});

    const std::vector<Case> cases = {
        // 6 = "1 2", 7 = "2 1"; NextCode reaches 8, so 8 (KwKwK: "1 2 1") and
        // the end code are read 4 bits wide.
        {"min-2-width-growth", 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {8, 4}, {5, 4}}, {}, {1, 2, 1, 2, 1, 2, 1, -2}},
        {"min-8-width-growth", 8, roots8, {}, roots8Out},
        {"no-leading-clear", 2, {{1, 3}, {1, 3}, {5, 3}}, {}, {1, 1, -2}},
        {"leading-clears", 2, {{4, 3}, {4, 3}, {4, 3}, {3, 3}, {2, 3}, {5, 3}}, {}, {3, 2, -2}},
        // 6 = "1 2" before the clear; after it, 3 creates nothing and 2
        // creates 6 = "3 2" anew.
        {"mid-stream-clear", 2, {{4, 3}, {1, 3}, {2, 3}, {4, 3}, {3, 3}, {2, 3}, {6, 3}, {5, 4}}, {},
         {1, 2, 3, 2, 3, 2, -2}},
        {"kwkwk-first", 2, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, {}, {1, 1, 1, -2}},
        // Clear 1, end 2, first entry 3: 3 = "0 0" makes the codes 2 bits wide.
        {"min-0", 0, {{1, 1}, {0, 1}, {0, 1}, {3, 2}, {2, 3}}, {}, {0, 0, 0, 0, -2}},
        // Without an end code the 4 padding bits are one more 4-bit code.
        {"terminator-without-end-code", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}}, {}, {1, 2, 3, 0, -1}},
        {"one-byte-sub-blocks", 8, roots8, {1}, roots8Out},
        {"two-byte-sub-blocks", 8, roots8, {2}, roots8Out},
        {"empty-data", 2, {}, {}, {-1}},
        // 7 above NextCode (6) reads as 6 would: "1 1".
        {"code-above-next", 2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}, {}, {1, 1, 1, -2}},
        {"first-code-unassigned", 2, {{4, 3}, {6, 3}, {5, 3}}, {}, {-1}},
        {"first-after-clear-unassigned", 2, {{4, 3}, {1, 3}, {2, 3}, {4, 3}, {6, 3}}, {}, {1, 2, -1}},
        // 7 = "2 3" before the clear; after it, 7 lies above NextCode (6)
        // and reads "3 3"; the 2 bits left make no code.
        {"entry-from-before-clear", 2, {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {3, 3}, {7, 3}}, {},
         {1, 2, 3, 3, 3, 3, -1}},
        {"first-code-is-end", 2, {{4, 3}, {5, 3}}, {}, {-2}},
        {"end-after-clear", 2, {{4, 3}, {1, 3}, {4, 3}, {5, 3}}, {}, {1, -2}},
        // 256, 65 fill 18 bits of 24: the 6 padding bits cannot make a code.
        {"code-cut-off", 8, {{256, 9}, {65, 9}}, {}, {65, -1}},
        {"min-12", 12, {{4096, 13}, {1, 13}, {4097, 13}}, {}, {-1}},
        {"min-255", 255, {{1, 8}, {2, 8}}, {}, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(Stream(c.codes, c.sizes));
        EXPECT_EQ(Decode(c.minCodeSize), c.results);
    }
}

// Codes above the next entry, worked out by hand: such a code is the
// previous string and its first pixel (KwKwK) and stays OldCode, so the
// entry made next has a prefix not yet assigned, which reads as prefix 0
// and suffix 0 until it is; the strings through it change once it is
// assigned, and may loop.
TEST_F(LzwTest, CodesAboveTheNextEntry)
{
    struct Case {
        const char* name;
        int minCodeSize;
        std::vector<Code> codes;
        std::vector<int> results;
    };
    const std::vector<Case> cases = {
        // 1; 2: 6 = "1 2"; 6: "1 2", 7 = "2 1", 4 bits from here. 10, two
        // above 8: "1 2" (OldCode 6) and 1 (FirstPixel), 8 = "1 2 1",
        // OldCode 10. 8: "1 2 1", 9 = (10, 1). 9: 10 is unassigned, "0 0",
        // so "0 0 1"; 10 = (8, 0) = "1 2 1 0". 9 again: "1 2 1 0 1".
        {"two-above-next", 2, {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {10, 4}, {8, 4}, {9, 4}, {9, 4}, {5, 4}},
         {1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 0, 0, 1, 1, 2, 1, 0, 1, -2}},
        // Minimum code size 3 (clear 8, end 9, first entry 10): 1 2 3 4
        // make 10 = "1 2", 11 = "2 3", 12 = "3 4". After the clear: 5; 12,
        // above NextCode 10, is "5 5" (not "3 4"), 10 = "5 5", OldCode 12;
        // 1: 11 = (12, 1). 11: 12 is not assigned since the clear and reads
        // as prefix 0, suffix 0: "0 0 1".
        {"entry-from-before-clear-as-prefix", 3,
         {{8, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {8, 4}, {5, 4}, {12, 4}, {1, 4}, {11, 4}, {9, 4}},
         {1, 2, 3, 4, 5, 5, 5, 1, 0, 0, 1, -2}},
        // 1; 7: "1 1", 6 = "1 1", OldCode 7; 2: 7 = (7, 2), its own prefix.
        // 7: 2 2 2 ... until the stack is full, which ends the image with
        // none of them.
        {"loop-fills-the-stack", 2, {{4, 3}, {1, 3}, {7, 3}, {2, 3}, {7, 4}, {5, 4}}, {1, 1, 1, 2, -1}},
        // 1; 7: "1 1", 6 = "1 1", OldCode 7; 6: "1 1", 7 = (7, 1); 6 again:
        // "1 1", 8 = (6, 1). 8: "1 1 1". 7 loops.
        {"loop-later", 2, {{4, 3}, {1, 3}, {7, 3}, {6, 3}, {6, 4}, {8, 4}, {7, 4}},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1}},
        // After the loop's entry a clear code starts afresh: 3; 3: 6 = "3 3";
        // 6: "3 3".
        {"above-then-clear", 2, {{4, 3}, {1, 3}, {7, 3}, {2, 3}, {4, 4}, {3, 3}, {3, 3}, {6, 3}, {5, 4}},
         {1, 1, 1, 2, 3, 3, 3, 3, -2}},
    };
    for (const Case& c : cases) {
        for (const std::vector<int>& sizes : {std::vector<int>{}, std::vector<int>{1}}) {
            SCOPED_TRACE(std::string(c.name) + (sizes.empty() ? "" : ", 1-byte sub-blocks"));
            Open(Stream(c.codes, sizes));
            EXPECT_EQ(Decode(c.minCodeSize), c.results);
        }
    }
}

TEST_F(LzwTest, WaitingPixelsAreHandedOutWithoutReading)
{
    // 6 = "1 2", 7 = "2 3", 8 = "3 1", 9 = "1 2 3"; in 1-byte sub-blocks, so
    // any read would move the file.
    const std::vector<Code> codes{{4, 3}, {1, 3}, {2, 3}, {3, 3}, {6, 4}, {3, 4}, {9, 4}, {5, 4}};
    Open(Stream(codes, {1}));
    LzwDecode(1, 2);
    for (int expected : {1, 2, 3, 1, 2, 3})
        ASSERT_EQ(LzwDecode(0, 0), expected);
    EXPECT_EQ(LzwDecode(0, 0), 1);  // reads 9
    const long position = Position();
    EXPECT_EQ(LzwDecode(0, 0), 2);
    EXPECT_EQ(LzwDecode(0, 0), 3);
    EXPECT_EQ(Position(), position);
    EXPECT_EQ(LzwDecode(0, 0), -2);
}

TEST_F(LzwTest, WhereTheFileStands)
{
    // 8-bit codes (minimum code size 7) end on byte boundaries.
    const Bytes codes = test::PackCodes({{128, 8}, {65, 8}, {66, 8}, {67, 8}, {129, 8}});
    {
        SCOPED_TRACE("code ending at a sub-block's last bit reads the next one");
        Open(test::SubBlocks(codes, {2}));
        LzwDecode(1, 7);
        EXPECT_EQ(LzwDecode(0, 0), 65);
        EXPECT_EQ(Position(), 6);  // both 2-byte sub-blocks
        EXPECT_EQ(LzwDecode(0, 0), 66);
        EXPECT_EQ(Position(), 6);
        EXPECT_EQ(LzwDecode(0, 0), 67);
        EXPECT_EQ(Position(), 8);  // the last sub-block, holding the end code
    }
    {
        SCOPED_TRACE("end code discards the rest up to the terminator");
        Bytes b = test::SubBlocks(codes, {255}, false);
        b.insert(b.end(), {3, 'x', 'y', 'z', 1, 'w', 0, SENTINEL});
        Open(b);
        EXPECT_EQ(Decode(7), Indices({65, 66, 67}, -2));
        EXPECT_EQ(std::fgetc(ImageFile), SENTINEL);
    }
    {
        SCOPED_TRACE("end code at the last bit: the terminator is already read");
        Bytes b = test::SubBlocks(codes, {5});
        ASSERT_EQ(b.size(), 7u);
        b.insert(b.end(), {SENTINEL, 0});
        Open(b);
        EXPECT_EQ(Decode(7), Indices({65, 66, 67}, -2));
        EXPECT_EQ(Position(), 7);
        EXPECT_EQ(std::fgetc(ImageFile), SENTINEL);
    }
    {
        SCOPED_TRACE("stopping after the last pixel leaves the rest unread");
        Bytes b = test::SubBlocks(codes, {3});
        Open(b);
        LzwDecode(1, 7);
        for (int expected : {65, 66, 67})
            ASSERT_EQ(LzwDecode(0, 0), expected);
        EXPECT_EQ(Position(), 7);  // the end code's sub-block; its terminator waits
        EXPECT_EQ(std::fgetc(ImageFile), 0);
    }
    {
        SCOPED_TRACE("unusable minimum code size drops the image data");
        Bytes b = test::SubBlocks(codes, {2});
        b.push_back(SENTINEL);
        Open(b);
        EXPECT_EQ(Decode(12), std::vector<int>{-1});
        EXPECT_EQ(std::fgetc(ImageFile), SENTINEL);
    }
}

TEST_F(LzwTest, EndingsRepeatUntilTheNextImage)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<int> results;
    };
    const Bytes codes = test::PackCodes({{128, 8}, {65, 8}, {66, 8}, {67, 8}});
    const std::vector<Case> cases = {
        {"terminator", test::SubBlocks(codes, {2}), {65, 66, 67, -1}},
        {"end-of-file-at-length", test::SubBlocks(codes, {2}, false), {65, 66, 67, -1}},
        // The second sub-block announces 2 bytes and has 1: a failed read
        // ends the data as the terminator would.
        {"failed-read-mid-data", [&] { Bytes b = test::SubBlocks(codes, {2}, false); b.pop_back(); return b; }(),
         {65, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.bytes);
        EXPECT_EQ(Decode(7), c.results);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(LzwDecode(0, 0), -1);
    }
    // The next initialisation starts afresh.
    Open(Stream({{128, 8}, {70, 8}, {129, 8}}));
    EXPECT_EQ(Decode(7), Indices({70}, -2));
}

// Indices that fill the table: every pair of 256 values is new for a while.
std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed, int values)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v)
        x = std::uint8_t(random() % unsigned(values));
    return v;
}

TEST_F(LzwTest, EncodedImagesComeBackWhole)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> indices;
        int minCodeSize;
        bool clearWhenFull;
        std::vector<int> sizes;
    };
    std::vector<std::uint8_t> runs;
    for (int i = 0; i < 40000; i++)
        runs.push_back(std::uint8_t((i / 700) % 4));
    const std::vector<Case> cases = {
        {"noise-256-clear-when-full", Noise(60000, 1, 256), 8, true, {}},
        // The table stays full: 12-bit codes against it until the end.
        {"noise-256-full-table", Noise(60000, 2, 256), 8, false, {}},
        {"noise-4-full-table", Noise(60000, 3, 4), 2, false, {}},
        {"noise-2-min-1", Noise(20000, 4, 2), 1, true, {}},
        {"noise-16-odd-sub-blocks", Noise(30000, 5, 16), 4, true, {1, 2, 3, 5, 8, 13, 254}},
        {"min-11", Noise(20000, 6, 256), 11, true, {}},
        {"runs", runs, 2, false, {}},
        {"one-pixel", {3}, 2, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(Stream(test::WithDecoderWidths(test::LzwCodes(c.indices, c.minCodeSize, c.clearWhenFull),
                                            c.minCodeSize),
                    c.sizes));
        const std::vector<int> out = Decode(c.minCodeSize, c.indices.size() + 1);
        ASSERT_EQ(out.size(), c.indices.size() + 1);
        EXPECT_EQ(out.back(), -2);
        for (std::size_t i = 0; i < c.indices.size(); i++)
            ASSERT_EQ(out[i], c.indices[i]) << "index " << i;
        EXPECT_EQ(std::fgetc(ImageFile), SENTINEL);
    }
}

TEST_F(LzwTest, FullTableThenClearStartsNarrowAgain)
{
    // Fill the table with noise, go on against it, then clear and send three
    // roots at 9 bits and a new string.
    std::vector<int> codes = test::LzwCodes(Noise(30000, 7, 256), 8, false);
    codes.pop_back();  // the end code
    std::vector<Code> packed = test::WithDecoderWidths(codes, 8);
    ASSERT_EQ(packed.back().width, 12);
    packed.insert(packed.end(), {{256, 12}, {10, 9}, {20, 9}, {30, 9}, {258, 9}, {257, 9}});
    Open(Stream(packed));
    const std::vector<int> out = Decode(8);
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(std::vector<int>(out.end() - 6, out.end()), Indices({10, 20, 30, 10, 20}, -2));
}

TEST_F(LzwTest, LongestStringsFitTheStack)
{
    // 0, then every new code at once (KwKwK): strings of 2, 3, ... up to
    // 4091 zeros, the longest a 4096-entry table holds for minimum size 2;
    // then the longest once more against the full table.
    std::vector<int> codes{4, 0};
    for (int code = 6; code < 4096; code++)
        codes.push_back(code);
    codes.insert(codes.end(), {4095, 5});
    Open(Stream(test::WithDecoderWidths(codes, 2)));
    LzwDecode(1, 2);
    const long expected = 4091L * 4092 / 2 + 4091;
    long count = 0;
    int r;
    while ((r = LzwDecode(0, 0)) == 0)
        count++;
    EXPECT_EQ(r, -2);
    EXPECT_EQ(count, expected);
}

}  // namespace
