// The damaged files of ../shared/gifs/malformed/ through bildora-record:
// each ends with status 0 and no sanitizer report, and where the picture up
// to the fault can be told independently it is the one shown. The reference
// walks the blocks by the viewer's rules (zero bytes, images without a
// descriptor, the data after an image's last pel skipped to its terminator)
// and has giflib decode each image's LZW data on its own, pel by pel, until
// the data end or fail.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/recording.h"

namespace {

namespace fs = std::filesystem;
using test::Bytes;

std::string Corpus() { return test::SharedDir().empty() ? "" : test::SharedDir() + "/gifs"; }

// The notes column of MANIFEST.tsv, by path under gifs/.
std::map<std::string, std::string> ManifestNotes()
{
    std::map<std::string, std::string> notes;
    std::ifstream in(Corpus() + "/MANIFEST.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t'))
            fields.push_back(field);
        if (fields.size() >= 2)
            notes[fields[0]] = fields.back();
    }
    return notes;
}

// ---------------------------------------------------------------- giflib, one image at a time

struct MemoryReader {
    const Bytes* bytes;
    size_t at;
};

int ReadMemory(GifFileType* gif, GifByteType* out, int n)
{
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const size_t count = std::min(size_t(n), reader->bytes->size() - reader->at);
    std::memcpy(out, reader->bytes->data() + reader->at, count);
    reader->at += count;
    return int(count);
}

// The indices that giflib decodes from one image's data (code size byte and
// sub-blocks), in stream order, up to count or the first failure.
std::vector<int> GiflibIndices(const Bytes& data, long count)
{
    static const std::uint8_t kHead[23] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0,
                                           0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0};
    Bytes file(sizeof kHead + data.size());
    std::memcpy(file.data(), kHead, sizeof kHead);
    if (!data.empty())
        std::memcpy(file.data() + sizeof kHead, data.data(), data.size());
    // One row as wide as the whole image, so giflib counts pels as we do.
    const long width = std::min<long>(count, 65535);
    const long height = width == 0 ? 0 : (count + width - 1) / width;
    file[18] = std::uint8_t(width & 0xFF);
    file[19] = std::uint8_t(width >> 8);
    file[20] = std::uint8_t(height & 0xFF);
    file[21] = std::uint8_t(height >> 8);
    std::vector<int> out;
    MemoryReader reader{&file, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadMemory, &error);
    if (gif == nullptr)
        return out;
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_OK && type == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) == GIF_OK) {
        for (long i = 0; i < count; i++) {
            GifPixelType pel;
            if (DGifGetLine(gif, &pel, 1) != GIF_OK)
                break;
            out.push_back(pel);
        }
    }
    DGifCloseFile(gif, &error);
    return out;
}

// ---------------------------------------------------------------- the viewer's rules, independently

struct Reference {
    long width = 0, height = 0;
    std::vector<std::uint32_t> rgb;
    std::vector<bool> drawn;       // some image wrote the pel
    std::vector<bool> determined;  // its colour follows from the file alone
    bool comparable = true;        // false: something no reference can tell
    std::string why;
    long images = 0;          // publishes of the first pass, one per image
    bool animated = false;
    bool interlaced = false;  // some image is: progressive publishes come too
    long pauseMs = 0;         // the pauses of the first pass
};

class Walker {
public:
    explicit Walker(const Bytes& bytes) : b_(bytes) {}

    Reference Run()
    {
        Reference r;
        if (b_.size() < 13) {
            r.comparable = false;
            return r;
        }
        r.width = b_[6] | (b_[7] << 8);
        r.height = b_[8] | (b_[9] << 8);
        const int packed = b_[10];
        background_ = b_[11];
        at_ = 13;
        global_.assign(256, 0);
        if (packed & 0x80) {
            globalCount_ = 2 << (packed & 7);
            for (int i = 0; i < globalCount_; i++) {
                if (at_ + 3 > b_.size())
                    return r;
                global_[size_t(i)] = (std::uint32_t(b_[at_]) << 16) | (b_[at_ + 1] << 8) | b_[at_ + 2];
                at_ += 3;
            }
        }
        // A screen the viewer refuses has no picture to model (and one of
        // 29793 x 18759 would cost gigabytes here).
        if (!e2e::ScreenShown(r.width, r.height)) {
            r.comparable = false;
            r.why = "a screen the viewer refuses";
            return r;
        }
        const size_t pels = size_t(r.width) * size_t(r.height);
        r.rgb.assign(pels, 0);
        r.drawn.assign(pels, false);
        r.determined.assign(pels, true);
        frame_ = {0, 0, r.width, r.height, 0};
        Blocks(r);
        return r;
    }

private:
    struct Frame {
        long left, top, width, height, interlaced;
    };

    int Byte()
    {
        if (at_ >= b_.size())
            return -1;
        return b_[at_++];
    }
    // The sub-blocks from here to the terminator; false when the file ends.
    bool SkipSubBlocks(std::vector<Bytes>* blocks = nullptr)
    {
        for (;;) {
            const int n = Byte();
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            if (at_ + size_t(n) > b_.size()) {
                at_ = b_.size();
                return false;
            }
            if (blocks != nullptr)
                blocks->emplace_back(b_.begin() + long(at_), b_.begin() + long(at_ + size_t(n)));
            at_ += size_t(n);
        }
    }

    void Blocks(Reference& r)
    {
        long transparent = -1;
        for (;;) {
            int block = Byte();
            while (block == 0)
                block = Byte();
            if (block < 0)
                return;
            while (block == 0x21) {
                const int label = Byte();
                if (label < 0)
                    return;
                if (label == 0xF9) {
                    const int n = Byte();
                    if (n < 0)
                        return;
                    std::uint8_t fields[4] = {0, 0, 0, 0};
                    for (int i = 0; i < n; i++) {
                        const int v = Byte();
                        if (v < 0)
                            return;
                        if (i < 4)
                            fields[i] = std::uint8_t(v);
                    }
                    const long delay = fields[1] | (fields[2] << 8);
                    if (delay != 0)
                        r.animated = true;
                    r.pauseMs += delay * 10;
                    transparent = (fields[0] & 1) ? fields[3] : -1;
                    if (n > 0 && !SkipSubBlocks())
                        return;
                } else if (!SkipSubBlocks()) {
                    return;
                }
                block = Byte();
                if (block < 0)
                    return;
            }
            if (block == 0x3B)
                return;  // replays of animated files are not followed
            if (block == 0x2C) {
                if (at_ + 9 > b_.size())
                    return;
                const std::uint8_t* d = &b_[at_];
                frame_ = {d[0] | (d[1] << 8), d[2] | (d[3] << 8), d[4] | (d[5] << 8), d[6] | (d[7] << 8),
                          (d[8] & 0x40) ? 1 : 0};
                localPresent_ = (d[8] & 0x80) != 0;
                localCount_ = 1 << ((d[8] & 7) + 1);
                at_ += 9;
            }
            if (frame_.interlaced)
                r.interlaced = true;
            const std::vector<std::uint32_t>* palette = &global_;
            long paletteCount = globalCount_;
            // Words a local table does not fill are the viewer's to choose.
            bool paletteDetermined = true;
            if (localPresent_) {
                local_.assign(256, 0);
                for (int i = 0; i < localCount_; i++) {
                    if (at_ + 3 > b_.size())
                        return;
                    local_[size_t(i)] = (std::uint32_t(b_[at_]) << 16) | (b_[at_ + 1] << 8) | b_[at_ + 2];
                    at_ += 3;
                }
                palette = &local_;
                paletteCount = localCount_;
                paletteDetermined = false;
            }
            const bool ended = !Image(r, *palette, paletteCount, paletteDetermined, transparent);
            r.images++;
            if (ended || !r.comparable)
                return;
            transparent = -1;
        }
    }

    // One image: false when the file ended within it.
    bool Image(Reference& r, const std::vector<std::uint32_t>& palette, long count, bool beyondDetermined,
               long transparent)
    {
        const int codeSize = Byte();
        if (codeSize < 0)
            return false;
        if (codeSize < 2 || codeSize > 8) {
            r.comparable = false;
            r.why = "code size " + std::to_string(codeSize) + ": giflib refuses or differs";
            return true;
        }
        const size_t start = at_ - 1;
        const bool complete = SkipSubBlocks();
        const Bytes data(b_.begin() + long(start), b_.begin() + long(at_));
        auto colour = [&](long index, std::uint32_t& out) {
            if (index < count || beyondDetermined) {
                out = palette[size_t(index)];
                return true;
            }
            return false;
        };
        // The fill comes before the first image only (replays are not followed).
        if (background_ > 0 && r.images == 0) {
            std::uint32_t fill = 0;
            const bool known = colour(background_, fill);
            std::fill(r.rgb.begin(), r.rgb.end(), fill);
            std::fill(r.drawn.begin(), r.drawn.end(), true);
            std::fill(r.determined.begin(), r.determined.end(), known);
        }
        const long w = frame_.width, h = frame_.height;
        if (w <= 0 || h <= 0)
            return complete;
        const std::vector<int> indices = GiflibIndices(data, w * h);
        const std::vector<int> rows = frame_.interlaced ? test::InterlacedRows(int(h)) : std::vector<int>();
        for (size_t i = 0; i < indices.size(); i++) {
            const long x = long(i) % w;
            const long row = long(i) / w;
            const long y = frame_.interlaced ? rows[size_t(row)] : row;
            const long u = frame_.left + x, v = frame_.top + y;
            if (indices[i] == transparent || u >= r.width || v >= r.height)
                continue;
            const size_t at = size_t(v) * size_t(r.width) + size_t(u);
            r.drawn[at] = true;
            r.determined[at] = colour(indices[i], r.rgb[at]);
        }
        return complete;
    }

    const Bytes& b_;
    size_t at_ = 0;
    int background_ = 0;
    std::vector<std::uint32_t> global_, local_;
    long globalCount_ = 0;
    bool localPresent_ = false;
    int localCount_ = 0;
    Frame frame_{};
};

// ---------------------------------------------------------------- the test

std::vector<std::string> MalformedFiles()
{
    std::vector<std::string> names;
    if (Corpus().empty())
        return {"(no corpus)"};
    for (const std::string& path : test::GifFilesUnder(Corpus() + "/malformed"))
        names.push_back(fs::relative(path, Corpus()).string());
    return names;
}

std::string TestName(const testing::TestParamInfo<std::string>& info)
{
    std::string name = fs::path(info.param).stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name.substr(0, 40) + "_" + std::to_string(info.index);
}

// LZW faults on which decoders part ways: giflib goes on with codes the
// viewer refuses, so no independent picture exists.
const char* const kUndecidable[] = {"bad-lzw", "first-code-not-root", "codesize<2", "codesize>8", "codesize>11"};

// Files whose notes miss such a fault: the image that a stray byte begins
// has a code above the table at its pel 246.
const char* const kUndecidableFiles[] = {"malformed/libnsgif/id_000256,src_000002+000246,op_splice,rep_2.gif"};

class Malformed : public testing::TestWithParam<std::string> {};

TEST_P(Malformed, ShowsThePictureUpToTheFault)
{
    if (Corpus().empty())
        GTEST_SKIP() << "../shared/gifs is not there";
    const std::string name = GetParam();
    const std::string file = Corpus() + "/" + name;
    static const std::map<std::string, std::string> notes = ManifestNotes();
    const auto note = notes.find(name);
    const Bytes bytes = test::ReadFile(file);
    Reference ref = Walker(bytes).Run();
    if (note != notes.end())
        for (const char* tag : kUndecidable)
            if (note->second.find(tag) != std::string::npos) {
                ref.comparable = false;
                ref.why = tag;
            }
    for (const char* undecidable : kUndecidableFiles)
        if (name == undecidable) {
            ref.comparable = false;
            ref.why = "a code above the table, on which giflib goes on";
        }
    // An animated file replays without end: its picture is compared at the
    // last publish of the first pass, when the pauses up to it are short.
    const bool firstPass = ref.comparable && ref.animated && !ref.interlaced && ref.images > 0 && ref.pauseMs <= 3000;
    const std::string options = firstPass ? "--until publishes:" + std::to_string(ref.images) + " --timeout " +
                                                std::to_string(ref.pauseMs + 5000)
                                          : "--until idle --timeout 3000";
    const e2e::Recording r =
        e2e::Record("malformed-" + std::to_string(std::hash<std::string>()(name)), file, options);
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(r.lineParsed) << r.output << r.errors;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;

    const bool headerOk = bytes.size() >= 13 && std::memcmp(bytes.data(), "GIF", 3) == 0 &&
                          (std::memcmp(bytes.data() + 3, "87a", 3) == 0 || std::memcmp(bytes.data() + 3, "89a", 3) == 0);
    const bool shown = headerOk && e2e::ScreenShown(ref.width, ref.height);
    if (!shown) {
        EXPECT_EQ(r.publishes, 0) << "the viewer refuses this file";
        return;
    }
    if (!ref.comparable)
        GTEST_SKIP() << "not compared: " << ref.why;
    if (ref.animated && !firstPass)
        GTEST_SKIP() << "animated with interlaced images or long pauses: not followed";
    if (r.publishes == 0) {
        EXPECT_EQ(std::count(ref.drawn.begin(), ref.drawn.end(), true), 0) << "nothing was published";
        return;
    }
    e2e::Picture shownPicture;
    if (!r.FinalPicture(shownPicture)) {
        // No blit at all: the window shows what it showed at first.
        EXPECT_EQ(std::count(ref.drawn.begin(), ref.drawn.end(), true), 0) << "the picture never changed";
        return;
    }
    ASSERT_EQ(shownPicture.width, ref.width);
    ASSERT_EQ(shownPicture.height, ref.height);
    long differing = 0, undrawnOff = 0;
    long firstX = -1, firstY = -1;
    bool haveUndrawn = false;
    std::uint32_t undrawn = 0;
    for (long y = 0; y < ref.height; y++)
        for (long x = 0; x < ref.width; x++) {
            const size_t at = size_t(y) * size_t(ref.width) + size_t(x);
            const std::uint32_t pel = shownPicture.At(int(x), int(y));
            if (!ref.drawn[at]) {
                if (!haveUndrawn) {
                    undrawn = pel;
                    haveUndrawn = true;
                } else if (pel != undrawn) {
                    undrawnOff++;
                }
            } else if (ref.determined[at] && pel != ref.rgb[at] && differing++ == 0) {
                firstX = x;
                firstY = y;
            }
        }
    EXPECT_EQ(differing, 0) << "first at " << firstX << "," << firstY << std::hex << ": shown "
                            << shownPicture.At(int(firstX), int(firstY)) << ", expected "
                            << ref.rgb[size_t(firstY) * size_t(ref.width) + size_t(firstX)];
    EXPECT_EQ(undrawnOff, 0) << "pels no image drew show more than one colour";
    if (!HasFailure())
        fs::remove_all(r.dir);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Malformed, testing::ValuesIn(MalformedFiles()), TestName);

// Files with LZW faults, decoded by hand from their bytes.
struct HandChecked {
    const char* file;
    std::vector<std::uint32_t> pels;  // the screen, top row first; empty: never drawn
};

TEST(MalformedByHand, LzwFaultsShowThePelsBeforeThem)
{
    if (Corpus().empty())
        GTEST_SKIP() << "../shared/gifs is not there";
    const std::vector<HandChecked> cases = {
        // Code size 2; the first code, 7, is no root: nothing is drawn.
        {"pygif/invalid-code.gif", {}},
        {"libgd/bad_lzw_code.gif", {}},
        // Clear, 0, then 6 (the string 0 0, KwKwK) and 0 fill the 2 x 2 image
        // with entry 0, blue; the corrupt codes after its last pel are never read.
        {"wuffs/pixel-data-too-much-bad-lzw.gif", {0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF}},
        // Code size 12: the data are dropped.
        {"pygif/overflow-codes.gif", {}},
    };
    for (const HandChecked& c : cases) {
        SCOPED_TRACE(c.file);
        const e2e::Recording r = e2e::Record("by-hand", Corpus() + "/malformed/" + c.file, "--until idle");
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
        EXPECT_EQ(r.publishes, 1);
        e2e::Picture p;
        if (c.pels.empty()) {
            for (const e2e::Blit& blit : r.blits)
                EXPECT_FALSE(blit.changed) << "a pel changed at blit " << blit.seq;
            continue;
        }
        ASSERT_TRUE(r.FinalPicture(p));
        ASSERT_EQ(size_t(p.width) * size_t(p.height), c.pels.size());
        for (int i = 0; i < int(c.pels.size()); i++)
            EXPECT_EQ(p.At(i % p.width, i / p.width), c.pels[size_t(i)]) << i;
    }
}

}  // namespace
