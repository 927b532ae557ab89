// What a person may open, end to end through bildora-record: the largest
// screen shown, screens refused, files that are no GIF at all (empty, a
// directory, unreadable), an awkward name, and a FIFO read as a stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pm.h"
#include "tests/e2e/recording.h"
#include "tests/support/deadlines.h"

namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::GifWriter;

using test::BLUE, test::GREEN, test::RED, test::YELLOW;
const std::vector<std::uint32_t>& GLOBAL = test::FOUR_COLOURS;

// A 4 x 4 screen: green with a red top-left pel, blue bottom-right.
GifWriter SmallPicture()
{
    std::vector<std::uint8_t> indices(16, 1);
    indices[0] = 0;
    indices[15] = 2;
    GifWriter w;
    w.Header(4, 4, 0x81).ColourTable(GLOBAL).Image(0, 0, 4, 4, indices, 2).Trailer();
    return w;
}

void ExpectSmallPicture(const e2e::Recording& r)
{
    ASSERT_EQ(r.Publishes().size(), 1u) << r.output << r.errors;
    e2e::Picture p;
    ASSERT_TRUE(r.FinalPicture(p));
    ASSERT_EQ(p.width, 4);
    ASSERT_EQ(p.height, 4);
    EXPECT_EQ(p.At(0, 0), RED);
    EXPECT_EQ(p.At(1, 0), GREEN);
    EXPECT_EQ(p.At(3, 3), BLUE);
}

// The program refused the file: it ended by itself, status 1 and one line
// saying why, nothing shown, the host frame never fitted.
void ExpectRefused(const e2e::Recording& r, const std::string& file)
{
    EXPECT_TRUE(e2e::Refused(r, file));
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    ASSERT_EQ(r.windows.count("host"), 1u);
    EXPECT_EQ(r.windows.at("host").cx, 10);
    EXPECT_EQ(r.windows.at("host").cy, 10);
}

// Reads only a PNG's size.
bool PngSize(const std::string& path, int& width, int& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return false;
    width = int(image.width);
    height = int(image.height);
    png_image_free(&image);
    return true;
}

// 8192 x 8192 with one pel drawn in each far corner.
GifWriter LargestScreen()
{
    GifWriter w;
    w.Header(8192, 8192, 0x81).ColourTable(GLOBAL);
    w.Image(0, 0, 1, 1, {0}, 2).Image(8191, 8191, 1, 1, {2}, 2).Trailer();
    return w;
}

TEST(Screens, TheLargestScreenIsShown)
{
    const e2e::Recording r = e2e::Record("largest", LargestScreen().WriteTemp("largest.gif"), "--timeout 120000");
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
    ASSERT_EQ(r.Publishes().size(), 2u) << r.output << r.errors;
    ASSERT_EQ(r.windows.count("viewer"), 1u);
    EXPECT_EQ(r.windows.at("viewer").cx, 8192);
    EXPECT_EQ(r.windows.at("viewer").cy, 8192);
    fs::remove_all(r.dir);
}

// Every row of an 8192 x 8192 client is kept and recorded, up to its top
// right-hand pel.
TEST(Screens, TheLargestScreenIsRecordedWhole)
{
    const e2e::Recording r = e2e::Record("largest-whole", LargestScreen().WriteTemp("largest.gif"), "--timeout 120000");
    ASSERT_EQ(r.Publishes().size(), 2u) << r.output << r.errors;
    int width = 0, height = 0;
    ASSERT_FALSE(r.Publishes().back().png.empty());
    ASSERT_TRUE(PngSize(r.dir + "/" + r.Publishes().back().png, width, height));
    EXPECT_EQ(width, 8192);
    EXPECT_EQ(height, 8192);
    e2e::Picture p;
    ASSERT_TRUE(r.FinalPicture(p));
    EXPECT_EQ(p.At(0, 0), RED);
    EXPECT_EQ(p.At(8191, 8191), BLUE);
    fs::remove_all(r.dir);
}

TEST(Screens, EmptyAndOversizedScreensAreRefused)
{
    const std::vector<std::pair<int, int>> sizes = {{0, 16},     {16, 0},      {0, 0},        {32768, 16},
                                                    {16, 32768}, {8193, 8192}, {65535, 65535}};
    for (const auto& [width, height] : sizes) {
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(name);
        GifWriter w;
        w.Header(width, height, 0x81).ColourTable(GLOBAL).Image(0, 0, 1, 1, {0}, 2).Trailer();
        const auto start = std::chrono::steady_clock::now();
        const std::string file = w.WriteTemp("screen-" + name + ".gif");
        ExpectRefused(e2e::Record("screen-" + name, file), file);
        // Sizing the windows to the refused screen takes no pels, so even
        // the largest ends at once; how soon is only printed.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s refused in %.3f s\n", name.c_str(), seconds);
    }
}

TEST(Files, ThoseThatAreNoGifEndAtOnceWithStatus1)
{
    const std::string dir = test::TempDir() + "/not-gifs";
    fs::create_directories(dir + "/a-directory.gif");
    ASSERT_TRUE(test::WriteFile(dir + "/empty.gif", {}));
    for (const std::string name : {"empty.gif", "a-directory.gif", "missing.gif"}) {
        SCOPED_TRACE(name);
        ExpectRefused(e2e::Record("nogif-" + name, dir + "/" + name), dir + "/" + name);
    }
}

TEST(Files, AFileWithoutReadPermissionIsRefused)
{
    const std::string path = SmallPicture().WriteTemp("unreadable.gif");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    if (geteuid() != 0) {
        ExpectRefused(e2e::Record("unreadable", path), path);
        return;
    }
    // Permissions do not stop root: run the recorder as nobody, who can
    // reach the file and an output folder but not read the file.
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "running as root without setpriv: read permission cannot be withheld";
    const std::string out = test::TempDir() + "/as-nobody";
    fs::create_directories(out);
    chmod(test::TempDir().c_str(), 0755);
    chmod(out.c_str(), 0777);
    const std::string probe = "setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " +
                              e2e::ShellQuote(e2e::RecorderPath()) + " 2>/dev/null";
    if (std::system(probe.c_str()) != 0)
        GTEST_SKIP() << "nobody cannot run " << e2e::RecorderPath();
    const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                                e2e::ShellQuote(e2e::RecorderPath()) + " --out " + e2e::ShellQuote(out + "/rec") + " " +
                                e2e::ShellQuote(path) + " >" + e2e::ShellQuote(out + "/stdout") + " 2>" +
                                e2e::ShellQuote(out + "/stderr");
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1) << e2e::ReadText(out + "/stderr");
    EXPECT_EQ(e2e::ReadText(out + "/stderr"), "bildora: " + path + ": Permission denied\n");
    EXPECT_EQ(e2e::ReadText(out + "/stdout").rfind("0 publishes, ", 0), 0u) << e2e::ReadText(out + "/stdout");
    EXPECT_FALSE(e2e::HasSanitizerReport(e2e::ReadText(out + "/stderr")));
    const auto windows = e2e::ReadTsv(out + "/rec/windows.tsv");
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(windows[1][3], "10") << "the host frame was fitted";
}

TEST(Files, ANameWithSpacesAndNonAsciiCharactersIsShown)
{
    const std::string path = SmallPicture().WriteTemp("Bild mit Ümlaut – ÿ 画像 .gif");
    ExpectSmallPicture(e2e::Record("awkward-name", path));
}

// A FIFO whose writer sends bytes in pieces, with pauses, then closes.
class Fifo {
public:
    explicit Fifo(const std::string& name) : path_(test::TempDir() + "/" + name)
    {
        fs::remove(path_);
        ok_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

    // Writes pieces of bytes (cut at the given offsets), pausing between.
    void Feed(Bytes bytes, std::vector<size_t> cuts, std::chrono::milliseconds pause)
    {
        writer_ = std::thread([this, bytes = std::move(bytes), cuts = std::move(cuts), pause] {
            const int fd = open(path_.c_str(), O_WRONLY);  // waits for the reader
            if (fd < 0)
                return;
            size_t at = 0;
            std::vector<size_t> ends = cuts;
            ends.push_back(bytes.size());
            for (const size_t end : ends) {
                while (at < end) {
                    const ssize_t n = write(fd, bytes.data() + at, end - at);
                    if (n <= 0)
                        break;
                    at += size_t(n);
                }
                std::this_thread::sleep_for(pause);
            }
            close(fd);
        });
    }
    ~Fifo()
    {
        if (writer_.joinable())
            writer_.join();
        fs::remove(path_);
    }

private:
    std::string path_;
    bool ok_ = false;
    std::thread writer_;
};

TEST(Files, AFifoIsReadAsAStreamAndTheViewerEndsWhenTheWriterCloses)
{
    const Bytes gif = SmallPicture().bytes();
    {
        // The whole picture, in pieces: the header, the middle of the image.
        Fifo fifo("picture.fifo");
        ASSERT_TRUE(fifo.ok());
        fifo.Feed(gif, {3, 13, 20, gif.size() - 2}, std::chrono::milliseconds(100));
        // A viewer that did not go idle when the writer closed would run to
        // the timeout.
        const e2e::Recording r = e2e::Record("fifo", fifo.path(), "--timeout 60000");
        EXPECT_EQ(r.status, 0) << r.errors;
        EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
        ExpectSmallPicture(r);
        EXPECT_LT(r.stopMs, test::kEndDeadlineMs) << "the viewer did not go idle when the writer closed";
    }
    {
        // An animation cannot be replayed from a stream: it ends at the trailer.
        GifWriter w;
        w.Header(4, 4, 0x81).ColourTable(GLOBAL).GraphicControl(1);
        w.Image(0, 0, 4, 4, std::vector<std::uint8_t>(16, 3), 2).Trailer();
        Fifo fifo("animation.fifo");
        ASSERT_TRUE(fifo.ok());
        fifo.Feed(w.bytes(), {}, std::chrono::milliseconds(0));
        const e2e::Recording r = e2e::Record("fifo-animation", fifo.path(), "--timeout 60000");
        EXPECT_EQ(r.status, 0) << r.errors;
        ASSERT_GE(r.Publishes().size(), 1u);
        e2e::Picture p;
        ASSERT_TRUE(r.FinalPicture(p));
        EXPECT_EQ(p.At(2, 2), YELLOW);
        EXPECT_LT(r.stopMs, test::kEndDeadlineMs);
    }
    {
        // The writer closes inside the header.
        Fifo fifo("header.fifo");
        ASSERT_TRUE(fifo.ok());
        fifo.Feed(Bytes(gif.begin(), gif.begin() + 8), {}, std::chrono::milliseconds(200));
        ExpectRefused(e2e::Record("fifo-header", fifo.path(), "--timeout 10000"), fifo.path());
    }
}

}  // namespace
