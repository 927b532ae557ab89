// The real files of ../shared/gifs through bildora-record: every valid file
// ends showing the picture that expected/ holds for it, every malformed one
// ends, shown or refused, with no sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/recording.h"
#include "tests/support/deadlines.h"

namespace {

namespace fs = std::filesystem;

// Animations are followed for about this long of their own pauses.
constexpr long kAnimationBudgetMs = 1500;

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
    long left, top, width, height;
    long transparent;  // -1 for none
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
    // Each image object carries index, then its rectangle, its transparent
    // index, pause_before and publishes, in this order.
    std::size_t at = 0;
    for (;;) {
        const long index = NumberAfter(json, "index", at, pos);
        if (index < 0)
            break;
        ImageInfo image{int(index), 0, 0, 0, 0, 0, 0, -1};
        for (auto [key, value] : {std::pair{"left", &image.left}, {"top", &image.top}, {"width", &image.width},
                                  {"height", &image.height}, {"transparent_index", &image.transparent},
                                  {"pause_before", &image.pauseBefore}, {"publishes", &image.publishes}})
            *value = NumberAfter(json, key, pos, pos);
        if (pos == std::string::npos || image.pauseBefore < 0 || image.publishes < 0)
            break;
        e.images.push_back(image);
        at = pos;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // after-NNN.png, with three digits or more (long animations go past 999).
        if (name.size() < 13 || name.compare(0, 6, "after-") != 0 || name.compare(name.size() - 4, 4, ".png") != 0)
            continue;
        const std::string digits = name.substr(6, name.size() - 10);
        if (digits.find_first_not_of("0123456789") == std::string::npos)
            e.pictures.push_back(std::stoi(digits));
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

// What a shown picture is held to. An 8-bit bitmap holds 256 colours, one
// of them taken by the window's own first picture: with fewer colours in
// play every pel is exact. With more, older pels may show the nearest
// colour the bitmap has, yet the pels the image draws itself are exact
// (the load gives its palette's colours entries of their own), and the
// undrawn ones show the window's own colour, unless a palette of 256 other
// colours has taken every entry: then they still all show one colour.
struct Rule {
    bool exact = true;
    std::vector<bool> drawn;  // per pel, when not exact: drawn by the image itself
    std::uint32_t window = 0;
    bool windowKept = true;
};

// Compares the shown picture with an expected one; the pels the mask marks
// as undrawn are held to the window's colour instead.
void ExpectShows(const e2e::Picture& shown, const std::string& pngPath, const Rule& rule)
{
    e2e::Picture expected, mask;
    ASSERT_TRUE(e2e::ReadPng(pngPath, expected)) << pngPath;
    ASSERT_EQ(shown.width, expected.width);
    ASSERT_EQ(shown.height, expected.height);
    const std::string maskPath = pngPath.substr(0, pngPath.size() - 4) + ".mask.png";
    const bool masked = fs::exists(maskPath) && e2e::ReadPng(maskPath, mask);
    struct Count {
        long pels = 0, wrong = 0;
        int x = -1, y = -1;
        std::uint32_t shown = 0, wanted = 0;
        void Take(int u, int v, std::uint32_t a, std::uint32_t b)
        {
            pels++;
            if (a != b && wrong++ == 0)
                x = u, y = v, shown = a, wanted = b;
        }
        std::string First() const
        {
            std::ostringstream s;
            s << wrong << " of " << pels << " differ; first at " << x << "," << y << ": shown " << std::hex << shown
              << ", expected " << wanted;
            return s.str();
        }
    } drawn, undrawn, rest;
    // Once the window's colour has lost its entry: the colour most undrawn
    // pels show.
    std::uint32_t undrawnColour = rule.window;
    if (masked && !rule.windowKept) {
        std::map<std::uint32_t, long> counts;
        for (int y = 0; y < shown.height; y++)
            for (int x = 0; x < shown.width; x++)
                if ((mask.At(x, y) & 0xFF) == 255)
                    counts[shown.At(x, y)]++;
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most != counts.end())
            undrawnColour = most->first;
    }
    long drawnYetMasked = 0;
    for (int y = 0; y < shown.height; y++)
        for (int x = 0; x < shown.width; x++) {
            const std::size_t i = std::size_t(y) * std::size_t(shown.width) + std::size_t(x);
            const bool own = !rule.drawn.empty() && rule.drawn[i];
            if (masked && (mask.At(x, y) & 0xFF) == 255) {
                undrawn.Take(x, y, shown.At(x, y), undrawnColour);
                drawnYetMasked += own ? 1 : 0;
                continue;
            }
            (own ? drawn : rest).Take(x, y, shown.At(x, y), expected.At(x, y));
        }
    EXPECT_EQ(undrawn.wrong, 0) << "undrawn pels: " << undrawn.First();
    EXPECT_EQ(drawnYetMasked, 0) << "pels drawn by the image, yet masked as undrawn";
    if (rule.exact) {
        EXPECT_EQ(rest.wrong, 0) << rest.First();
        return;
    }
    EXPECT_EQ(drawn.wrong, 0) << "pels drawn by the image: " << drawn.First();
    std::cout << fs::path(pngPath).filename().string() << ", more than 255 colours: drawn by the image "
              << drawn.pels << " (" << drawn.pels - drawn.wrong << " exact), undrawn " << undrawn.pels;
    if (undrawn.pels > 0)
        std::cout << " (" << undrawn.pels - undrawn.wrong << " showing " << std::hex << undrawnColour << std::dec
                  << (rule.windowKept ? "" : ", the window's colour having lost its entry") << ")";
    std::cout << ", others " << rest.pels << " (" << rest.wrong << " approximated)\n";
    testing::Test::RecordProperty("approximated", std::to_string(rest.wrong));
}

// The one colour the recorded window showed before the first publish.
bool InitialColour(const e2e::Recording& r, std::uint32_t& colour)
{
    e2e::Picture first;
    if (r.blits.empty() || r.blits.front().decode || !r.PictureAt(r.blits.front().seq, first) || first.rgb.empty())
        return false;
    colour = first.At(0, 0);
    for (int y = 0; y < first.height; y++)
        for (int x = 0; x < first.width; x++)
            if (first.At(x, y) != colour)
                return false;
    return true;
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
        EXPECT_TRUE(e2e::Refused(r, file)) << "a screen of " << expected.width << " x " << expected.height
                                           << " is refused";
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
    std::string options = "--until idle --timeout 60000";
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
                      std::to_string(pauseMs + 60000);
        }
    }
    const e2e::Recording r = e2e::Record(tag, file, options);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    e2e::Picture shown;
    ASSERT_TRUE(r.FinalPicture(shown)) << "nothing was published";
    std::uint32_t window = 0;
    ASSERT_TRUE(InitialColour(r, window)) << "the window showed no one colour before the first publish";

    // The pictures to compare, the last one first: at their publishes, and
    // the last also as the recording ends.
    const std::vector<e2e::Blit> publishes = r.Publishes();
    std::vector<std::pair<int, long>> compared{{picture, 0}};
    for (const auto& [image, count] : samples)
        if (image < picture && count <= long(publishes.size()))
            compared.emplace_back(image, count);
    std::vector<Rule> rules(compared.size());
    std::set<std::size_t> beyond;
    for (std::size_t k = 0; k < compared.size(); k++) {
        rules[k].window = window;
        rules[k].exact = ColoursInPlay(expectedDir, expected.pictures, compared[k].first) < 256;
        if (!rules[k].exact)
            beyond.insert(std::size_t(compared[k].first));
    }
    // Whether the window's colour can still have an entry, from the
    // palettes; beyond 256 colours, which pels each image draws itself, from
    // giflib's indices and info.json's rectangle and transparent index.
#ifdef BILDORA_HAVE_GIFLIB
    const test::Bytes bytes = test::ReadFile(file);
    std::vector<fixtures::ReferenceImage> reference;
    ASSERT_TRUE(fixtures::GiflibImages(bytes, {}, reference) && !reference.empty()) << "giflib refuses the file";
    if (!beyond.empty()) {
        std::set<std::size_t> decode;
        for (const std::size_t n : beyond)
            decode.insert(n % reference.size());
        ASSERT_TRUE(fixtures::GiflibImages(bytes, decode, reference)) << "giflib cannot decode the file";
    }
    for (std::size_t k = 0; k < compared.size(); k++) {
        const std::size_t n = std::size_t(compared[k].first);
        rules[k].windowKept = fixtures::ColourKept(reference, n, window);
        if (rules[k].exact)
            continue;
        const auto info = std::find_if(expected.images.begin(), expected.images.end(),
                                       [n](const ImageInfo& i) { return std::size_t(i.index) == n; });
        ASSERT_NE(info, expected.images.end()) << "image " << n << " is not in info.json";
        const fixtures::ReferenceImage& image = reference[n % reference.size()];
        ASSERT_TRUE(image.left == info->left && image.top == info->top && image.width == info->width &&
                    image.height == info->height)
            << "giflib and info.json disagree on the rectangle of image " << n;
        rules[k].drawn = fixtures::PelsDrawn(image, int(info->transparent), expected.width, expected.height);
    }
#else
    std::cout << "giflib is not here: the undrawn pels are checked to be one colour, and of the pictures beyond 256 "
                 "colours only those\n";
    for (Rule& rule : rules)
        rule.windowKept = false;
#endif

    char png[32];
    for (std::size_t k = 0; k < compared.size(); k++) {
        const auto [image, count] = compared[k];
        std::snprintf(png, sizeof png, "/after-%03d.png", image);
        if (count == 0) {
            SCOPED_TRACE(std::string("compared with ") + png);
            ExpectShows(shown, expectedDir + png, rules[k]);
            continue;
        }
        SCOPED_TRACE(std::string("at publish ") + std::to_string(count) + ", compared with " + png);
        e2e::Picture at;
        ASSERT_TRUE(r.PictureAt(publishes[size_t(count - 1)].seq, at));
        ExpectShows(at, expectedDir + png, rules[k]);
    }
    if (!HasFailure())
        fs::remove_all(r.dir);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ValidFile, testing::ValuesIn(Files("valid")), TestName);

class MalformedFile : public testing::TestWithParam<std::string> {};

// A file refused at its header ends with status 1 and one line saying why;
// one accepted ends, once closed, with status 0 and nothing said.
TEST_P(MalformedFile, EndsShownOrRefusedAndNoSanitizerReport)
{
    if (Corpus().empty())
        GTEST_SKIP() << "../shared/gifs is not there";
    const std::string file = Corpus() + "/malformed/" + GetParam();
    const e2e::Recording r =
        e2e::Record("malformed-" + std::to_string(std::hash<std::string>()(GetParam())), file,
                    "--until idle --timeout 1500");
    ASSERT_TRUE(r.lineParsed) << r.output << r.errors;
    if (r.exitStatus == 0) {
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors.find("bildora:"), std::string::npos) << r.errors;
    } else {
        EXPECT_TRUE(e2e::Refused(r, file));
    }
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    EXPECT_LT(r.closeMs, test::kEndDeadlineMs);
    if (!HasFailure())
        fs::remove_all(r.dir);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, MalformedFile, testing::ValuesIn(Files("malformed")), TestName);

}  // namespace
