// The whole viewer seen through bildora-record: the start-up chain, the
// fitted host frame, refused files, animation, interlacing, closing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/desktop.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/recording.h"
#include "tests/e2e/stalling_pipe.h"
#include "tests/support/deadlines.h"

namespace {

using test::GifWriter;

const std::vector<std::uint32_t> kColours = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

// Index (x + y) % 4 at column x of row y (rows top first).
std::vector<std::uint8_t> Diagonals(int width, int height)
{
    std::vector<std::uint8_t> indices;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            indices.push_back(std::uint8_t((x + y) % 4));
    return indices;
}

std::string DiagonalFile(const std::string& name, int width, int height, bool interlaced = false)
{
    return GifWriter()
        .Header(width, height, 0x81)
        .ColourTable(kColours)
        .Image(0, 0, width, height, Diagonals(width, height), 2, interlaced)
        .Trailer()
        .WriteTemp(name);
}

// Rows of the picture that show the diagonals of DiagonalFile completely.
int DiagonalRowsShown(const e2e::Picture& picture, const std::vector<int>& rows)
{
    int shown = 0;
    for (const int y : rows) {
        bool whole = true;
        for (int x = 0; x < picture.width; x++)
            whole = whole && picture.At(x, y) == kColours[std::size_t((x + y) % 4)];
        shown += whole ? 1 : 0;
    }
    return shown;
}

void ExpectRanCleanly(const e2e::Recording& r)
{
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(r.lineParsed) << "output: " << r.output << "\nerrors: " << r.errors;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
}

TEST(Record, StartupChainShowsThePictureInAFittedCentredHost)
{
    const std::string file = DiagonalFile("startup.gif", 40, 30);
    const e2e::Recording r = e2e::Record("startup", file);
    ExpectRanCleanly(r);

    // The memory surface, and so the first publish, waits 200 ms.
    const auto publishes = r.Publishes();
    ASSERT_EQ(publishes.size(), 1u);
    EXPECT_EQ(r.publishes, 1);
    EXPECT_GE(publishes[0].ms, 200);
    EXPECT_TRUE(publishes[0].changed);

    ASSERT_EQ(r.windows.count("host"), 1u);
    ASSERT_EQ(r.windows.count("viewer"), 1u);
    const e2e::Window host = r.windows.at("host");
    const e2e::Window viewer = r.windows.at("viewer");
    EXPECT_EQ(host.x, (1024 - 40) / 2);
    EXPECT_EQ(host.y, (768 - 30) / 2);
    EXPECT_EQ(host.cx, 40);
    EXPECT_EQ(host.cy, 30 + DESKTOP_TITLEBAR_HEIGHT);
    EXPECT_TRUE(host.visible);
    EXPECT_EQ(host.title, "Bildora");
    // The viewer fills the client area below the title bar exactly.
    EXPECT_EQ(viewer.x, host.x);
    EXPECT_EQ(viewer.y, host.y);
    EXPECT_EQ(viewer.cx, 40);
    EXPECT_EQ(viewer.cy, 30);
    EXPECT_TRUE(viewer.visible);
    EXPECT_EQ(viewer.title, "");

    e2e::Picture picture;
    ASSERT_TRUE(r.FinalPicture(picture));
    ASSERT_EQ(picture.width, 40);
    ASSERT_EQ(picture.height, 30);
    std::vector<int> rows(30);
    for (int y = 0; y < 30; y++)
        rows[std::size_t(y)] = y;
    EXPECT_EQ(DiagonalRowsShown(picture, rows), 30);

    // The desktop shows the same pels where the viewer stands.
    e2e::Picture desktop;
    ASSERT_TRUE(e2e::ReadPng(r.dir + "/desktop.png", desktop));
    ASSERT_EQ(desktop.width, 1024);
    ASSERT_EQ(desktop.height, 768);
    const int top = 768 - int(viewer.y + viewer.cy);
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++)
            ASSERT_EQ(desktop.At(int(viewer.x) + x, top + y), picture.At(x, y)) << x << "," << y;
}

TEST(Record, RefusedFilesEndAtOnceAndLeaveTheHostUnfitted)
{
    const test::Bytes table = {0xFF, 0, 0, 0, 0xFF, 0};
    struct Case {
        const char* name;
        test::Bytes bytes;
        long viewerCx, viewerCy;  // the viewer's size when the header read got that far
    };
    const std::vector<Case> cases = {
        {"lower-case-signature", GifWriter().Header(8, 8, 0, 0, "89a").bytes(), 0, 0},
        {"version-90a", GifWriter().Header(8, 8, 0, 0, "90a").bytes(), 0, 0},
        {"header-only", test::Bytes{'G', 'I', 'F', '8', '9', 'a'}, 0, 0},
        {"width-0", GifWriter().Header(0, 8).Trailer().bytes(), 0, 8},
        {"height-0", GifWriter().Header(8, 0).Trailer().bytes(), 8, 0},
        {"wider-than-32767", GifWriter().Header(32768, 1).Trailer().bytes(), 32768, 1},
        {"higher-than-32767", GifWriter().Header(1, 32768).Trailer().bytes(), 1, 32768},
        {"more-than-8192x8192-pels", GifWriter().Header(8193, 8192).Trailer().bytes(), 8193, 8192},
        {"cut-global-table", GifWriter().Header(8, 8, 0x81).Raw(table).bytes(), 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Bytes bytes = c.bytes;
        if (std::string(c.name) == "lower-case-signature")
            bytes[0] = 'g', bytes[1] = 'i', bytes[2] = 'f';
        const std::string file = test::TempDir() + "/" + c.name + ".gif";
        ASSERT_TRUE(test::WriteFile(file, bytes));
        const e2e::Recording r = e2e::Record(c.name, file);
        EXPECT_TRUE(e2e::Refused(r, file));
        EXPECT_FALSE(e2e::HasSanitizerReport(r.errors)) << r.errors;
        EXPECT_TRUE(r.blits.empty());
        EXPECT_EQ(r.closeMs, 0);
        ASSERT_EQ(r.windows.count("host"), 1u);
        const e2e::Window host = r.windows.at("host");
        EXPECT_EQ(host.x, 0);
        EXPECT_EQ(host.y, 0);
        EXPECT_EQ(host.cx, 10);
        EXPECT_EQ(host.cy, 10);
        EXPECT_EQ(host.title, "Bildora");
        ASSERT_EQ(r.windows.count("viewer"), 1u);
        EXPECT_EQ(r.windows.at("viewer").cx, c.viewerCx);
        EXPECT_EQ(r.windows.at("viewer").cy, c.viewerCy);
        EXPECT_TRUE(std::filesystem::exists(r.dir + "/desktop.png"));
    }

    const std::string absent = test::TempDir() + "/no-such-file.gif";
    const e2e::Recording missing = e2e::Record("missing", absent);
    EXPECT_TRUE(e2e::Refused(missing, absent));
    EXPECT_EQ(e2e::RefusalReason(missing, absent), "No such file or directory");
    ASSERT_EQ(missing.windows.count("host"), 1u);
    EXPECT_EQ(missing.windows.at("host").cx, 10);
}

TEST(Record, ImageLargerThanTheScreenPutsTheHostAtANegativePosition)
{
    const std::string file = DiagonalFile("large.gif", 400, 300);
    const e2e::Recording r = e2e::Record("large", file, "--screen 320x240");
    ExpectRanCleanly(r);
    EXPECT_EQ(r.publishes, 1);
    ASSERT_EQ(r.windows.count("host"), 1u);
    const e2e::Window host = r.windows.at("host");
    EXPECT_EQ(host.x, -40);
    EXPECT_EQ(host.y, -30);
    EXPECT_EQ(host.cx, 400);
    EXPECT_EQ(host.cy, 300 + DESKTOP_TITLEBAR_HEIGHT);
    EXPECT_EQ(r.windows.at("viewer").cx, 400);
    EXPECT_EQ(r.windows.at("viewer").cy, 300);

    e2e::Picture picture;
    ASSERT_TRUE(r.FinalPicture(picture));
    ASSERT_EQ(picture.width, 400);
    ASSERT_EQ(picture.height, 300);
    EXPECT_EQ(DiagonalRowsShown(picture, {0, 1, 150, 298, 299}), 5);
    e2e::Picture desktop;
    ASSERT_TRUE(e2e::ReadPng(r.dir + "/desktop.png", desktop));
    EXPECT_EQ(desktop.width, 320);
    EXPECT_EQ(desktop.height, 240);
}

TEST(Record, AnimatedFileIsReplayedWithItsPauses)
{
    const std::string file = fixtures::RedThenBlue("animated.gif", 5, 5);
    const e2e::Recording r = e2e::Record("animated", file, "--until publishes:5");
    ExpectRanCleanly(r);
    EXPECT_EQ(r.publishes, 5);
    const auto publishes = r.Publishes();
    ASSERT_EQ(publishes.size(), 5u);
    for (std::size_t i = 0; i < publishes.size(); i++) {
        SCOPED_TRACE(i);
        e2e::Picture picture;
        ASSERT_TRUE(r.PictureAt(publishes[i].seq, picture));
        // Column 7 of the top row: clear of the colour probe, which sits in the bottom row.
        EXPECT_EQ(picture.At(7, 0), i % 2 == 0 ? 0xFF0000u : 0x0000FFu);
        // The 50 ms pause comes before every image, the first one too.
        const long before = i == 0 ? 200 : publishes[i - 1].ms;
        EXPECT_GE(publishes[i].ms - before, 49);
    }
}

// The first blit has a picture even when it changes nothing, so every row
// of the log has one at or before it: here no publish changes the window (a
// first image whose only pel is transparent), and the window's own picture
// is still recorded.
TEST(Record, TheFirstBlitAlwaysHasAPicture)
{
    const std::string transparent = GifWriter()
                                        .Header(1, 1, 0x81)
                                        .ColourTable(test::FOUR_COLOURS)
                                        .GraphicControl(0, 0)
                                        .Image(0, 0, 1, 1, {0}, 2)
                                        .Trailer()
                                        .WriteTemp("transparent.gif");
    const std::string drawn = DiagonalFile("first.gif", 6, 4);
    for (const auto& [tag, file] : {std::pair{"unchanged", transparent}, std::pair{"changed", drawn}}) {
        SCOPED_TRACE(tag);
        const e2e::Recording r = e2e::Record(std::string("first-") + tag, file);
        ExpectRanCleanly(r);
        ASSERT_FALSE(r.blits.empty());
        EXPECT_FALSE(r.blits.front().png.empty());
        ASSERT_EQ(r.Publishes().size(), 1u);
        for (const e2e::Blit& blit : r.blits) {
            e2e::Picture picture;
            EXPECT_TRUE(r.PictureAt(blit.seq, picture)) << blit.seq;
            // Only the first and those that changed the window have their own.
            EXPECT_EQ(!blit.png.empty(), blit.changed || blit.seq == r.blits.front().seq) << blit.seq;
        }
    }
    // The transparent pel shows the window as it was.
    const e2e::Recording r = e2e::Record("first-unchanged", transparent);
    e2e::Picture picture;
    ASSERT_TRUE(r.FinalPicture(picture));
    ASSERT_EQ(picture.width, 1);
    EXPECT_EQ(picture.At(0, 0), DESKTOP_WINDOW_BACKGROUND);
    EXPECT_FALSE(r.Publishes().front().changed);
}

TEST(Record, InterlacedImageIsPublishedWhileItDecodes)
{
    const std::string file = DiagonalFile("interlaced.gif", 16, 16, true);
    const e2e::Recording r = e2e::Record("interlaced", file);
    ExpectRanCleanly(r);
    // Rows 0, 8, 4, 2, 6, 1, 3, 5 and 7 each publish at their second pel; then the whole image.
    const auto publishes = r.Publishes();
    ASSERT_EQ(publishes.size(), 10u);

    e2e::Picture first, second, last;
    ASSERT_TRUE(r.PictureAt(publishes[0].seq, first));
    ASSERT_TRUE(r.PictureAt(publishes[1].seq, second));
    ASSERT_TRUE(r.PictureAt(publishes[9].seq, last));
    EXPECT_EQ(first.At(0, 0), kColours[0]);
    EXPECT_EQ(first.At(1, 0), kColours[1]);
    EXPECT_EQ(DiagonalRowsShown(first, {8}), 0);
    EXPECT_EQ(DiagonalRowsShown(second, {0}), 1);
    EXPECT_EQ(DiagonalRowsShown(second, {4}), 0);
    std::vector<int> rows(16);
    for (int y = 0; y < 16; y++)
        rows[std::size_t(y)] = y;
    EXPECT_EQ(DiagonalRowsShown(last, rows), 16);
    for (std::size_t i = 1; i < publishes.size(); i++)
        EXPECT_GE(publishes[i].seq, publishes[i - 1].seq);
}

TEST(Record, CloseDuringALongPauseEndsAtOnce)
{
    const std::string file = fixtures::RedThenBlue("pause.gif", -1, test::kLongPauseCs);  // 60 s before blue
    const e2e::Recording r = e2e::Record("pause", file, "--until publishes:1");
    ExpectRanCleanly(r);
    EXPECT_EQ(r.publishes, 1);
    EXPECT_LT(r.closeMs, test::kEndDeadlineMs);
    std::cout << "close during a 60 s pause: closed in " << r.closeMs << " ms\n";
    RecordProperty("close_ms", int(r.closeMs));
}

// An endless animation of large images: a close that waited for the
// decoding to end would never end.
TEST(Record, CloseWhileLargeImagesDecodeEndsAtOnce)
{
    const std::string file = fixtures::NoisyImages("decoding.gif", 3, 1);
    const e2e::Recording r = e2e::Record("decoding", file, "--until publishes:2");
    ExpectRanCleanly(r);
    EXPECT_EQ(r.publishes, 2);
    EXPECT_LT(r.closeMs, test::kEndDeadlineMs);
    std::cout << "close while 1024 x 768 images decode: closed in " << r.closeMs << " ms\n";
    RecordProperty("close_ms", int(r.closeMs));
}

// The decoding thread stuck in a read for good (its writer stalls until the
// recorder has ended): the close still ends the program, with status 0,
// without waiting for the read (in about the 50 ms the close waits for the
// thread; a close that waited would never end). The
// recorder stops at a time of its own; a run counts only when the decoding
// thread waited in its read by then, and on a machine so loaded that it did
// not, the run is made again with a later stop.
TEST(Record, CloseDuringAStalledReadEndsAtOnce)
{
    for (const stall::Case& c : stall::Cases()) {
        SCOPED_TRACE(c.name);
        bool counted = false;
        for (long stopMs = 400; !counted && stopMs <= 6400; stopMs *= 2) {
            SCOPED_TRACE(testing::Message() << "stop at " << stopMs << " ms");
            stall::Pipe pipe(test::TempDir() + "/stalled-" + c.name + ".gif", c.bytes);
            ASSERT_TRUE(pipe.made());
            e2e::Recording r;
            long wallMs = 0;
            long stalledAtMs = -1;
            {
                // Begun before the recorder, so that its times are at least
                // the recorder's own.
                const e2e::StalledReadWatch watch(pipe.path());
                const auto started = std::chrono::steady_clock::now();
                r = e2e::Record(std::string("stalled-") + c.name, pipe.path(),
                                "--until ms:" + std::to_string(stopMs));
                const auto wall = std::chrono::steady_clock::now() - started;
                wallMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
                stalledAtMs = watch.StalledAtMs();
            }
            EXPECT_TRUE(pipe.AllWritten());
            pipe.Release();
            ExpectRanCleanly(r);
            EXPECT_GE(r.stopMs, stopMs);
            if (stalledAtMs < 0 || stalledAtMs > r.stopMs) {
                std::cout << c.name << ": the read was not waiting by the stop at " << r.stopMs
                          << " ms (from " << stalledAtMs << " ms); again with a later stop\n";
                continue;
            }
            counted = true;
            EXPECT_LT(r.closeMs, test::kEndDeadlineMs);
            // The whole run: the process's start, the stop, the pictures at
            // the stop, the close and the process's end.
            EXPECT_LT(wallMs, r.stopMs + test::kEndDeadlineMs);
            std::cout << c.name << ": waiting in its read from " << stalledAtMs << " ms, closed in " << r.closeMs
                      << " ms, the recorder ended " << wallMs - r.stopMs << " ms after its stop\n";
            RecordProperty(std::string("close_ms_") + c.name, int(r.closeMs));
        }
        EXPECT_TRUE(counted) << "the decoding thread never waited in its read by the recorder's stop";
    }
}

// The stop comes at the time asked, long before the 60 s pause would end
// (the second image's publish): the upper bound tells the two apart.
TEST(Record, UntilAndTimeoutChooseTheStop)
{
    const std::string file = fixtures::RedThenBlue("stops.gif", -1, test::kLongPauseCs);
    struct Case {
        const char* options;
        long publishes;
        long stopLow;  // ms since the program entry started
    };
    const std::vector<Case> cases = {
        {"--until ms:350 --timeout 60000", 1, 350},
        {"--until ms:0 --timeout 60000", 0, 0},
        {"--until publishes:2 --timeout 600", 1, 600},
        {"--until idle --timeout 400", 1, 400},  // the pause keeps the decoding thread alive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const e2e::Recording r = e2e::Record("stops", file, c.options);
        ExpectRanCleanly(r);
        EXPECT_EQ(r.publishes, c.publishes);
        EXPECT_EQ(long(r.Publishes().size()), c.publishes);
        EXPECT_GE(r.stopMs, c.stopLow);
        EXPECT_LT(r.stopMs, c.stopLow + test::kEndDeadlineMs);
        EXPECT_LT(r.closeMs, test::kEndDeadlineMs);
    }
}

// A path of exactly the given length: folders of at most 100 characters
// under the temporary folder, then the file.
std::string PathOfLength(std::size_t length, const std::string& tag)
{
    std::string path = test::TempDir() + "/" + tag;
    while (path.size() + 1 + 100 + 1 + 6 < length)
        path += "/" + std::string(100, 'd');
    std::filesystem::create_directories(path);
    const std::size_t nameLength = length - path.size() - 1;
    std::string name = std::string(nameLength - 4, 'f') + ".gif";
    return path + "/" + name;
}

TEST(Record, PathOf255CharactersIsOpenedAndLongerIsRefused)
{
    const test::Bytes bytes = GifWriter()
                                  .Header(4, 4, 0x81)
                                  .ColourTable(kColours)
                                  .Image(0, 0, 4, 4, Diagonals(4, 4), 2)
                                  .Trailer()
                                  .bytes();
    const std::string exact = PathOfLength(255, "p255");
    ASSERT_EQ(exact.size(), 255u);
    ASSERT_TRUE(test::WriteFile(exact, bytes));
    const e2e::Recording shown = e2e::Record("path255", exact);
    ExpectRanCleanly(shown);
    EXPECT_EQ(shown.publishes, 1);

    const std::string longer = PathOfLength(256, "p256");
    ASSERT_EQ(longer.size(), 256u);
    ASSERT_TRUE(test::WriteFile(longer, bytes));
    const e2e::Recording refused = e2e::Record("path256", longer);
    EXPECT_TRUE(e2e::Refused(refused, longer));
    EXPECT_EQ(e2e::RefusalReason(refused, longer), "the path is longer than 255 characters");
    // Refused before any window exists.
    EXPECT_EQ(refused.windows.at("host").cx, 0);
}

// Each of the recorder's own failures: status 2 and one line on stderr
// that says what is wrong, nothing on stdout.
TEST(Record, BadOptionsAndAnUnwritableFolderGiveStatus2AndOneLine)
{
    const std::string file = DiagonalFile("options.gif", 4, 4);
    const std::string blocker = test::TempDir() + "/a-file";
    ASSERT_TRUE(test::WriteFile(blocker, {1}));
    const std::string out = test::TempDir() + "/options.out";
    const std::string err = test::TempDir() + "/options.err";
    const std::vector<std::string> failures = {"--screen 0x768", "--until sometimes", "--timeout", "--frobnicate 1",
                                               "--out " + e2e::ShellQuote(blocker + "/sub")};
    for (const std::string& options : failures) {
        SCOPED_TRACE(options);
        const std::string command = e2e::ShellQuote(e2e::RecorderPath()) + " " + options + " " +
                                    e2e::ShellQuote(file) + " >" + e2e::ShellQuote(out) + " 2>" +
                                    e2e::ShellQuote(err);
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WEXITSTATUS(raw), 2);
        const std::string said = e2e::ReadText(err);
        EXPECT_EQ(said.rfind("bildora-record: ", 0), 0u) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
        EXPECT_EQ(e2e::ReadText(out), "");
    }
}

TEST(Viewer, WithoutArgumentEndsAtOnceWithAUsageLineAndStatus2)
{
    // A viewer that waited would be ended by timeout, with status 124.
    const std::string err = test::TempDir() + "/usage.err";
    const int raw = std::system(("timeout " + std::to_string(test::kEndDeadlineMs / 1000) + " " +
                                 e2e::ShellQuote(e2e::ViewerPath()) + " >/dev/null 2>" + e2e::ShellQuote(err))
                                    .c_str());
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 2);
    EXPECT_EQ(e2e::ReadText(err).rfind("usage: bildora FILE.gif", 0), 0u) << e2e::ReadText(err);
}

}  // namespace
