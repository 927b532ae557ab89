// Every valid file of the shared corpus through DecodeThread: the pictures
// published after each image match the expected ones (an independent
// decoder composing by the same rules), and so does the publish count.
// Where more colours are in play than the bitmap holds, the pels that the
// image itself draws are still exact, and the undrawn ones show the
// window's own colour (all one colour, once a palette of 256 others has
// taken every entry); only the older pels may be approximated.
#include <png.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "tests/e2e/fixtures.h"
#include "tests/gif/raster_support.h"

namespace {

namespace fs = std::filesystem;
using test::Bytes;

// One image of info.json: its rectangle and transparent index (-1: none).
struct ImageRecord {
    int left = 0, top = 0, width = 0, height = 0;
    int transparent = -1;
};

struct Expected {
    std::string file;
    LONG width = 0;
    LONG height = 0;
    bool animated = false;
    bool refused = false;
    std::vector<size_t> publishes;  // per image, the first pass then the second
    std::vector<ImageRecord> images;  // likewise
};

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text after "key": in info.json (a number, true/false, or a quoted
// string without its quotes), from position from on; "" when absent.
std::string Field(const std::string& text, const std::string& key, size_t& from)
{
    const std::string quoted = "\"" + key + "\":";
    const size_t at = text.find(quoted, from);
    if (at == std::string::npos) {
        from = std::string::npos;
        return "";
    }
    size_t p = at + quoted.size();
    while (p < text.size() && text[p] == ' ')
        p++;
    size_t end = p;
    if (p < text.size() && text[p] == '"') {
        end = text.find('"', p + 1);
        from = end;
        return text.substr(p + 1, end - p - 1);
    }
    while (end < text.size() && text[end] != ',' && text[end] != '\n' && text[end] != '}')
        end++;
    from = end;
    return text.substr(p, end - p);
}

std::string Field(const std::string& text, const std::string& key)
{
    size_t from = 0;
    return Field(text, key, from);
}

// The few fields of info.json that the test needs.
Expected ReadInfo(const fs::path& path)
{
    const std::string text = ReadText(path);
    Expected e;
    e.file = Field(text, "file");
    e.width = std::atoi(Field(text, "W").c_str());
    e.height = std::atoi(Field(text, "H").c_str());
    e.animated = Field(text, "animated") == "true";
    e.refused = Field(text, "refused") == "true";
    // Per image in stream order: the first pass, then the second. The
    // fields of an image follow its index in this order.
    for (size_t from = 0;;) {
        Field(text, "index", from);
        if (from == std::string::npos)
            break;
        ImageRecord image;
        for (auto [key, value] : {std::pair{"left", &image.left}, {"top", &image.top}, {"width", &image.width},
                                  {"height", &image.height}, {"transparent_index", &image.transparent}}) {
            const std::string n = Field(text, key, from);
            *value = n == "null" ? -1 : std::atoi(n.c_str());
        }
        const std::string n = Field(text, "publishes", from);
        if (from == std::string::npos)
            break;
        e.images.push_back(image);
        e.publishes.push_back(size_t(std::stoul(n)));
    }
    return e;
}

// NNN of "after-NNN.png", or -1.
long PictureNumber(const std::string& name)
{
    if (name.size() < 11 || name.compare(0, 6, "after-") != 0 || name.compare(name.size() - 4, 4, ".png") != 0)
        return -1;
    const std::string digits = name.substr(6, name.size() - 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(digits);
}

bool ReadPng(const fs::path& path, DesktopPicture& out, png_uint_32 format = PNG_FORMAT_RGB)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = format;
    out.width = LONG(image.width);
    out.height = LONG(image.height);
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// The blocks of a well-formed file up to its trailer (or a stray byte):
// where each graphic control extension and colour table starts, and each
// image (after its table).
struct BlockVisitor {
    std::function<void(size_t at)> graphicControl = [](size_t) {};
    std::function<void(size_t at, size_t entries)> table = [](size_t, size_t) {};
    std::function<void()> image = [] {};
};

void WalkBlocks(const Bytes& b, const BlockVisitor& visit)
{
    if (b.size() < 13)
        return;
    size_t p = 13;
    if ((b[10] & 0x80) != 0) {
        visit.table(p, size_t(2) << (b[10] & 7));
        p += size_t(3) << ((b[10] & 7) + 1);
    }
    auto skipSubBlocks = [&b](size_t& q) {
        while (q < b.size() && b[q] != 0)
            q += size_t(b[q]) + 1;
        q++;
    };
    while (p < b.size()) {
        if (b[p] == 0x21 && p + 1 < b.size()) {
            if (b[p + 1] == 0xF9)
                visit.graphicControl(p);
            p += 2;
            skipSubBlocks(p);
        } else if (b[p] == 0x2C && p + 9 < b.size()) {
            const std::uint8_t packed = b[p + 9];
            p += 10;
            if ((packed & 0x80) != 0) {
                visit.table(p, size_t(2) << (packed & 7));
                p += size_t(3) << ((packed & 7) + 1);
            }
            visit.image();
            p++;  // the LZW minimum code size
            skipSubBlocks(p);
        } else if (b[p] == 0) {
            p++;
        } else {
            break;
        }
    }
}

// A copy of the file in which every non-zero delay is 1: the same stream
// and the same replay, without the waits.
Bytes ShortenDelays(Bytes b)
{
    BlockVisitor visit;
    visit.graphicControl = [&b](size_t at) {
        if (at + 5 < b.size() && b[at + 2] >= 3 && (b[at + 4] | b[at + 5]) != 0) {
            b[at + 4] = 1;
            b[at + 5] = 0;
        }
    };
    WalkBlocks(b, visit);
    return b;
}

// Per image (first pass), the number of colours that the images up to it
// have put into the 8-bit bitmap at most: the words each palette loads
// (black beyond its table) with the window's own colour. Beyond 256 the
// bitmap cannot show them all and gives some the nearest colour it has.
std::vector<size_t> ColoursInPlay(const Bytes& b)
{
    std::set<ULONG> colours{DESKTOP_WINDOW_BACKGROUND, 0};
    std::vector<size_t> counts;
    BlockVisitor visit;
    visit.table = [&b, &colours](size_t at, size_t entries) {
        for (size_t i = 0; i < entries && at + 3 * i + 2 < b.size(); i++)
            colours.insert(ULONG(b[at + 3 * i]) << 16 | ULONG(b[at + 3 * i + 1]) << 8 | b[at + 3 * i + 2]);
    };
    visit.image = [&counts, &colours] { counts.push_back(colours.size()); };
    WalkBlocks(b, visit);
    return counts;
}

// The colour most of the pels that the mask marks show.
ULONG MostCommon(const DesktopPicture& picture, const DesktopPicture& mask)
{
    std::map<ULONG, size_t> counts;
    for (LONG v = 0; v < picture.height; v++)
        for (LONG u = 0; u < picture.width; u++)
            if (mask.rgb[size_t(v) * size_t(picture.width) + size_t(u)] == 255)
                counts[picture.At(u, v)]++;
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == counts.end() ? DESKTOP_WINDOW_BACKGROUND : most->first;
}

class CorpusTest : public test::SurfaceTest {};

TEST_F(CorpusTest, ValidFilesPublishTheExpectedPictures)
{
    const std::string shared = test::SharedDir();
    if (shared.empty() || !fs::exists(fs::path(shared) / "gifs" / "expected" / "valid"))
        GTEST_SKIP() << "../shared/gifs/expected is not here";
    const fs::path gifs = fs::path(shared) / "gifs";
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::recursive_directory_iterator(gifs / "expected" / "valid"))
        if (entry.is_regular_file() && entry.path().filename() == "info.json")
            dirs.push_back(entry.path().parent_path());
    std::sort(dirs.begin(), dirs.end());
    ASSERT_FALSE(dirs.empty());

    size_t checkedFiles = 0;
    size_t checkedPictures = 0;
    size_t beyondPictures = 0;
    for (const fs::path& dir : dirs) {
        const Expected e = ReadInfo(dir / "info.json");
        SCOPED_TRACE(e.file);
        // Screens the viewer refuses before building anything.
        if (e.refused || e.width <= 0 || e.height <= 0 || e.width > 8192 || e.height > 8192)
            continue;

        std::vector<size_t> last(e.publishes.size());
        std::partial_sum(e.publishes.begin(), e.publishes.end(), last.begin());
        const size_t total = last.empty() ? 0 : last.back();

        const Bytes original = test::ReadFile((gifs / e.file).string());
        const std::vector<size_t> colours = ColoursInPlay(original);
        const Bytes shortened = ShortenDelays(original);
        const std::string path = test::TempDir() + "/corpus-" + std::to_string(fileCount++) + ".gif";
        ASSERT_TRUE(test::WriteFile(path, shortened));
        // The pictures to compare: after-NNN.png, the last publish of image NNN.
        struct Picture {
            fs::path path;
            size_t publish;
            size_t colours;
            bool operator<(const Picture& o) const { return path < o.path; }
        };
        std::vector<Picture> pictures;
        std::set<size_t> wanted;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            const long number = PictureNumber(name);
            if (number < 0)
                continue;
            const size_t image = size_t(number);
            ASSERT_LT(image, last.size()) << name;
            const size_t inPlay = colours.empty() ? 0 : colours[std::min(image, colours.size() - 1)];
            pictures.push_back({entry.path(), last[image] - 1, inPlay});
            wanted.insert(last[image] - 1);
        }
        std::sort(pictures.begin(), pictures.end());

        // Beyond 256 colours in play, which pels each image draws itself
        // (giflib's indices, info.json's rectangle and transparent index).
        std::set<size_t> beyond;
        for (const Picture& p : pictures)
            if (p.colours > 256)
                beyond.insert(size_t(PictureNumber(p.path.filename().string())));
        std::vector<fixtures::ReferenceImage> reference;
        bool haveReference = false;
        if (!beyond.empty()) {
#ifdef BILDORA_HAVE_GIFLIB
            std::vector<fixtures::ReferenceImage> all;
            EXPECT_TRUE(fixtures::GiflibImages(original, {}, all)) << "giflib refuses a valid file";
            std::set<size_t> decode;
            for (const size_t n : beyond)
                decode.insert(all.empty() ? 0 : n % all.size());
            haveReference = !all.empty() && fixtures::GiflibImages(original, decode, reference);
            EXPECT_TRUE(haveReference) << "giflib cannot decode the images beyond 256 colours";
#else
            std::printf("%s: giflib is not here; of the pictures beyond 256 colours only the undrawn pels "
                        "are checked\n", e.file.c_str());
#endif
        }

        LoadFile(path);
        log.KeepOnly(wanted);
        if (e.animated)
            EXPECT_TRUE(RunDecoderFor(total, 60000));
        else
            EXPECT_TRUE(RunDecoder(60000));
        const auto publishes = log.All();
        if (e.animated)
            EXPECT_GE(publishes.size(), total);
        else
            EXPECT_EQ(publishes.size(), total);

        for (const auto& [picturePath, at, inPlay] : pictures) {
            const std::string name = picturePath.filename().string();
            if (at >= publishes.size()) {
                ADD_FAILURE() << name << ": no publish " << at;
                continue;
            }
            DesktopPicture want;
            ASSERT_TRUE(ReadPng(picturePath, want)) << name;
            DesktopPicture mask;
            fs::path maskPath = picturePath;
            maskPath.replace_extension(".mask.png");
            const bool masked = fs::exists(maskPath) && ReadPng(maskPath, mask, PNG_FORMAT_GRAY);
            const DesktopPicture& got = publishes[at].picture;
            ASSERT_EQ(got.width, want.width) << name;
            ASSERT_EQ(got.height, want.height) << name;
            std::vector<bool> drawn;
            const size_t number = size_t(PictureNumber(name));
            if (inPlay > 256 && haveReference) {
                ASSERT_LT(number, e.images.size()) << name;
                const fixtures::ReferenceImage& image = reference[number % reference.size()];
                const ImageRecord& record = e.images[number];
                ASSERT_TRUE(image.left == record.left && image.top == record.top && image.width == record.width &&
                            image.height == record.height)
                    << name << ": giflib and info.json disagree on the rectangle";
                drawn = fixtures::PelsDrawn(image, record.transparent, want.width, want.height);
            }
            const bool windowColourKept =
                inPlay <= 256 || (haveReference && fixtures::ColourKept(reference, number, DESKTOP_WINDOW_BACKGROUND));
            // Pels the image draws itself; pels no image has drawn, which
            // show the window's own colour (once a palette has taken every
            // entry without it: one colour, the nearest it left); the rest.
            size_t drawnCount = 0, drawnWrong = 0, undrawnCount = 0, undrawnWrong = 0, restWrong = 0;
            const ULONG undrawn = windowColourKept || !masked ? DESKTOP_WINDOW_BACKGROUND : MostCommon(got, mask);
            std::string firstDrawn, firstUndrawn, firstRest;
            auto describe = [](LONG u, LONG v, ULONG shown, ULONG expected) {
                std::ostringstream s;
                s << "at " << u << "," << v << ": got " << std::hex << shown << " want " << expected;
                return s.str();
            };
            for (LONG v = 0; v < want.height; v++) {
                for (LONG u = 0; u < want.width; u++) {
                    const size_t i = size_t(v) * size_t(want.width) + size_t(u);
                    const ULONG shown = got.At(u, v);
                    const bool own = !drawn.empty() && drawn[i];
                    if (masked && mask.rgb[i] == 255) {
                        undrawnCount++;
                        if (shown != undrawn && undrawnWrong++ == 0)
                            firstUndrawn = describe(u, v, shown, undrawn);
                        if (own && drawnWrong++ == 0)
                            firstDrawn = "at " + std::to_string(u) + "," + std::to_string(v) +
                                         ": drawn by the image, yet masked as undrawn";
                        continue;
                    }
                    drawnCount += own ? 1 : 0;
                    if (shown == want.At(u, v))
                        continue;
                    if (own ? drawnWrong++ == 0 : restWrong++ == 0)
                        (own ? firstDrawn : firstRest) = describe(u, v, shown, want.At(u, v));
                }
            }
            EXPECT_EQ(undrawnWrong, 0u) << name << ": " << undrawnCount << " undrawn pels; " << firstUndrawn;
            if (inPlay <= 256) {
                EXPECT_EQ(restWrong, 0u) << name << ": " << firstRest;
                checkedPictures++;
                continue;
            }
            // More colours than pel values: older pels may show the nearest
            // colour the bitmap has, as on the 8-bit display; the image's
            // own colours are given entries of their own by the load.
            EXPECT_EQ(drawnWrong, 0u) << name << ": " << drawnCount << " pels drawn by the image; " << firstDrawn;
            char undrawnText[96] = "";
            if (undrawnCount > 0)
                std::snprintf(undrawnText, sizeof undrawnText, " (%zu showing %06lx%s)", undrawnCount - undrawnWrong,
                              static_cast<unsigned long>(undrawn),
                              windowColourKept ? "" : ", the window's colour having lost its entry");
            std::printf("%s %s: %zu colours in play; drawn by the image %zu (%zu exact), undrawn %zu%s, "
                        "others %zu (%zu approximated)\n",
                        e.file.c_str(), name.c_str(), inPlay, drawnCount, drawnCount - drawnWrong, undrawnCount,
                        undrawnText, size_t(want.width) * size_t(want.height) - drawnCount - undrawnCount,
                        restWrong);
            beyondPictures++;
        }
        checkedFiles++;
        CloseSurface();
        CloseImage();
        ResetDecoderState();
        log.Watch(NULLHANDLE, false);
    }
    EXPECT_GT(checkedFiles, 50u);
    RecordProperty("pictures", int(checkedPictures));
    RecordProperty("beyond_256_colours", int(beyondPictures));
    std::printf("%zu files, %zu pictures exact, %zu beyond 256 colours\n", checkedFiles, checkedPictures,
                beyondPictures);
}

}  // namespace
