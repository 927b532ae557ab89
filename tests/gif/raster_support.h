// A display surface on the headless desktop for the rasteriser, block-stream
// and surface tests: a viewer-like frame and client of the screen's size, the
// window surface, the memory surface, and an observer of the publishes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "platform/desktop.h"
#include "shell/shell.h"
#include "tests/support/gif_builder.h"

namespace test {

inline MRESULT PlainClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// One publish as the window received it.
struct Publish {
    DesktopPicture picture;
    std::chrono::steady_clock::time_point time;
};

// Collects every blit to the client window: the count, the time and, when
// asked, the picture.
class PublishLog {
public:
    void Watch(HWND client, bool keepPictures)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        client_ = client;
        keep_ = keepPictures;
        only_.clear();
        publishes_.clear();
    }
    // Keeps the pictures of these publishes only (counted from 0).
    void KeepOnly(std::set<size_t> publishes)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        only_ = std::move(publishes);
    }
    void Take(const DesktopBlit& blit)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (blit.window != client_)
            return;
        Publish p;
        p.time = std::chrono::steady_clock::now();
        if (keep_ && (only_.empty() || only_.count(publishes_.size()) != 0))
            blit.Copy(p.picture);
        publishes_.push_back(std::move(p));
        if (onPublish_)
            onPublish_(publishes_.size());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return publishes_.size();
    }
    std::vector<Publish> All()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return publishes_;
    }
    // Called (on the publishing thread) with the count after each publish.
    void OnPublish(std::function<void(size_t)> f)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        onPublish_ = std::move(f);
    }

private:
    std::mutex mutex_;
    HWND client_ = NULLHANDLE;
    bool keep_ = false;
    std::set<size_t> only_;
    std::vector<Publish> publishes_;
    std::function<void(size_t)> onPublish_;
};

// A test fixture with the platform initialised once per suite and a fresh
// surface per case.
class SurfaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        PlatformUseHeadlessDesktop(2048, 2048);
        AnchorBlock = WinInitialize(0);
        MessageQueue = WinCreateMsgQueue(AnchorBlock, 0);
        WinRegisterClass(AnchorBlock, "SurfaceTestClient", PlainClientProc, CS_SIZEREDRAW, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(MessageQueue);
        WinTerminate(AnchorBlock);
        MessageQueue = NULLHANDLE;
        AnchorBlock = NULLHANDLE;
    }

    void SetUp() override
    {
        ResetDecoderState();
        DesktopSetBlitObserver([this](const DesktopBlit& blit) { log.Take(blit); });
    }
    void TearDown() override
    {
        DesktopSetBlitObserver({});
        CloseSurface();
        CloseImage();
        ResetDecoderState();
    }

    // The viewer frame and client, width x height, without a title bar.
    void OpenWindow(LONG width, LONG height)
    {
        ULONG flags = 0;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "SurfaceTestClient", "", 0, NULLHANDLE, 3000,
                                   &client);
        ASSERT_NE(frame, NULLHANDLE);
        ViewerFrame = frame;
        WinSetWindowPos(frame, HWND_TOP, 0, 0, width, height, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    }

    // The whole surface for a logical screen, as the viewer builds it.
    void BuildSurface(LONG width, LONG height, LONG backgroundIndex = 0)
    {
        OpenWindow(width, height);
        ImageInfo.width = width;
        ImageInfo.height = height;
        ImageInfo.backgroundIndex = backgroundIndex;
        FrameDesc = FRAMEDESC{0, 0, width, height, 0};
        OpenWindowSurface(client);
        BuildMemorySurface();
        screenWidth = width;
        log.Watch(client, true);
    }

    // Reads the header of the file at path and builds the surface for its
    // screen, as the viewer does before it starts the decoding thread.
    void LoadFile(const std::string& path)
    {
        CloseImage();
        ASSERT_LT(path.size(), sizeof ImagePath);
        std::memset(ImagePath, 0, sizeof ImagePath);
        std::memcpy(ImagePath, path.data(), path.size());
        OpenWindow(1, 1);
        ASSERT_EQ(ReadGifHeader(), 0) << path;
        screenWidth = ImageInfo.width;
        OpenWindowSurface(client);
        BuildMemorySurface();
        log.Watch(client, true);
    }

    // Runs DecodeThread on a platform thread; true when it ended by itself
    // within timeoutMs (else it is stopped and joined).
    bool RunDecoder(ULONG timeoutMs = 60000)
    {
        TID tid = 0;
        if (DosCreateThread(&tid, DecodeThread, nullptr, 0, 4096) != NO_ERROR)
            return false;
        decoderStart = std::chrono::steady_clock::now();
        const auto limit = decoderStart + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < limit) {
            TID probe = tid;
            if (DosWaitThread(&probe, DCWW_NOWAIT) == NO_ERROR)
                return true;
            DosSleep(2);
        }
        RequestDecodeStop();
        DosWaitThread(&tid, DCWW_WAIT);
        return false;
    }

    // Runs DecodeThread until it has published count times, then stops it;
    // true when the count was reached within timeoutMs.
    bool RunDecoderFor(size_t count, ULONG timeoutMs = 60000)
    {
        log.OnPublish([count](size_t n) {
            if (n >= count)
                RequestDecodeStop();
        });
        RunDecoder(timeoutMs);
        log.OnPublish({});
        return log.Count() >= count;
    }

    void CloseSurface()
    {
        if (frame == NULLHANDLE)
            return;
        ReleaseSurface();
        WinDestroyWindow(frame);
        frame = client = ViewerFrame = NULLHANDLE;
    }

    // Opens bytes as ImageFile, positioned at offset.
    void OpenImage(const Bytes& bytes, long offset = 0)
    {
        CloseImage();
        const std::string path = TempDir() + "/image-" + std::to_string(fileCount++) + ".gif";
        ASSERT_TRUE(WriteFile(path, bytes));
        ImageFile = std::fopen(path.c_str(), "rb");
        ASSERT_NE(ImageFile, nullptr);
        std::fseek(ImageFile, offset, SEEK_SET);
    }
    static void CloseImage()
    {
        if (ImageFile != nullptr)
            std::fclose(ImageFile);
        ImageFile = nullptr;
    }

    // The client window as the user sees it.
    DesktopPicture Window()
    {
        DesktopPicture p;
        EXPECT_TRUE(DesktopCaptureWindow(client, p));
        return p;
    }

    // The pel of PixelBuffer at screen column u, row v from the top.
    static BYTE Pel(LONG u, LONG v) { return PixelBuffer[ImageInfo.width * (ImageInfo.height - 1 - v) + u]; }

    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    LONG screenWidth = 0;
    PublishLog log;
    int fileCount = 0;
    std::chrono::steady_clock::time_point decoderStart;
};

// A palette of 256 distinct colours, shifted by seed.
inline std::vector<ULONG> DistinctPalette(ULONG seed = 0)
{
    std::vector<ULONG> p(256);
    for (ULONG i = 0; i < 256; i++) {
        const ULONG v = (i + seed) & 0xFF;
        p[i] = (v << 16) | ((255 - v) << 8) | ((v * 37 + seed) & 0xFF);
    }
    return p;
}

// A palette of count distinct colours, the rest black: with the window's own
// colour and another such palette it stays within the 256 pel values of an
// 8-bit bitmap, so every colour shows exactly.
inline std::vector<ULONG> SmallPalette(ULONG seed = 0, ULONG count = 16)
{
    std::vector<ULONG> p = DistinctPalette(seed);
    std::fill(p.begin() + count, p.end(), 0u);
    return p;
}

// Image data: minimum code size byte, LZW data in sub-blocks, terminator.
inline Bytes ImageDataOf(const std::vector<std::uint8_t>& indices, int minCodeSize = 8,
                         const std::vector<int>& sizes = {})
{
    Bytes out{std::uint8_t(minCodeSize)};
    const Bytes blocks = SubBlocks(LzwEncode(indices, minCodeSize), sizes);
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

}  // namespace test
