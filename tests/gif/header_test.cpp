// The header reader over small files built here: what it accepts, what it
// refuses, what it leaves in ImageInfo, GlobalPalette and the viewer frame,
// and where it leaves the file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/support/gif_builder.h"

namespace {

using test::Bytes;

MRESULT PlainWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The reader takes its path from ImagePath and leaves its results in globals, so the tests share
// state and the fixture resets it before each test. The anchor block and message queue are made
// once for the whole suite.
class HeaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the queue needs the anchor block, and windows need the queue.
        // Teardown releases them in reverse.
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "HeaderTestClient", PlainWindowProc, CS_SIZEREDRAW, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    void SetUp() override { Fresh(); }
    void TearDown() override { Clean(); }

    // A new viewer frame and decoder state, for each case of a table.
    void Fresh()
    {
        // SetUp has already run Fresh once when a table test calls it again, so the previous file
        // and frame are released first. The null checks in Clean make repeated calls harmless.
        Clean();
        ULONG flags = 0;
        HWND client = NULLHANDLE;
        // The frame starts without WS_VISIBLE and without a size, so a visible 320 x 200 window
        // can later be credited to the reader.
        ViewerFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, "HeaderTestClient", "", 0, NULLHANDLE, 2000,
                                         &client);
        ASSERT_NE(ViewerFrame, NULLHANDLE);
        ImageInfo = {};
        FrameDesc = {};
        std::memset(GlobalPalette, 0, sizeof GlobalPalette);
    }
    void Clean()
    {
        if (ImageFile != nullptr)
            std::fclose(ImageFile);
        ImageFile = nullptr;
        if (ViewerFrame != NULLHANDLE)
            WinDestroyWindow(ViewerFrame);
        ViewerFrame = NULLHANDLE;
    }

    // Writes bytes to a file, points ImagePath at it and reads the header.
    int ReadFrom(const Bytes& bytes, const std::string& name)
    {
        const std::string path = test::TempDir() + "/" + name;
        EXPECT_TRUE(test::WriteFile(path, bytes));
        // Strictly less, because the terminating null also needs a place; otherwise snprintf would
        // cut the path and another file would be opened.
        EXPECT_LT(path.size(), sizeof ImagePath);
        std::snprintf(ImagePath, sizeof ImagePath, "%s", path.c_str());
        return ReadGifHeader();
    }

    SIZEL ViewerSize()
    {
        RECTL r{};
        WinQueryWindowRect(ViewerFrame, &r);
        // Presentation Manager puts the origin at the bottom left, so the height is top minus
        // bottom.
        return {r.xRight - r.xLeft, r.yTop - r.yBottom};
    }

    static HAB hab;
    static HMQ hmq;
};

HAB HeaderTest::hab;
HMQ HeaderTest::hmq;

// A six-character signature and seven descriptor bytes make 13 bytes before the table. Sizes are
// little-endian: 0x40, 0x01 is 0x0140, or 320. tableBytes is independent of packed, so a case can
// announce more colours than it supplies.
Bytes Screen(const std::string& signature, std::uint8_t packed, std::size_t tableBytes)
{
    Bytes b(signature.begin(), signature.end());
    b.insert(b.end(), {0x40, 0x01, 0xC8, 0x00, packed, 7, 0x31});  // 320 x 200, background 7
    for (std::size_t i = 0; i < tableBytes; i++)
        b.push_back(std::uint8_t(i * 37 + 1));
    return b;
}

// For a refused file only result is compared; position is then a filler 0.
struct Case {
    const char* name;
    Bytes bytes;
    int result;
    long position;  // where the file stands after success
};

TEST_F(HeaderTest, AcceptsAndRefusesAsTheFormatSays)
{
    // Bit 0x80 of packed announces a table, and the low three bits n give 2^(n+1) entries of three
    // bytes. So 0x81 means 4 entries, or 12 bytes, and both 11 and 9 bytes are too few, while 0xF7
    // means 256 entries, or 768 bytes. With 0x07 the top bit is clear, so the file stays at 13.
    const std::vector<Case> cases = {
        {"gif89a", Screen("GIF89a", 0x00, 0), 0, 13},
        {"gif87a", Screen("GIF87a", 0x00, 0), 0, 13},
        {"version-90a", Screen("GIF90a", 0x00, 0), 1, 0},
        {"version-capital-A", Screen("GIF89A", 0x00, 0), 1, 0},
        {"signature-lower-case", Screen("gif89a", 0x00, 0), 1, 0},
        {"signature-other", Screen("PNG89a", 0x00, 0), 1, 0},
        {"empty-file", {}, 1, 0},
        {"five-bytes", {'G', 'I', 'F', '8', '9'}, 1, 0},
        {"header-only", {'G', 'I', 'F', '8', '9', 'a'}, 1, 0},
        {"screen-cut", [] { Bytes b = Screen("GIF89a", 0, 0); b.resize(12); return b; }(), 1, 0},
        {"flag-clear-size-7", Screen("GIF89a", 0x07, 0), 0, 13},
        {"two-entries", Screen("GIF89a", 0x80, 6), 0, 13 + 6},
        {"full-table", Screen("GIF89a", 0xF7, 768), 0, 13 + 768},
        {"table-cut-short", Screen("GIF89a", 0x81, 11), 1, 0},
        {"table-cut-at-entry", Screen("GIF89a", 0x81, 9), 1, 0},
        // Colour resolution, sort flag and aspect ratio change nothing.
        {"ignored-fields", Screen("GIF89a", 0x7F & 0x78, 0), 0, 13},
        {"data-follows", [] { Bytes b = Screen("GIF89a", 0x80, 6); b.insert(b.end(), {0x2C, 0x3B}); return b; }(),
         0, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a reset, the size and fields left by an earlier accepted case would satisfy the
        // checks below.
        Fresh();
        EXPECT_EQ(ReadFrom(c.bytes, std::string(c.name) + ".gif"), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ImageInfo.width, 320);
            EXPECT_EQ(ImageInfo.height, 200);
            EXPECT_EQ(ImageInfo.backgroundIndex, 7);
            EXPECT_EQ(FrameDesc.width, 320);
            EXPECT_EQ(FrameDesc.height, 200);
            // Fatal, since ftell must not be given a null stream.
            ASSERT_NE(ImageFile, nullptr);
            EXPECT_EQ(std::ftell(ImageFile), c.position);
            const SIZEL size = ViewerSize();
            EXPECT_EQ(size.cx, 320);
            EXPECT_EQ(size.cy, 200);
            EXPECT_TRUE(WinIsWindowVisible(ViewerFrame));
        }
    }
}

TEST_F(HeaderTest, ColourEntriesBecomeRgbWords)
{
    Bytes b = Screen("GIF89a", 0x80, 0);
    b.insert(b.end(), {0xFF, 0x00, 0x80, 0x01, 0x02, 0x03});
    ASSERT_EQ(ReadFrom(b, "rgb.gif"), 0);
    // Red lands in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so FF 00 80 becomes
    // 0x00FF0080.
    EXPECT_EQ(GlobalPalette[0], 0x00FF0080u);
    EXPECT_EQ(GlobalPalette[1], 0x00010203u);
    // Only two entries were announced; the rest must keep the zeros written by Fresh.
    for (int i = 2; i < 256; i++)
        ASSERT_EQ(GlobalPalette[i], 0u) << i;
}

TEST_F(HeaderTest, FullTableFillsAllEntries)
{
    Bytes b = Screen("GIF89a", 0xF7, 0);
    // The three channels follow different formulas, so swapped channels or a shifted entry show
    // up. Entry 1 is 01 FE 5B.
    for (int i = 0; i < 256; i++)
        b.insert(b.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i ^ 0x5A)});
    ASSERT_EQ(ReadFrom(b, "full.gif"), 0);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(GlobalPalette[i], (ULONG(i) << 16) | (ULONG(255 - i) << 8) | ULONG(i ^ 0x5A)) << i;
}

TEST_F(HeaderTest, TableCutShortKeepsEntriesReadAndTheSizedFrame)
{
    // Four entries announced, two and a half present.
    Bytes b = Screen("GIF89a", 0x81, 0);
    // Eight of the twelve bytes: the third entry has 7 and 8 but no blue, and must stay zero
    // rather than be half stored.
    b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(ReadFrom(b, "cut.gif"), 1);
    EXPECT_EQ(GlobalPalette[0], 0x00010203u);
    EXPECT_EQ(GlobalPalette[1], 0x00040506u);
    EXPECT_EQ(GlobalPalette[2], 0u);
    // The call failed, yet the frame has its new size, so sizing does not wait for a complete
    // table.
    const SIZEL size = ViewerSize();
    EXPECT_EQ(size.cx, 320);
    EXPECT_EQ(size.cy, 200);
}

TEST_F(HeaderTest, MissingFileAndFolderAreRefused)
{
    std::snprintf(ImagePath, sizeof ImagePath, "%s/no-such-file.gif", test::TempDir().c_str());
    EXPECT_EQ(ReadGifHeader(), 1);
    EXPECT_STREQ(HeaderFault, "No such file or directory");
    std::snprintf(ImagePath, sizeof ImagePath, "%s", test::TempDir().c_str());
    EXPECT_EQ(ReadGifHeader(), 1);
    EXPECT_STREQ(HeaderFault, "Is a directory");
    // A success leaves no reason from before.
    if (ImageFile != nullptr)
        std::fclose(ImageFile);
    ImageFile = nullptr;
    EXPECT_EQ(ReadFrom(Screen("GIF89a", 0, 0), "fine.gif"), 0);
    EXPECT_STREQ(HeaderFault, "");
}

TEST_F(HeaderTest, PathOf255CharactersIsOpenedWhole)
{
    std::string dir = test::TempDir() + "/long";
    // Each pass adds 41 characters, keeping every folder name short while the whole path grows.
    while (dir.size() < 200)
        dir += "/" + std::string(40, 'd');
    std::filesystem::create_directories(dir);
    std::string path = dir + "/";
    // The name fills what is left: with 211 characters so far, 40 letters and the 4 of the
    // extension give 255.
    path += std::string(255 - path.size() - 4, 'n') + ".gif";
    ASSERT_EQ(path.size(), 255u);
    ASSERT_TRUE(test::WriteFile(path, Screen("GIF89a", 0, 0)));
    // Copies 256 bytes, the terminating null included.
    std::memcpy(ImagePath, path.c_str(), path.size() + 1);
    EXPECT_EQ(ReadGifHeader(), 0);
    EXPECT_EQ(ImageInfo.width, 320);
}

TEST_F(HeaderTest, WidthAndHeightTakeBothBytes)
{
    // The height bytes 0x01, 0x80 give 0x8001, or 32769: dropping the high byte would give 1, and
    // a signed 16-bit reading would be negative.
    Bytes b{'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0x01, 0x80, 0, 0, 0};
    ASSERT_EQ(ReadFrom(b, "large.gif"), 0);
    EXPECT_EQ(ImageInfo.width, 65535);
    EXPECT_EQ(ImageInfo.height, 0x8001);
}

}  // namespace
