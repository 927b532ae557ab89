// Every input kept in fuzz/regressions/<target>/ once made a fuzz target
// fail; each is run through the viewer as a file (bildora-record), and must
// end with status 0, without a sanitizer report, and close at once.
// Inputs of lzw_fuzz are one image's data (the code size byte and the
// sub-blocks): they are shown as the only image of a 64 x 64 screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/recording.h"

namespace {

namespace fs = std::filesystem;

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

// The input as a GIF file for the viewer.
std::string AsGifFile(const std::string& input, size_t index)
{
    const std::string path = RegressionsDir() + "/" + input;
    if (input.rfind("lzw_fuzz/", 0) != 0)
        return path;
    test::GifWriter w;
    std::vector<std::uint32_t> grey(256);
    for (std::uint32_t i = 0; i < 256; i++)
        grey[i] = i * 0x010101u;
    w.Header(64, 64, 0xF7).ColourTable(grey).Descriptor(0, 0, 64, 64).Raw(test::ReadFile(path)).Trailer();
    return w.WriteTemp("regression-" + std::to_string(index) + ".gif");
}

TEST(FuzzRegressions, EveryKeptInputEndsCleanly)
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
        EXPECT_LT(r.closeMs, 1000);
        if (!HasFailure())
            fs::remove_all(r.dir);
    }
}

}  // namespace
