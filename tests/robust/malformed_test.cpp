// The damaged files of ../shared/gifs/malformed/ through bildora-record:
// each ends with no sanitizer report, with status 0 once closed, or with
// status 1 and one line where its header is refused, and wherever the
// decoding rules give a picture it is the one shown, after each image of
// the first pass (a sample of long files). The reference walks the blocks by the viewer's rules (zero
// bytes, images without a descriptor, the data after an image's last pel
// skipped to its terminator, disposal before the next image) and decodes
// each image's LZW data with a decoder of its own, written from the rules
// rather than from the viewer's. Where the rules leave a pel to the viewer
// (an index above 255, what follows a first code that is no root) any
// colour passes there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/recording.h"

namespace {

namespace fs = std::filesystem;
using test::Bytes;

std::string Corpus() { return test::SharedDir().empty() ? "" : test::SharedDir() + "/gifs"; }

// ---------------------------------------------------------------- LZW by the rules

// The indices of one image's data, from its minimum code size and the bytes
// of its complete sub-blocks (a sub-block cut short by the end of the file
// is no data). Where the rules leave the outcome open (a first code that is
// no root, a chain that fills the pixel stack) it says so and stops.
class RuleLzw {
public:
    static constexpr int kEnded = -1;  // terminator, end code or the end of the file
    static constexpr int kOpen = -3;   // what the image shows from here is not given

    RuleLzw(int minCodeSize, const std::vector<Bytes>& blocks) : min_(minCodeSize)
    {
        for (const Bytes& block : blocks)
            data_.insert(data_.end(), block.begin(), block.end());
        // Above 11 the codes would outgrow the 4096-entry table: the data
        // are dropped and nothing is drawn.
        if (min_ < 0 || min_ > 11) {
            done_ = true;
            return;
        }
        clear_ = 1 << min_;
        end_ = clear_ + 1;
        SetUp();
    }

    int Next()
    {
        if (done_)
            return kEnded;
        if (start_) {
            start_ = false;
            return First();
        }
        if (!stack_.empty())
            return Pop();
        int k = Code();
        if (k < 0)
            return Stop(kEnded);
        if (k == clear_) {
            SetUp();
            return First();
        }
        if (k == end_)
            return Stop(kEnded);
        const int read = k;
        // A code above the next entry is read as the next entry is: the
        // previous string followed by its first pel. It stays the old code,
        // so the entry made next has a prefix not yet assigned, which reads
        // as prefix 0 and suffix 0 until it is, and such chains may loop
        // until the stack is full. The viewer used to end the image at the
        // first such code; the first of each image is named in the trace,
        // with the pels delivered before it.
        if (k > next_ && aboveTable_.empty())
            aboveTable_ = "code " + std::to_string(k) + " above the next entry " + std::to_string(next_) +
                          " after " + std::to_string(delivered_) + " pels";
        if (k > next_ && aboveTableAt_ < 0)
            aboveTableAt_ = delivered_;
        if (k >= next_) {
            stack_.push_back(first_);
            k = old_;
        }
        while (k >= clear_) {
            stack_.push_back(suffix_[size_t(k)]);
            k = prefix_[size_t(k)];
            if (stack_.size() > kStackEntries)
                return Stop(kOpen);
        }
        first_ = suffix_[size_t(k)];
        stack_.push_back(first_);
        if (next_ < 4096) {
            prefix_[size_t(next_)] = old_;
            suffix_[size_t(next_)] = first_;
            next_++;
            if (next_ >= limit_ && limit_ < 4096) {
                limit_ *= 2;
                size_++;
            }
        }
        old_ = read;
        return Pop();
    }

    // The first code above the next entry, where the viewer used to end the image; "" for none.
    const std::string& AboveTable() const { return aboveTable_; }
    long AboveTableAt() const { return aboveTableAt_; }

private:
    static constexpr size_t kStackEntries = 8192;

    int Pop()
    {
        const int pel = stack_.back();
        stack_.pop_back();
        delivered_++;
        return pel;
    }
    int Stop(int result)
    {
        done_ = true;
        return result;
    }
    // The next code of size_ bits, least significant bit first; -1 when the
    // data hold fewer bits (a code cut off by the end is no code).
    int Code()
    {
        if (bit_ + size_t(size_) > 8 * data_.size())
            return -1;
        int code = 0;
        for (int j = 0; j < size_; j++, bit_++)
            if (data_[bit_ / 8] & (1 << (bit_ % 8)))
                code |= 1 << j;
        return code;
    }
    void SetUp()
    {
        prefix_.assign(4096, 0);
        suffix_.assign(4096, 0);
        for (int code = 0; code < clear_; code++)
            suffix_[size_t(code)] = code;
        size_ = min_ + 1;
        limit_ = 2 * clear_;
        next_ = clear_ + 2;
        stack_.clear();
    }
    // The first code after the start or a clear code (clear codes skipped):
    // a root is its own pel; anything else is left open by the rules.
    int First()
    {
        int k;
        do
            k = Code();
        while (k == clear_);
        if (k < 0)
            return Stop(kEnded);
        if (k >= clear_)
            return Stop(kOpen);
        old_ = k;
        first_ = k;
        delivered_++;
        return k;
    }

    int min_;
    Bytes data_;
    size_t bit_ = 0;
    long delivered_ = 0;
    bool done_ = false;
    bool start_ = true;
    int clear_ = 0, end_ = 0, size_ = 0, limit_ = 0, next_ = 0, old_ = 0, first_ = 0;
    std::vector<int> prefix_, suffix_, stack_;
    std::string aboveTable_;
    long aboveTableAt_ = -1;
};

// ---------------------------------------------------------------- the viewer's rules, independently

// The screen as the rules give it, pel by pel.
struct Shown {
    std::vector<std::uint32_t> rgb;
    std::vector<bool> drawn;       // some image wrote the pel (else: the window's initial content)
    std::vector<bool> determined;  // its colour follows from the file alone
};

// The screen right after an image's final publish.
struct Snapshot {
    long image = 0;    // in stream order, from 0
    long publish = 0;  // that publish, counted from 1 in the first pass
    long pauseMs = 0;  // the pauses taken before the image was drawn
    Shown shown;
};

struct Reference {
    long width = 0, height = 0;
    bool refused = false;     // the viewer shows nothing of the file
    std::string why;          // of a refusal
    std::vector<Snapshot> snapshots;  // a sample of the first pass's images, its last included
    long images = 0;          // images of the first pass
    long publishes = 0;       // publishes of the first pass: one per image, and the progressive ones
    bool publishesKnown = true;
    bool animated = false;
    long pauseMs = 0;         // the pauses of the first pass
    std::string notes;        // where the data take a turn some decoders do not follow
    std::vector<size_t> delayAt;  // where the delay of each graphic control read lies in the file

    size_t Pels() const { return size_t(width) * size_t(height); }
};

class Walker {
public:
    explicit Walker(const Bytes& bytes) : b_(bytes) {}

    Reference Run()
    {
        Reference r;
        if (b_.size() < 13 || std::memcmp(b_.data(), "GIF", 3) != 0 ||
            (std::memcmp(b_.data() + 3, "87a", 3) != 0 && std::memcmp(b_.data() + 3, "89a", 3) != 0)) {
            r.refused = true;
            r.why = "no GIF header and screen";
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
                if (at_ + 3 > b_.size()) {
                    r.refused = true;
                    r.why = "the global colour table is cut short";
                    return r;
                }
                global_[size_t(i)] = (std::uint32_t(b_[at_]) << 16) | (b_[at_ + 1] << 8) | b_[at_ + 2];
                at_ += 3;
            }
        }
        // (One of 29793 x 18759 would cost gigabytes here, too.)
        if (!e2e::ScreenShown(r.width, r.height)) {
            r.refused = true;
            r.why = "a screen the viewer refuses";
            return r;
        }
        const size_t pels = r.Pels();
        now_.rgb.assign(pels, 0);
        now_.drawn.assign(pels, false);
        now_.determined.assign(pels, true);
        frame_ = {0, 0, r.width, r.height, 0};
        Blocks(r);
        if (r.images > 0 && (r.snapshots.empty() || r.snapshots.back().image != r.images - 1))
            r.snapshots.push_back(Snapshot{r.images - 1, r.publishes, lastPauseMs_, now_});
        return r;
    }

private:
    struct Frame {
        long left, top, width, height, interlaced;
    };
    // What an image leaves for the next to undo: its rectangle clipped to the screen.
    struct Disposal {
        int method = 0;  // 2 or 3; 0 for nothing
        long left = 0, top = 0, right = 0, bottom = 0;
        Shown saved;     // method 3: the rectangle before the image, row by row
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
        int disposal = 0;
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
                    if (n >= 3 && at_ + 2 < b_.size())
                        r.delayAt.push_back(at_ + 1);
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
                    disposal = (fields[0] >> 2) & 7;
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
            lastPauseMs_ = r.pauseMs;
            long progressive = 0;
            const bool ended = !Image(r, *palette, paletteCount, paletteDetermined, transparent, disposal, progressive);
            r.publishes += progressive + 1;
            // A sample: every image of a small screen up to the 8th, then every 16th.
            if (r.Pels() <= (1u << 20) && (r.images < 8 || r.images % 16 == 0))
                r.snapshots.push_back(Snapshot{r.images, r.publishes, lastPauseMs_, now_});
            r.images++;
            if (ended)
                return;
            transparent = -1;
            disposal = 0;
        }
    }

    // What the image drawn last left to undo, just before the next is drawn.
    void Dispose(const Reference& r)
    {
        const Disposal d = std::move(pending_);
        pending_ = Disposal{};
        size_t from = 0;
        for (long v = d.top; v < d.bottom; v++)
            for (long u = d.left; u < d.right; u++, from++) {
                const size_t at = size_t(v) * size_t(r.width) + size_t(u);
                if (d.method == 3) {
                    now_.rgb[at] = d.saved.rgb[from];
                    now_.drawn[at] = d.saved.drawn[from];
                    now_.determined[at] = d.saved.determined[from];
                } else {
                    // Back to the pass's fill, or without one to the window's own content.
                    now_.rgb[at] = fill_;
                    now_.drawn[at] = background_ > 0;
                    now_.determined[at] = background_ == 0 || fillDetermined_;
                }
            }
    }

    void NoteDisposal(const Reference& r, int method)
    {
        pending_ = Disposal{};
        if (method != 2 && method != 3)
            return;
        Disposal d;
        d.method = method;
        d.left = std::min(frame_.left, r.width);
        d.right = std::min(frame_.left + frame_.width, r.width);
        d.top = std::min(frame_.top, r.height);
        d.bottom = std::min(frame_.top + frame_.height, r.height);
        if (d.right <= d.left || d.bottom <= d.top)
            return;
        if (method == 3)
            for (long v = d.top; v < d.bottom; v++)
                for (long u = d.left; u < d.right; u++) {
                    const size_t at = size_t(v) * size_t(r.width) + size_t(u);
                    d.saved.rgb.push_back(now_.rgb[at]);
                    d.saved.drawn.push_back(now_.drawn[at]);
                    d.saved.determined.push_back(now_.determined[at]);
                }
        pending_ = std::move(d);
    }

    // One image: false when the file ended within it. progressive: the
    // publishes of an interlaced image while it is drawn.
    bool Image(Reference& r, const std::vector<std::uint32_t>& palette, long count, bool beyondDetermined,
               long transparent, int disposal, long& progressive)
    {
        Dispose(r);
        const int codeSize = Byte();
        if (codeSize < 0)
            return false;
        std::vector<Bytes> blocks;
        const bool complete = SkipSubBlocks(&blocks);
        auto colour = [&](long index, std::uint32_t& out) {
            if (index < count || beyondDetermined) {
                out = palette[size_t(index)];
                return true;
            }
            return false;
        };
        // The fill comes before the first image only (replays are not followed).
        if (background_ > 0 && r.images == 0) {
            fillDetermined_ = colour(background_, fill_);
            std::fill(now_.rgb.begin(), now_.rgb.end(), fill_);
            std::fill(now_.drawn.begin(), now_.drawn.end(), true);
            std::fill(now_.determined.begin(), now_.determined.end(), fillDetermined_);
        }
        NoteDisposal(r, disposal);
        const long w = frame_.width, h = frame_.height;
        // An image of height 0 may or may not write its top-left pel.
        if (h == 0 && w > 0 && frame_.left < r.width && frame_.top < r.height) {
            const size_t at = size_t(frame_.top) * size_t(r.width) + size_t(frame_.left);
            now_.drawn[at] = true;
            now_.determined[at] = false;
        }
        if (w <= 0 || h <= 0)
            return complete;
        RuleLzw lzw(codeSize, blocks);
        Draw(r, lzw, colour, transparent, progressive);
        // Past the image's last pel the code is never read.
        if (!lzw.AboveTable().empty() && lzw.AboveTableAt() < w * h)
            r.notes += "image " + std::to_string(r.images) + ": " + lzw.AboveTable() + " of " +
                       std::to_string(w * h) + "; ";
        return complete;
    }

    // The walk of the image's rows, pel by pel, until the data end.
    template <typename Colour>
    void Draw(Reference& r, RuleLzw& lzw, const Colour& colour, long transparent, long& progressive)
    {
        const long w = frame_.width, h = frame_.height;
        const std::vector<int> rows = frame_.interlaced ? test::InterlacedRows(int(h)) : std::vector<int>();
        for (long row = 0; row < h; row++) {
            const long y = frame_.interlaced ? rows[size_t(row)] : row;
            for (long x = 0; x < w; x++) {
                const int index = lzw.Next();
                if (index == RuleLzw::kOpen) {
                    LeaveOpen(r, rows, row, x);
                    return;
                }
                if (index < 0)
                    return;
                if (index == transparent)
                    continue;
                const long u = frame_.left + x, v = frame_.top + y;
                const bool onScreen = u < r.width && v < r.height;
                // The second pel of rows 0 to 8 of an interlaced image is published.
                const bool publishes = frame_.interlaced && x == 1 && y < 9;
                if (!onScreen) {
                    // Whether a dropped pel is published is the viewer's to choose.
                    if (publishes)
                        r.publishesKnown = false;
                    continue;
                }
                const size_t at = size_t(v) * size_t(r.width) + size_t(u);
                now_.drawn[at] = true;
                if (index > 255) {
                    // What an index beyond the colour map shows is the viewer's to choose.
                    now_.determined[at] = false;
                    if (publishes)
                        r.publishesKnown = false;
                    continue;
                }
                now_.determined[at] = colour(index, now_.rgb[at]);
                if (publishes)
                    progressive++;
            }
        }
    }

    // From row (in walk order) and column x on, the image's pels may show anything.
    void LeaveOpen(Reference& r, const std::vector<int>& rows, long row, long x)
    {
        if (frame_.interlaced)
            r.publishesKnown = false;
        for (; row < frame_.height; row++, x = 0) {
            const long v = frame_.top + (frame_.interlaced ? rows[size_t(row)] : row);
            if (v >= r.height)
                continue;
            for (long u = frame_.left + x; u < std::min(frame_.left + frame_.width, r.width); u++) {
                const size_t at = size_t(v) * size_t(r.width) + size_t(u);
                now_.drawn[at] = true;
                now_.determined[at] = false;
            }
        }
    }

    const Bytes& b_;
    size_t at_ = 0;
    int background_ = 0;
    std::vector<std::uint32_t> global_, local_;
    long globalCount_ = 0;
    bool localPresent_ = false;
    int localCount_ = 0;
    Frame frame_{};
    Shown now_;
    std::uint32_t fill_ = 0;
    bool fillDetermined_ = true;
    Disposal pending_;
    long lastPauseMs_ = 0;
};

// ---------------------------------------------------------------- comparing

// Records file and compares every snapshot of the reference that the
// recording reached with the picture the viewer published at that point.
// Returns the recording; compared counts the snapshots compared.
e2e::Recording RecordAndCompare(const std::string& tag, const std::string& file, const Reference& ref,
                                long& compared)
{
    compared = 0;
    // An animated file replays without end: the first pass is followed to its
    // last publish when its pauses are short, else for a while.
    constexpr long kFollowMs = 8000;
    const bool animated = ref.animated && !ref.refused;
    const bool wholePass = !animated || (ref.publishesKnown && ref.pauseMs <= kFollowMs);
    // The timeouts only cap a run that went wrong: a slow machine reaches
    // the stop long before them.
    std::string options = "--until idle --timeout 60000";
    if (animated && wholePass)
        options = "--until publishes:" + std::to_string(ref.publishes) + " --timeout " +
                  std::to_string(ref.pauseMs + 60000);
    else if (animated)
        options = "--until ms:" + std::to_string(kFollowMs) + " --timeout " + std::to_string(kFollowMs + 60000);
    const e2e::Recording r = e2e::Record(tag, file, options);
    EXPECT_TRUE(r.lineParsed) << r.output << r.errors;
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    if (ref.refused) {
        EXPECT_TRUE(e2e::Refused(r, file)) << "the viewer refuses this file: " << ref.why;
        return r;
    }
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.exitStatus, 0);
    if (!r.lineParsed)
        return r;
    // The files on which the old rule (a code above the table ends the
    // image) and this one part.
    if (!ref.notes.empty())
        testing::Test::RecordProperty("above_table", ref.notes);
    if (!ref.publishesKnown)
        return r;
    SCOPED_TRACE("by the rules: " + (ref.notes.empty() ? std::string("no code above the table within the image")
                                                         : ref.notes + "the image used to end there"));
    const std::vector<e2e::Blit> publishes = r.Publishes();
    if (wholePass) {
        EXPECT_EQ(long(publishes.size()), ref.publishes) << "publishes of the first pass";
    } else {
        // Those after pauses well inside the time followed must have come.
        for (const Snapshot& s : ref.snapshots) {
            if (s.pauseMs <= kFollowMs / 2) {
                EXPECT_LE(s.publish, long(publishes.size())) << "image " << s.image << " was not published";
            }
        }
    }
    bool haveInitial = false;
    std::uint32_t initial = 0;
    for (const Snapshot& s : ref.snapshots) {
        if (s.publish > long(publishes.size()))
            break;
        SCOPED_TRACE("after image " + std::to_string(s.image) + ", publish " + std::to_string(s.publish));
        // A reference that could not size its screen reports, never indexes.
        const size_t pels = ref.Pels();
        if (s.shown.rgb.size() != pels || s.shown.drawn.size() != pels || s.shown.determined.size() != pels) {
            ADD_FAILURE() << "the reference holds " << s.shown.rgb.size() << " pels for a screen of " << ref.width
                          << " x " << ref.height;
            return r;
        }
        e2e::Picture shown;
        if (!r.PictureAt(publishes[size_t(s.publish - 1)].seq, shown)) {
            ADD_FAILURE() << "no picture at blit " << publishes[size_t(s.publish - 1)].seq;
            return r;
        }
        if (shown.width != ref.width || shown.height != ref.height ||
            shown.rgb.size() != 3 * size_t(shown.width) * size_t(shown.height)) {
            ADD_FAILURE() << "shown " << shown.width << " x " << shown.height << ", screen " << ref.width << " x "
                          << ref.height;
            return r;
        }
        compared++;
        long differing = 0, initialOff = 0;
        long firstX = -1, firstY = -1;
        std::uint32_t firstShown = 0, firstExpected = 0;
        for (long y = 0; y < ref.height; y++)
            for (long x = 0; x < ref.width; x++) {
                const size_t at = size_t(y) * size_t(ref.width) + size_t(x);
                const std::uint32_t pel = shown.At(int(x), int(y));
                if (!s.shown.drawn[at]) {
                    if (!haveInitial) {
                        initial = pel;
                        haveInitial = true;
                    } else if (pel != initial) {
                        initialOff++;
                    }
                } else if (s.shown.determined[at] && pel != s.shown.rgb[at] && differing++ == 0) {
                    firstX = x;
                    firstY = y;
                    firstShown = pel;
                    firstExpected = s.shown.rgb[at];
                }
            }
        EXPECT_EQ(differing, 0) << "first at " << firstX << "," << firstY << std::hex << ": shown " << firstShown
                                << ", expected " << firstExpected;
        EXPECT_EQ(initialOff, 0) << "pels that show the window's initial content show more than one colour";
        if (differing != 0 || initialOff != 0)
            break;  // one picture's report is enough
    }
    return r;
}

// ---------------------------------------------------------------- the corpus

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

class Malformed : public testing::TestWithParam<std::string> {};

TEST_P(Malformed, ShowsThePictureTheRulesGive)
{
    if (Corpus().empty())
        GTEST_SKIP() << "../shared/gifs is not there";
    const std::string name = GetParam();
    const std::string file = Corpus() + "/" + name;
    const Bytes bytes = test::ReadFile(file);
    Reference ref = Walker(bytes).Run();
    // Pauses change no picture: a file whose first image comes after a
    // pause too long to follow is shown from a copy with pauses of 10 ms.
    std::string shown = file;
    Bytes quick = bytes;
    if (!ref.snapshots.empty() && ref.snapshots.front().pauseMs > 4000) {
        for (const size_t at : ref.delayAt)
            if ((quick[at] | quick[at + 1]) != 0) {
                quick[at] = 1;
                quick[at + 1] = 0;
            }
        shown = test::TempDir() + "/quick-" + fs::path(file).filename().string();
        ASSERT_TRUE(test::WriteFile(shown, quick));
        ref = Walker(quick).Run();
    }
    long compared = 0;
    const e2e::Recording r =
        RecordAndCompare("malformed-" + std::to_string(std::hash<std::string>()(name)), shown, ref, compared);
    RecordProperty("pictures_compared", int(compared));
    // Pels of the last picture that the rules leave to the viewer.
    if (!ref.snapshots.empty()) {
        const Shown& last = ref.snapshots.back().shown;
        long open = 0;
        for (size_t at = 0; at < last.drawn.size() && at < last.determined.size(); at++)
            open += last.drawn[at] && !last.determined[at] ? 1 : 0;
        RecordProperty("pels_left_to_the_viewer", int(open));
    }
    if (HasFailure())
        return;
    fs::remove_all(r.dir);
    if (!ref.refused && !ref.publishesKnown)
        GTEST_SKIP() << "not compared: the publishes of an interlaced image are the viewer's to choose";
    if (!ref.refused && ref.images > 0 && compared == 0)
        GTEST_SKIP() << "not compared: the first image comes after a pause of " << ref.snapshots.front().pauseMs
                     << " ms, beyond the time followed";
}

INSTANTIATE_TEST_SUITE_P(Corpus, Malformed, testing::ValuesIn(MalformedFiles()), TestName);

// ---------------------------------------------------------------- disposal, by hand

// A 4 x 2 screen over the four-colour table (R G B Y), images drawn with
// graphic controls of delay 0: the file plays once and stays.
test::GifWriter Screen4x2(int background = 0)
{
    test::GifWriter gif;
    gif.Header(4, 2, std::uint8_t(0x80 | test::TableSizeCode(4)), std::uint8_t(background));
    gif.ColourTable(test::FOUR_COLOURS);
    return gif;
}

std::uint8_t Method(int method) { return std::uint8_t(method << 2); }

// An image of one colour index.
test::GifWriter& Flat(test::GifWriter& gif, int left, int top, int width, int height, std::uint8_t index)
{
    return gif.Image(left, top, width, height, std::vector<std::uint8_t>(size_t(width * height), index), 2);
}

// Image data that give two pels of index 2 and end: enough for an image of
// any size, since the rest of its rectangle is never reached.
test::GifWriter& TwoBluePels(test::GifWriter& gif)
{
    return gif.ImageData(2, test::SubBlocks(test::LzwEncode({2, 2}, 2)));
}

struct Rect {
    int left, top, width, height;
};

// Red, then green with the given disposal, then blue: the blue image is
// drawn after the green one's disposal.
test::GifWriter ThreeImages(int background, Rect red, int method, Rect green, Rect blue)
{
    auto gif = Screen4x2(background);
    Flat(gif, red.left, red.top, red.width, red.height, 0);
    Flat(gif.GraphicControl(0, -1, Method(method)), green.left, green.top, green.width, green.height, 1);
    Flat(gif, blue.left, blue.top, blue.width, blue.height, 2).Trailer();
    return gif;
}

struct DisposalCase {
    const char* name;
    Bytes file;
    // The screen, top row first: R G B Y the table's colours, '.' the
    // window's initial content (one colour, whatever it is).
    std::vector<std::string> rows;
    long publishes;
};

std::vector<DisposalCase> DisposalCases()
{
    std::vector<DisposalCase> cases;
    auto add = [&](const char* name, const test::GifWriter& gif, std::vector<std::string> rows, long publishes) {
        cases.push_back({name, gif.bytes(), std::move(rows), publishes});
    };
    const Rect all{0, 0, 4, 2};
    add("background 0: back to the window's own content", ThreeImages(0, all, 2, {1, 0, 2, 1}, {0, 1, 1, 1}),
        {"R..R", "BRRR"}, 3);
    add("background 3: back to the fill", ThreeImages(3, {0, 0, 2, 2}, 2, {2, 0, 2, 1}, {0, 0, 1, 1}),
        {"BRYY", "RRYY"}, 3);
    add("a rectangle partly outside the screen, background", ThreeImages(0, all, 2, {2, 1, 4, 4}, {0, 0, 1, 1}),
        {"BRRR", "RR.."}, 3);
    add("a rectangle partly outside the screen, previous", ThreeImages(0, all, 3, {3, 0, 3, 3}, {0, 0, 1, 1}),
        {"BRRR", "RRRR"}, 3);
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(3)), 1, 0, 2, 2, 1);
        Flat(gif.GraphicControl(0, -1, Method(3)), 0, 0, 1, 1, 2);
        Flat(gif, 3, 1, 1, 1, 3).Trailer();
        add("restore previous, twice", gif, {"RRRR", "RRRY"}, 4);
    }
    {
        auto gif = Screen4x2(3);
        Flat(gif.GraphicControl(0, -1, Method(3)), 0, 0, 2, 1, 0);
        Flat(gif, 3, 1, 1, 1, 2).Trailer();
        add("restore previous of the first image: the fill", gif, {"YYYY", "YYYB"}, 2);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(2)).GraphicControl(0, -1, Method(1)), 0, 0, 2, 1, 1);
        Flat(gif, 3, 1, 1, 1, 2).Trailer();
        add("two graphic controls: the last holds (1)", gif, {"GGRR", "RRRB"}, 3);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(1)).GraphicControl(0, -1, Method(2)), 0, 0, 2, 1, 1);
        Flat(gif, 3, 1, 1, 1, 2).Trailer();
        add("two graphic controls: the last holds (2)", gif, {"..RR", "RRRB"}, 3);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(4)), 0, 0, 1, 1, 1);
        Flat(gif.GraphicControl(0, -1, Method(5)), 1, 0, 1, 1, 2);
        Flat(gif.GraphicControl(0, -1, Method(6)), 2, 0, 1, 1, 1);
        Flat(gif.GraphicControl(0, -1, Method(7)), 3, 0, 1, 1, 2);
        Flat(gif, 0, 1, 1, 1, 3).Trailer();
        add("methods 4 to 7 leave the picture", gif, {"GBGB", "YRRR"}, 6);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(2)), 4, 0, 2, 2, 1);
        TwoBluePels(gif.GraphicControl(0, -1, Method(3)).Descriptor(65535, 65535, 65535, 65535));
        Flat(gif, 0, 0, 1, 1, 2).Trailer();
        add("rectangles wholly outside the screen", gif, {"BRRR", "RRRR"}, 4);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        TwoBluePels(gif.GraphicControl(0, -1, Method(2)).Descriptor(1, 0, 0, 2));
        TwoBluePels(gif.GraphicControl(0, -1, Method(3)).Descriptor(1, 0, 2, 0));
        Flat(gif, 0, 0, 2, 1, 3).Trailer();
        add("zero-size images", gif, {"YYRR", "RRRR"}, 4);
    }
    {
        // The zero byte after the extension begins an image at the last
        // descriptor's rectangle, which its own disposal clears.
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(3)), 1, 0, 2, 1, 1);
        TwoBluePels(gif.GraphicControl(0, -1, Method(2)).Raw({0x00}));
        Flat(gif, 0, 1, 1, 1, 3).Trailer();
        add("an image without a descriptor", gif, {"R..R", "YRRR"}, 4);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(2)), 1, 0, 2, 2, 1);
        gif.Descriptor(0, 0, 1, 1);
        add("cut before the next image's code size", gif, {"R..R", "R..R"}, 3);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(3)), 1, 0, 2, 2, 1);
        gif.Descriptor(0, 0, 1, 1).Raw({2, 10, 0x44, 0x01});
        add("cut inside the next image's data", gif, {"RRRR", "RRRR"}, 3);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(2)), 1, 0, 2, 2, 1);
        gif.Descriptor(0, 0, 1, 1, 0x81).Raw({0xFF, 0, 0});
        add("cut inside the next image's colour table", gif, {"RGGR", "RGGR"}, 2);
    }
    {
        auto gif = Screen4x2();
        Flat(gif, 0, 0, 4, 2, 0);
        Flat(gif.GraphicControl(0, -1, Method(2)), 1, 0, 2, 2, 1);
        gif.Raw({0x2C, 0, 0, 0});
        add("cut inside the next image's descriptor", gif, {"RGGR", "RGGR"}, 2);
    }
    return cases;
}

// Records a hand-built file, compares it with the reference as the corpus
// files are, and its final picture with the one written down.
void CheckHandBuilt(const DisposalCase& c, const std::string& tag)
{
    SCOPED_TRACE(c.name);
    const std::map<char, std::uint32_t> colours = {
        {'R', test::RED}, {'G', test::GREEN}, {'B', test::BLUE}, {'Y', test::YELLOW}};
    const std::string path = test::TempDir() + "/" + tag + ".gif";
    ASSERT_TRUE(test::WriteFile(path, c.file));
    const Reference ref = Walker(c.file).Run();
    EXPECT_EQ(ref.publishes, c.publishes) << "the reference";
    long compared = 0;
    const e2e::Recording r = RecordAndCompare(tag, path, ref, compared);
    EXPECT_EQ(r.publishes, c.publishes);
    e2e::Picture p;
    ASSERT_TRUE(r.FinalPicture(p));
    ASSERT_EQ(size_t(p.height), c.rows.size());
    bool haveInitial = false;
    std::uint32_t initial = 0;
    for (int y = 0; y < p.height; y++) {
        ASSERT_EQ(size_t(p.width), c.rows[size_t(y)].size());
        for (int x = 0; x < p.width; x++) {
            const char want = c.rows[size_t(y)][size_t(x)];
            if (want != '.') {
                EXPECT_EQ(p.At(x, y), colours.at(want)) << std::hex << x << "," << y;
                continue;
            }
            // The initial content is none of the table's colours here.
            for (const auto& colour : colours) {
                EXPECT_NE(p.At(x, y), colour.second) << x << "," << y << " shows " << colour.first;
            }
            if (haveInitial) {
                EXPECT_EQ(p.At(x, y), initial) << x << "," << y;
            }
            initial = p.At(x, y);
            haveInitial = true;
        }
    }
}

TEST(MalformedDisposal, EachCaseShowsThePictureTheRulesGive)
{
    int n = 0;
    for (const DisposalCase& c : DisposalCases())
        CheckHandBuilt(c, "disposal-" + std::to_string(n++));
}

// A code above the next table entry reads as the next entry would: the
// previous string followed by its first pel. It stays the old code, so the
// entry made after it walks into an entry not yet assigned, which may be
// the entry itself: a loop that fills the stack ends the image there, and
// the rest of the image keeps what was there.
TEST(MalformedLzw, ACodeAboveTheTableReadsAsTheNextEntry)
{
    auto image = [](int width, const std::vector<test::Code>& codes) {
        test::GifWriter gif;
        gif.Header(width, 1, std::uint8_t(0x80 | test::TableSizeCode(4))).ColourTable(test::FOUR_COLOURS);
        gif.Descriptor(0, 0, width, 1).ImageData(2, test::SubBlocks(test::PackCodes(codes))).Trailer();
        return gif;
    };
    const std::vector<DisposalCase> cases = {
        // Clear, 1 (G), then 7 where entry 6 is next: 1 1 (G G), and entry
        // 6 = "1 1"; the end code leaves the fourth pel undrawn.
        {"7 at next entry 6", image(4, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}).bytes(), {"GGG."}, 1},
        // 6 itself: 1 1, the previous string and its first pel.
        {"6 at next entry 6", image(3, {{4, 3}, {1, 3}, {6, 3}, {5, 3}}).bytes(), {"GGG"}, 1},
        // 2 (B); 7: 2 2, entry 6 = "2 2", old code 7; 6: 2 2, entry 7 =
        // (7, 2). Entry 8 is next, so the end code is 4 bits wide.
        {"7 then 6", image(6, {{4, 3}, {2, 3}, {7, 3}, {6, 3}, {5, 4}}).bytes(), {"BBBBB."}, 1},
        // 1 (G); 7: 1 1; 2 (B) makes entry 7 = (7, 2), its own prefix; 7
        // then loops until the stack is full, and the image ends before it.
        {"a loop", image(6, {{4, 3}, {1, 3}, {7, 3}, {2, 3}, {7, 4}, {5, 4}}).bytes(), {"GGGB.."}, 1},
    };
    int n = 0;
    for (const DisposalCase& c : cases)
        CheckHandBuilt(c, "above-table-" + std::to_string(n++));
}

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
