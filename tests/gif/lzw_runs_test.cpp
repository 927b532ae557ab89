// The LZW run path (LzwDecodeRun) against one LzwDecode call per index on
// the same data: the same bytes, the same result at the end, the file at the
// same position, and nothing written beyond a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/gif/image_file_test.h"
#include "tests/gif/lzw_image_data.h"
#include "tests/support/gif_builder.h"

namespace {

using test::Bytes;
using test::Code;
using test::SENTINEL;
using test::Stream;

// Decodes the same bytes twice, with LzwDecode per index and with LzwDecodeRun in runs of chosen
// lengths, and compares the two Outcomes. PerCall and InRuns each reopen ImageFile and initialise
// the decoder before pulling from it, since both paths go through the same global file. InRuns
// also hands the map to LzwStartRuns, and pads its buffer with GUARD bytes to reveal writes past
// the requested count.
constexpr BYTE GUARD = 0xA5;

struct Outcome {
    std::vector<int> bytes;  // the indices (or pels) delivered
    int result = 0;          // the negative result that ended them
    // File offset after the ending, so a path that reads a sub-block too many or too few differs
    // even when its indices agree.
    long position = 0;
    int dataEnded = 0;
    bool operator==(const Outcome&) const = default;
};

class LzwRunsTest : public test::ImageFileTest {
protected:
    // Call it after the negative result and before the next Open, while ImageFile still stands
    // where the decoder left it.
    static Outcome Ending(Outcome o)
    {
        o.position = std::ftell(ImageFile);
        o.dataEnded = LzwDataEnded();
        return o;
    }

    // LzwDecode returns plain indices, so the map is applied here, whereas the run path applies it
    // itself. The map has 256 entries, so this must not be used for data that yields larger
    // indices.
    Outcome PerCall(const Bytes& data, int minCodeSize, const BYTE* map)
    {
        Open(data);
        Outcome o;
        LzwDecode(1, minCodeSize);
        for (;;) {
            const int r = LzwDecode(0, 0);
            if (r < 0) {
                o.result = r;
                break;
            }
            o.bytes.push_back(map[r]);
        }
        return Ending(o);
    }

    // Runs of the sizes given, over and over.
    Outcome InRuns(const Bytes& data, int minCodeSize, const BYTE* map, const std::vector<LONG>& sizes)
    {
        Open(data);
        Outcome o;
        LzwDecode(1, minCodeSize);
        // Has to follow the initialisation above; 0 means that the run path accepts this code
        // size.
        EXPECT_EQ(LzwStartRuns(map), 0);
        std::vector<BYTE> run;
        for (std::size_t i = 0;; i++) {
            const LONG count = sizes[i % sizes.size()];
            // Refilled for every run, so bytes left from an earlier one cannot hide a stray write.
            // The 16 extra bytes leave room to see an overshoot of up to two 8-byte blocks.
            run.assign(std::size_t(count) + 16, GUARD);
            const LONG got = LzwDecodeRun(run.data(), count);
            EXPECT_TRUE(std::all_of(run.begin() + count, run.end(), [](BYTE b) { return b == GUARD; }))
                << "written beyond the run";
            // Reached when the data ended exactly with the previous run, or held no index at all.
            if (got < 0) {
                o.result = int(got);
                break;
            }
            EXPECT_GT(got, 0);
            EXPECT_LE(got, count);
            o.bytes.insert(o.bytes.end(), run.begin(), run.begin() + got);
            // A short run delivers the last indices and holds the result back. The six indices of
            // mid-stream-clear give 6 for a run of 8, then -2; in runs of 2 they give 2, 2, 2,
            // then -2 by the branch above.
            if (got < count) {
                // The data ended: the next call gives the result, reading nothing.
                const long position = std::ftell(ImageFile);
                o.result = int(LzwDecodeRun(run.data(), count));
                EXPECT_LT(o.result, 0);
                EXPECT_EQ(std::ftell(ImageFile), position);
                break;
            }
        }
        return Ending(o);
    }

};

// LzwCodes yields bare code numbers and WithDecoderWidths adds the bit widths, so both need the
// same minCodeSize.
Bytes Encoded(const std::vector<std::uint8_t>& indices, int minCodeSize, bool clearWhenFull,
              const std::vector<int>& sizes = {})
{
    return Stream(test::WithDecoderWidths(test::LzwCodes(indices, minCodeSize, clearWhenFull), minCodeSize), sizes);
}

std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed, int values, int repeat = 1)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> v(n);
    // Draws a value at each multiple of repeat and copies its predecessor in between: repeat 3
    // gives a, a, a, b, b, b. Index 0 is a multiple, so v[i - 1] starts at index 1; repeat must
    // not be 0.
    for (std::size_t i = 0; i < n; i++)
        v[i] = i % std::size_t(repeat) == 0 ? std::uint8_t(random() % unsigned(values)) : v[i - 1];
    return v;
}

TEST_F(LzwRunsTest, RunsDeliverWhatOneCallPerIndexDelivers)
{
    struct Case {
        const char* name;
        int minCodeSize;
        Bytes data;
    };
    // 0, then every new code at once (KwKwK): strings of every length up
    // to 1195, across all their 8-byte blocks, the last one twice.
    std::vector<int> longest{4, 0};
    for (int code = 6; code < 1200; code++)
        longest.push_back(code);
    longest.insert(longest.end(), {1199, 5});
    std::vector<int> aboveAfterLong(longest.begin(), longest.end() - 1);
    aboveAfterLong.insert(aboveAfterLong.end(), {1300, 2, 1201, 1202, 1200, 1199, 5});
    const std::vector<Case> cases = {
        {"kwkwk-and-growth", 2, Stream({{4, 3}, {1, 3}, {2, 3}, {6, 3}, {8, 4}, {5, 4}})},
        {"mid-stream-clear", 2, Stream({{4, 3}, {1, 3}, {2, 3}, {4, 3}, {3, 3}, {2, 3}, {6, 3}, {5, 4}})},
        {"min-0", 0, Stream({{1, 1}, {0, 1}, {0, 1}, {3, 2}, {2, 3}})},
        {"terminator-without-end-code", 2, Stream({{4, 3}, {1, 3}, {2, 3}, {3, 3}})},
        {"empty-data", 2, Stream({})},
        {"code-above-next", 2, Stream({{4, 3}, {1, 3}, {7, 3}, {5, 3}})},
        {"first-code-unassigned", 2, Stream({{4, 3}, {6, 3}, {5, 3}})},
        {"entry-from-before-clear", 2, Stream({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {3, 3}, {7, 3}})},
        {"end-after-clear", 2, Stream({{4, 3}, {1, 3}, {4, 3}, {5, 3}})},
        {"code-cut-off", 8, Stream({{256, 9}, {65, 9}})},
        {"min-12", 12, Stream({{4096, 13}, {1, 13}, {4097, 13}})},
        {"min-255", 255, Stream({{1, 8}, {2, 8}})},
        {"no-terminator", 7, test::SubBlocks(test::PackCodes({{128, 8}, {65, 8}, {66, 8}}), {2}, false)},
        {"noise-clear-when-full", 8, Encoded(Noise(30000, 1, 256), 8, true)},
        {"noise-full-table", 8, Encoded(Noise(30000, 2, 256), 8, false)},
        {"noise-4-full-table-small-blocks", 2, Encoded(Noise(30000, 3, 4), 2, false, {1, 2, 3, 5, 8, 13, 254})},
        {"long-runs", 4, Encoded(Noise(50000, 4, 16, 700), 4, false)},
        {"min-1", 1, Encoded(Noise(5000, 5, 2, 3), 1, true)},
        {"longest-strings", 2, Stream(test::WithDecoderWidths(longest, 2))},
        {"two-above-next", 2, Stream({{4, 3}, {1, 3}, {2, 3}, {6, 3}, {10, 4}, {8, 4}, {9, 4}, {9, 4}, {5, 4}})},
        {"entry-from-before-clear-as-prefix", 3,
         Stream({{8, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {8, 4}, {5, 4}, {12, 4}, {1, 4}, {11, 4}, {9, 4}}, {1})},
        {"loop-fills-the-stack", 2, Stream({{4, 3}, {1, 3}, {7, 3}, {2, 3}, {7, 4}, {5, 4}}, {1})},
        {"above-then-clear", 2, Stream({{4, 3}, {1, 3}, {7, 3}, {2, 3}, {4, 4}, {3, 3}, {3, 3}, {6, 3}, {5, 4}})},
        // A long well-formed string, then a code above the table: the walk
        // ends in it, whole.
        {"above-after-long-strings", 2, Stream(test::WithDecoderWidths(aboveAfterLong, 2))},
    };
    const std::vector<std::vector<LONG>> sizes = {{1}, {2}, {7}, {8}, {9}, {64}, {100000}, {3, 1, 250, 17, 4096, 9000}};
    BYTE identity[256];
    BYTE scrambled[256];
    for (int i = 0; i < 256; i++) {
        identity[i] = BYTE(i);
        scrambled[i] = BYTE(255 - i);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected = PerCall(c.data, c.minCodeSize, identity);
        const Outcome expectedPels = PerCall(c.data, c.minCodeSize, scrambled);
        for (const std::vector<LONG>& s : sizes) {
            SCOPED_TRACE(testing::Message() << "first run size " << s[0] << " of " << s.size());
            EXPECT_TRUE(InRuns(c.data, c.minCodeSize, identity, s) == expected);
            EXPECT_TRUE(InRuns(c.data, c.minCodeSize, scrambled, s) == expectedPels);
        }
    }
}

// Streams of corrupt codes (above the next entry, through entries not yet
// assigned, loops, clear codes, full tables), random but reproducible.
TEST_F(LzwRunsTest, CorruptStreamsAsOneCallPerIndex)
{
    BYTE identity[256];
    for (int i = 0; i < 256; i++)
        identity[i] = BYTE(i);
    std::mt19937 random(40);
    long walked = 0, looped = 0;
    for (int n = 0; n < 600; n++) {
        const int minCodeSize = int(random() % 9);
        std::vector<std::uint8_t> ops(1 + random() % 300);
        for (std::uint8_t& op : ops)
            op = std::uint8_t(random());
        const std::vector<int> codes = test::CorruptCodes(ops.data(), ops.size(), minCodeSize);
        const Bytes data = Stream(test::WithDecoderWidths(codes, minCodeSize), {int(1 + random() % 255)});
        SCOPED_TRACE(testing::Message() << "stream " << n);
        const Outcome expected = PerCall(data, minCodeSize, identity);
        EXPECT_TRUE(InRuns(data, minCodeSize, identity, {LONG(1 + random() % 3000)}) == expected);
        walked += expected.bytes.size() > 1;
        looped += expected.result == -1 && expected.position < long(data.size());
    }
    EXPECT_GT(walked, 300);
    EXPECT_GT(looped, 30);  // ended before the data did: a loop, or a first code no root
}

// Every image of the shared corpus, well-formed and damaged, in runs of its
// width as DecodeImage takes them; one call per index is compared with
// giflib on the same files (lzw_corpus_test).
TEST_F(LzwRunsTest, RunsDeliverWhatOneCallPerIndexDeliversOnTheCorpus)
{
    if (test::SharedDir().empty())
        GTEST_SKIP() << "../shared is absent: no corpus to compare";
    BYTE identity[256];
    for (int i = 0; i < 256; i++)
        identity[i] = BYTE(i);
    long compared = 0;
    for (const char* dir : {"/gifs/valid", "/gifs/malformed"}) {
        for (const std::string& path : test::GifFilesUnder(test::SharedDir() + dir)) {
            SCOPED_TRACE(path);
            const Bytes file = test::ReadFile(path);
            for (const test::ImageData& image : test::FindImageData(file)) {
                // In a damaged file the walk can record an offset at or past the end, from which
                // no data could be copied.
                if (image.offset < 0 || std::size_t(image.offset) >= file.size())
                    continue;
                const Bytes data(file.begin() + image.offset, file.end());
                const int minCodeSize = data.empty() ? 0 : data[0];
                // Sizes 9 to 11 allow indices above 255, which neither the 256-entry map nor a
                // BYTE run can hold.
                if (data.empty() || (minCodeSize >= 9 && minCodeSize <= 11))
                    continue;
                // The size byte is passed separately, so the stream starts at the first sub-block.
                // It goes on to the end of the file, so reading past the image's terminator
                // changes the position.
                const Bytes rest(data.begin() + 1, data.end());
                const Outcome expected = PerCall(rest, minCodeSize, identity);
                // A width of 0 would ask for empty runs, which make no progress, hence at least 1.
                const Outcome got = InRuns(rest, minCodeSize, identity, {std::max<LONG>(image.width, 1)});
                ASSERT_TRUE(got == expected) << "image at " << image.offset;
                compared++;
            }
        }
    }
    // Without this, a corpus with no usable image would pass unnoticed.
    EXPECT_GT(compared, 0);
}

TEST_F(LzwRunsTest, ARunStopsWithinAStringWithoutReading)
{
    // 6 = "1 2", 7 = "2 3", 8 = "3 1", 9 = "1 2 3"; in 1-byte sub-blocks, so
    // any read would move the file.
    Open(Stream({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {6, 4}, {3, 4}, {9, 4}, {5, 4}}, {1}));
    BYTE identity[256];
    for (int i = 0; i < 256; i++)
        identity[i] = BYTE(i);
    LzwDecode(1, 2);
    ASSERT_EQ(LzwStartRuns(identity), 0);
    BYTE run[8];
    ASSERT_EQ(LzwDecodeRun(run, 7), 7);  // reads 9 for its first pixel
    EXPECT_EQ(std::vector<BYTE>(run, run + 7), (std::vector<BYTE>{1, 2, 3, 1, 2, 3, 1}));
    const long position = std::ftell(ImageFile);
    // The 2 and 3 left over from code 9 fill this run exactly, so no further code is needed.
    ASSERT_EQ(LzwDecodeRun(run, 2), 2);
    EXPECT_EQ(run[0], 2);
    EXPECT_EQ(run[1], 3);
    EXPECT_EQ(std::ftell(ImageFile), position);
    EXPECT_EQ(LzwDecodeRun(run, 2), -2);
}

TEST_F(LzwRunsTest, IndicesBeyondAByteAreLeftToOneCallEach)
{
    // Nothing is decoded in this test, so the map's contents do not matter.
    BYTE identity[256] = {};
    for (int minCodeSize : {0, 2, 8, 9, 11, 12, 255}) {
        SCOPED_TRACE(minCodeSize);
        Open(Stream({}));
        LzwDecode(1, minCodeSize);
        // 12 and 255 also return 0: such data ends at once with a negative result, which the run
        // path can deliver itself.
        EXPECT_EQ(LzwStartRuns(identity), minCodeSize >= 9 && minCodeSize <= 11 ? 1 : 0);
    }
}

}  // namespace
