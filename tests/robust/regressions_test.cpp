// Every input kept in fuzz/regressions/<target>/ once made a fuzz target
// fail, or stands for a case that target must survive.
//
// Inputs of the LZW targets (lzw_fuzz, lzw_runs_fuzz) are one image's data:
// the minimum code size byte, then the sub-blocks. Each is decoded here as
// its target decodes it, with its target's check: lzw_fuzz pulls indices one
// LzwDecode call at a time, and every index must lie below the clear code;
// lzw_runs_fuzz decodes the data one index per call and in runs
// (LzwDecodeRun), with the roots as indices and through a colour map, and
// both must give the same bytes, result, file position and end-of-data
// state, with nothing written beyond a run. The two targets take the same
// input, so every LZW input goes through both checks.
//
// Every input also runs through the viewer as a file (bildora-record) and
// must end with status 0, without a sanitizer report, and close at once:
// inputs of decoder_fuzz are whole files, LZW inputs are shown as the only
// image of a 64 x 64 screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/e2e/recording.h"
#include "tests/support/deadlines.h"
#include "tests/gif/image_file_test.h"

namespace {

namespace fs = std::filesystem;

// The fuzz targets' bound: more than any 4096-entry table can make of a few
// kilobytes of codes.
constexpr long MAX_INDICES = 1L << 22;
constexpr BYTE GUARD = 0xA5;

std::string RegressionsDir() { return std::string(BILDORA_SOURCE_DIR) + "/fuzz/regressions"; }

// "<target>/<file>" for every kept input.
std::vector<std::string> KeptInputs()
{
    std::vector<std::string> inputs;
    std::error_code error;
    for (const auto& target : fs::directory_iterator(RegressionsDir(), error)) {
        if (!target.is_directory())
            continue;
        for (const auto& file : fs::directory_iterator(target.path()))
            if (file.is_regular_file())
                inputs.push_back(target.path().filename().string() + "/" + file.path().filename().string());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

bool IsLzwInput(const std::string& input)
{
    return input.rfind("lzw_fuzz/", 0) == 0 || input.rfind("lzw_runs_fuzz/", 0) == 0;
}

std::vector<std::string> KeptLzwInputs()
{
    std::vector<std::string> inputs = KeptInputs();
    std::erase_if(inputs, [](const std::string& input) { return !IsLzwInput(input); });
    return inputs;
}

// The input as a GIF file for the viewer.
std::string AsGifFile(const std::string& input, size_t index)
{
    const std::string path = RegressionsDir() + "/" + input;
    if (!IsLzwInput(input))
        return path;
    test::GifWriter w;
    std::vector<std::uint32_t> grey(256);
    for (std::uint32_t i = 0; i < 256; i++)
        grey[i] = i * 0x010101u;
    w.Header(64, 64, 0xF7).ColourTable(grey).Descriptor(0, 0, 64, 64).Raw(test::ReadFile(path)).Trailer();
    return w.WriteTemp("regression-" + std::to_string(index) + ".gif");
}

TEST(FuzzRegressions, EveryKeptInputEndsCleanlyInTheViewer)
{
    const std::vector<std::string> inputs = KeptInputs();
    if (inputs.empty())
        GTEST_SKIP() << "no inputs in " << RegressionsDir();
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(inputs[i]);
        const e2e::Recording r =
            e2e::Record("regression-" + std::to_string(i), AsGifFile(inputs[i], i), "--until idle --timeout 3000");
        EXPECT_EQ(r.status, 0) << r.errors;
        ASSERT_TRUE(r.lineParsed) << r.output << r.errors;
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
        EXPECT_LT(r.closeMs, test::kEndDeadlineMs);
        if (!HasFailure())
            fs::remove_all(r.dir);
    }
}

// What one decoding of an image's data gave.
struct Outcome {
    std::vector<int> values;  // indices, or the bytes they were mapped to
    int result = 0;           // the negative result that ended them, 0 at the bound
    long position = 0;
    int dataEnded = 0;
    bool operator==(const Outcome&) const = default;
};

// Where two decodings part, for a failure message.
testing::AssertionResult Same(const Outcome& got, const Outcome& expected)
{
    const std::vector<int>& a = got.values;
    const std::vector<int>& b = expected.values;
    const auto part = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (part.first != a.end() || part.second != b.end()) {
        const std::size_t at = std::size_t(part.first - a.begin());
        auto value = [](const std::vector<int>& v, std::size_t i) {
            return i < v.size() ? std::to_string(v[i]) : "none";
        };
        return testing::AssertionFailure() << a.size() << " values where " << b.size() << " were due; at " << at
                                           << " " << value(a, at) << " for " << value(b, at);
    }
    if (!(got == expected))
        return testing::AssertionFailure() << "result " << got.result << ", position " << got.position
                                           << ", data ended " << got.dataEnded << " where " << expected.result << ", "
                                           << expected.position << ", " << expected.dataEnded << " were due";
    return testing::AssertionSuccess();
}

class KeptLzwInput : public test::ImageFileTest {
protected:
    // Points ImageFile at the sub-blocks and initialises the decoder with
    // the input's minimum code size.
    void Start(const test::Bytes& input)
    {
        ResetLzwState();
        Open(test::Bytes(input.begin() + 1, input.end()));
        LzwDecode(1, input[0]);
    }

    static Outcome Ending(Outcome o)
    {
        o.position = std::ftell(ImageFile);
        o.dataEnded = LzwDataEnded();
        return o;
    }

    // One LzwDecode call per index; each index through map when one is given.
    Outcome PerCall(const test::Bytes& input, const BYTE* map)
    {
        Start(input);
        Outcome o;
        while (long(o.values.size()) < MAX_INDICES) {
            const int r = LzwDecode(0, 0);
            if (r < 0) {
                o.result = r;
                break;
            }
            if (map != nullptr && r > 255) {
                ADD_FAILURE() << "index " << r << " after " << o.values.size() << " where a byte was due";
                break;
            }
            o.values.push_back(map != nullptr ? map[r] : r);
        }
        return Ending(o);
    }

    // Runs of the sizes that next() gives, until a negative result or the bound.
    template <typename Sizes>
    Outcome InRuns(const test::Bytes& input, const BYTE* map, Sizes next)
    {
        Start(input);
        EXPECT_EQ(LzwStartRuns(map), 0);
        Outcome o;
        std::vector<BYTE> run;
        while (long(o.values.size()) < MAX_INDICES) {
            const long count = std::min(next(), MAX_INDICES - long(o.values.size()));
            run.assign(std::size_t(count) + 16, GUARD);
            const LONG got = LzwDecodeRun(run.data(), count);
            if (!std::all_of(run.begin() + count, run.end(), [](BYTE b) { return b == GUARD; })) {
                ADD_FAILURE() << "a run of " << count << " after " << o.values.size() << " wrote beyond its end";
                break;
            }
            if (got < 0) {
                o.result = int(got);
                break;
            }
            if (got == 0 || got > count) {
                ADD_FAILURE() << "a run of " << count << " after " << o.values.size() << " gave " << got;
                break;
            }
            o.values.insert(o.values.end(), run.begin(), run.begin() + got);
        }
        return Ending(o);
    }
};

// lzw_fuzz's check.
TEST_F(KeptLzwInput, EveryIndexLiesBelowTheClearCode)
{
    const std::vector<std::string> inputs = KeptLzwInputs();
    if (inputs.empty())
        GTEST_SKIP() << "no LZW inputs in " << RegressionsDir();
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const test::Bytes bytes = test::ReadFile(RegressionsDir() + "/" + input);
        if (bytes.empty())
            continue;  // the target skips it too
        const int minCodeSize = bytes[0];
        const Outcome o = PerCall(bytes, nullptr);
        EXPECT_TRUE(o.result == -1 || o.result == -2) << "ended with " << o.result << " after " << o.values.size();
        for (std::size_t i = 0; i < o.values.size(); i++) {
            if (minCodeSize > 11 || o.values[i] >= (1 << minCodeSize)) {
                ADD_FAILURE() << "index " << o.values[i] << " at " << i << " with minimum code size " << minCodeSize;
                break;
            }
        }
    }
}

// lzw_runs_fuzz's check: its run sizes, drawn from the input as it draws
// them, and a few fixed ones.
TEST_F(KeptLzwInput, RunsDeliverWhatOneCallPerIndexDelivers)
{
    const std::vector<std::string> inputs = KeptLzwInputs();
    if (inputs.empty())
        GTEST_SKIP() << "no LZW inputs in " << RegressionsDir();
    BYTE identity[256];
    BYTE scrambled[256];
    for (int i = 0; i < 256; i++) {
        identity[i] = BYTE(i);
        scrambled[i] = BYTE(i * 167 + 13);
    }
    long compared = 0;
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const test::Bytes bytes = test::ReadFile(RegressionsDir() + "/" + input);
        // Runs do not take minimum code sizes 9 to 11 (indices beyond a byte).
        if (bytes.empty() || (bytes[0] >= 9 && bytes[0] <= 11))
            continue;
        std::uint32_t seed = std::uint32_t(bytes.size());
        for (std::size_t i = 0; i < bytes.size() && i < 16; i++)
            seed = seed * 31 + bytes[i];
        static const long Scales[4] = {9, 70, 1100, 12000};
        const long scale = Scales[(bytes.size() > 1 ? bytes[1] : 0) & 3];
        struct Map {
            const char* name;
            const BYTE* bytes;
            std::uint32_t seed;
        };
        for (const Map& map : {Map{"indices", identity, seed}, Map{"colour map", scrambled, seed ^ 0x9E3779B9u}}) {
            SCOPED_TRACE(map.name);
            const Outcome expected = PerCall(bytes, map.bytes);
            std::uint32_t s = map.seed;
            EXPECT_TRUE(Same(InRuns(bytes, map.bytes,
                                    [&] {
                                        s = s * 1664525u + 1013904223u;
                                        return 1 + long((s >> 8) % std::uint32_t(scale));
                                    }),
                             expected))
                << "runs of sizes drawn up to " << scale;
            for (const long size : {1L, 8L, 100000L})
                EXPECT_TRUE(Same(InRuns(bytes, map.bytes, [&] { return size; }), expected)) << "runs of " << size;
        }
        compared++;
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
