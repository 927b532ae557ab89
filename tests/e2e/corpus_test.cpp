// The real files of ../shared/gifs through bildora-record: every valid file
// ends showing the picture that expected/ holds for it, every malformed one
// ends with status 0 and no sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/recording.h"

namespace {

namespace fs = std::filesystem;

// Animations are followed for about this long of their own pauses.
constexpr long kAnimationBudgetMs = 1500;
// The mean error per colour channel (0 to 255) allowed when a picture has
// more colours than the bitmap can hold: well above the error of a fair
// 256-colour approximation, well below that of a wrong picture.
constexpr double kApproximateMeanError = 48;

std::string Corpus() { return test::SharedDir().empty() ? "" : test::SharedDir() + "/gifs"; }

std::vector<std::string> Files(const std::string& kind)
{
    std::vector<std::string> names;
    const std::string corpus = Corpus();
    if (corpus.empty())
        return {"(no corpus)"};
    for (const std::string& path : test::GifFilesUnder(corpus + "/" + kind))
        names.push_back(fs::relative(path, corpus + "/" + kind).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string TestName(const testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "_" + std::to_string(info.index);
}

// What info.json says of one image, in stream order (the replay's images
// after the first pass's).
struct ImageInfo {
    int index;
    long pauseBefore;  // hundredths of a second
    long publishes;
};

struct Expected {
    bool animated = false;
    long width = 0, height = 0;
    std::vector<ImageInfo> images;
    std::vector<int> pictures;  // indices NNN with an after-NNN.png
};

// The number after "key": at or after from, or -1; pos is left behind it.
long NumberAfter(const std::string& json, const std::string& key, std::size_t from, std::size_t& pos)
{
    pos = json.find("\"" + key + "\":", from);
    if (pos == std::string::npos)
        return -1;
    pos += key.size() + 3;
    while (pos < json.size() && json[pos] == ' ')
        pos++;
    long value = -1;
    while (pos < json.size() && std::isdigit(static_cast<unsigned char>(json[pos])))
        value = (value < 0 ? 0 : value * 10) + (json[pos++] - '0');
    return value;
}

Expected ReadExpected(const std::string& dir)
{
    Expected e;
    const std::string json = e2e::ReadText(dir + "/info.json");
    const std::size_t animated = json.find("\"animated\":");
    e.animated = animated != std::string::npos && json.compare(json.find_first_not_of(' ', animated + 11), 4, "true") == 0;
    std::size_t pos = 0;
    e.width = NumberAfter(json, "W", 0, pos);
    e.height = NumberAfter(json, "H", 0, pos);
    // Each image object carries index, then pause_before, then publishes.
    std::size_t at = 0;
    for (;;) {
        const long index = NumberAfter(json, "index", at, pos);
        if (index < 0)
            break;
        std::size_t next = 0;
        const long pause = NumberAfter(json, "pause_before", pos, next);
        std::size_t after = 0;
        const long publishes = NumberAfter(json, "publishes", pos, after);
        if (pause < 0 || publishes < 0)
            break;
        e.images.push_back(ImageInfo{int(index), pause, publishes});
        at = after;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 13 && name.compare(0, 6, "after-") == 0 && name.compare(9, 4, ".png") == 0 &&
            std::isdigit(static_cast<unsigned char>(name[6])))
            e.pictures.push_back(std::stoi(name.substr(6, 3)));
    }
    std::sort(e.pictures.begin(), e.pictures.end());
    return e;
}

// The colours the expected pictures up to NNN show (masked pels left out).
std::size_t ColoursInPlay(const std::string& dir, const std::vector<int>& pictures, int last)
{
    std::set<std::uint32_t> colours;
    for (const int n : pictures) {
        if (n > last)
            break;
        char name[40];
        std::snprintf(name, sizeof name, "/after-%03d", n);
        e2e::Picture picture, mask;
        if (!e2e::ReadPng(dir + name + ".png", picture))
            continue;
        const bool masked = e2e::ReadPng(dir + name + ".mask.png", mask);
        for (int y = 0; y < picture.height; y++)
            for (int x = 0; x < picture.width; x++)
                if (!masked || (mask.At(x, y) & 0xFF) != 255)
                    colours.insert(picture.At(x, y));
    }
    return colours.size();
}

// Compares the shown picture with an expected one, leaving out the pels the
// mask marks as never drawn, which must all show one colour. An 8-bit
// bitmap holds 256 colours, one of them taken by the window's own first
// picture: with fewer colours in play every pel is exact; with more the
// picture can only come close, and the mean error is bounded (and told).
void ExpectShows(const e2e::Picture& shown, const std::string& pngPath, bool exact)
{
    e2e::Picture expected, mask;
    ASSERT_TRUE(e2e::ReadPng(pngPath, expected)) << pngPath;
    ASSERT_EQ(shown.width, expected.width);
    ASSERT_EQ(shown.height, expected.height);
    const std::string maskPath = pngPath.substr(0, pngPath.size() - 4) + ".mask.png";
    const bool masked = fs::exists(maskPath) && e2e::ReadPng(maskPath, mask);
    long differing = 0;
    int firstX = -1, firstY = -1;
    bool haveUndrawn = false;
    std::uint32_t undrawn = 0;
    long undrawnOff = 0;
    double channelError = 0;
    long compared = 0;
    for (int y = 0; y < shown.height; y++)
        for (int x = 0; x < shown.width; x++) {
            if (masked && (mask.At(x, y) & 0xFF) == 255) {
                if (!haveUndrawn) {
                    undrawn = shown.At(x, y);
                    haveUndrawn = true;
                } else if (shown.At(x, y) != undrawn) {
                    undrawnOff++;
                }
                continue;
            }
            const std::uint32_t a = shown.At(x, y), b = expected.At(x, y);
            for (int shift = 0; shift < 24; shift += 8)
                channelError += std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF));
            compared++;
            if (a != b) {
                if (differing++ == 0)
                    firstX = x, firstY = y;
            }
        }
    const double meanError = compared > 0 ? channelError / double(compared * 3) : 0;
    if (!exact) {
        std::cout << "more than 255 colours: " << differing << " of " << compared
                  << " pels differ, mean channel error " << meanError << "\n";
        testing::Test::RecordProperty("mean_channel_error", std::to_string(meanError));
        EXPECT_LT(meanError, kApproximateMeanError) << differing << " pels differ";
        differing = 0;
    }
    EXPECT_EQ(differing, 0) << "mean channel error " << meanError << "; first at " << firstX << "," << firstY << ": shown " << std::hex
                            << (firstX >= 0 ? shown.At(firstX, firstY) : 0) << ", expected "
                            << (firstX >= 0 ? expected.At(firstX, firstY) : 0);
    EXPECT_EQ(undrawnOff, 0) << "pels never drawn show more than one colour";
}

class ValidFile : public testing::TestWithParam<std::string> {};

TEST_P(ValidFile, EndsShowingTheExpectedPicture)
{
    if (Corpus().empty())
        GTEST_SKIP() << "../shared/gifs is not there";
    const std::string name = GetParam();
    const std::string file = Corpus() + "/valid/" + name;
    const std::string expectedDir = Corpus() + "/expected/valid/" + fs::path(name).replace_extension("").string();
    if (!fs::exists(expectedDir + "/info.json"))
        GTEST_SKIP() << "no expected pictures for " << name;
    const Expected expected = ReadExpected(expectedDir);
    const std::string tag = "valid-" + std::to_string(std::hash<std::string>()(name));

    if (!e2e::ScreenShown(expected.width, expected.height)) {
        const e2e::Recording r = e2e::Record(tag, file);
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.publishes, 0) << "a screen of " << expected.width << " x " << expected.height << " is refused";
        return;
    }
    if (expected.pictures.empty()) {
        const e2e::Recording r = e2e::Record(tag, file);
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.publishes, 0);
        return;
    }

    // Non-animated: the last picture, when the viewer has gone idle.
    // Animated: the last sampled picture within the time budget, at its publish.
    // The sampled pictures before it are compared at their publishes too.
    int picture = expected.pictures.back();
    std::string options = "--until idle --timeout 20000";
    std::vector<std::pair<int, long>> samples;  // image, publishes up to its last
    {
        long publishes = 0, pauseMs = 0;
        for (const ImageInfo& image : expected.images) {
            publishes += image.publishes;
            pauseMs += image.pauseBefore * 10;
            if (expected.animated && pauseMs > kAnimationBudgetMs && !samples.empty())
                break;
            if (std::binary_search(expected.pictures.begin(), expected.pictures.end(), image.index))
                samples.emplace_back(image.index, publishes);
        }
        if (expected.animated) {
            ASSERT_FALSE(samples.empty());
            picture = samples.back().first;
            options = "--until publishes:" + std::to_string(samples.back().second) + " --timeout " +
                      std::to_string(pauseMs + 20000);
        }
    }
    const e2e::Recording r = e2e::Record(tag, file, options);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    e2e::Picture shown;
    ASSERT_TRUE(r.FinalPicture(shown)) << "nothing was published";
    char png[32];
    std::snprintf(png, sizeof png, "/after-%03d.png", picture);
    {
        SCOPED_TRACE(std::string("compared with ") + png);
        ExpectShows(shown, expectedDir + png, ColoursInPlay(expectedDir, expected.pictures, picture) < 256);
    }
    const std::vector<e2e::Blit> publishes = r.Publishes();
    for (const auto& [image, count] : samples) {
        if (image >= picture || count > long(publishes.size()))
            continue;
        std::snprintf(png, sizeof png, "/after-%03d.png", image);
        SCOPED_TRACE(std::string("at publish ") + std::to_string(count) + ", compared with " + png);
        e2e::Picture at;
        ASSERT_TRUE(r.PictureAt(publishes[size_t(count - 1)].seq, at));
        ExpectShows(at, expectedDir + png, ColoursInPlay(expectedDir, expected.pictures, image) < 256);
    }
    if (!HasFailure())
        fs::remove_all(r.dir);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ValidFile, testing::ValuesIn(Files("valid")), TestName);

class MalformedFile : public testing::TestWithParam<std::string> {};

TEST_P(MalformedFile, EndsWithStatus0AndNoSanitizerReport)
{
    if (Corpus().empty())
        GTEST_SKIP() << "../shared/gifs is not there";
    const std::string file = Corpus() + "/malformed/" + GetParam();
    const e2e::Recording r =
        e2e::Record("malformed-" + std::to_string(std::hash<std::string>()(GetParam())), file,
                    "--until idle --timeout 1500");
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(r.lineParsed) << r.output << r.errors;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    EXPECT_LT(r.closeMs, 1000);
    if (!HasFailure())
        fs::remove_all(r.dir);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, MalformedFile, testing::ValuesIn(Files("malformed")), TestName);

}  // namespace
