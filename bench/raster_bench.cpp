// DecodeImage (probe, read-back, the walk: rows in runs from the LZW stage's
// run path, or one index per call where indices reach 256) on the benchmark
// files and the large real images of the corpus, beside giflib decoding the
// same image from the same bytes to the same pels, and PublishFrame of a
// 1024 x 768 surface. Both decoders read the file from memory, with the
// transparent index of its graphic control extension, and do the same work
// per image: the colour probe (ours, on both sides), the base picture read
// back from the bitmap, then the image's rows placed into the bottom-up
// buffer (DGifGetLine and a ColourMap pass for giflib). Opening the file and
// reading up to the image's data is left out on both sides, and so are the
// progressive publishes of an interlaced image. Before timing, both results
// are checked against each other pel for pel. The Paired benchmarks decode
// with both in turn, image by image, for a ratio that a busy machine
// disturbs less; the last table shows it.
//
//   raster_bench                         all benchmarks, then the ratio table
//   raster_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//                                        the same from medians (steadier on a busy machine)
//   raster_bench --single FILE           one DecodeImage of FILE (for callgrind)
//   raster_bench --single-giflib FILE    one giflib decode of FILE
//   raster_bench --anim FILE MS          the whole viewer on the headless desktop
//                                        for MS milliseconds: its CPU time and publishes
// Instructions per pixel, stable where times are not: the "Collected" count of
//   valgrind --tool=callgrind --toggle-collect='DecodeImage*' raster_bench --single FILE
//   valgrind --tool=callgrind --toggle-collect='*GiflibDecodeOnce*' raster_bench --single-giflib FILE
// divided by the image's pixels (both count the probe and the read-back). The first is DecodeImage's inclusive cost,
// the figure callgrind_annotate --inclusive=yes gives for
// valgrind --tool=callgrind bildora-record --until idle FILE.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#ifdef BILDORA_HAVE_GIFLIB
#include <gif_lib.h>
#endif

#include "gif/gif.h"
#include "platform/desktop.h"
#include "shell/shell.h"
#include "tests/support/gif_builder.h"

// Allocations made while images are decoded: there should be none. Not
// inlined: GCC would otherwise pair the malloc and free it sees inside
// and call a container's new and delete mismatched.
static std::atomic<long> Allocations;
[[gnu::noinline]] void* operator new(std::size_t size)
{
    Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

MRESULT PlainProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void StartPlatform()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    PlatformUseHeadlessDesktop(2048, 2048);
    AnchorBlock = WinInitialize(0);
    MessageQueue = WinCreateMsgQueue(AnchorBlock, 0);
    WinRegisterClass(AnchorBlock, "RasterBench", PlainProc, CS_SIZEREDRAW, 0);
}

// The file's first image, ready for DecodeImage: surface built for its
// screen, FrameDesc and palette read, the data's offset and the transparent
// index of its graphic control extension noted, ImageFile reading the
// file's bytes from memory.
struct Prepared {
    HWND frame = NULLHANDLE;
    long dataOffset = -1;
    const ULONG* palette = GlobalPalette;
    long pixels = 0;
    LONG transparentIndex = -1;
    test::Bytes bytes;
};

// ImageFile at the same place, over the file's bytes in memory.
bool ReadFromBytes(Prepared& out)
{
    const long position = std::ftell(ImageFile);
    std::fclose(ImageFile);
    ImageFile = fmemopen(out.bytes.data(), out.bytes.size(), "rb");
    return ImageFile != nullptr && std::fseek(ImageFile, position, SEEK_SET) == 0;
}

bool Prepare(const std::string& path, Prepared& out)
{
    StartPlatform();
    ResetDecoderState();
    if (ImageFile != nullptr)
        std::fclose(ImageFile);
    ImageFile = nullptr;
    std::snprintf(ImagePath, sizeof ImagePath, "%s", path.c_str());
    ULONG flags = 0;
    HWND client = NULLHANDLE;
    out.frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "RasterBench", "", 0, NULLHANDLE, 1, &client);
    ViewerFrame = out.frame;
    if (ReadGifHeader() != 0)
        return false;
    // Screens the viewer refuses.
    if (ImageInfo.width <= 0 || ImageInfo.height <= 0 || ImageInfo.width > 32767 || ImageInfo.height > 32767 ||
        std::int64_t(ImageInfo.width) * ImageInfo.height > std::int64_t(8192) * 8192)
        return false;
    out.bytes = test::ReadFile(path);
    if (!ReadFromBytes(out))
        return false;
    OpenWindowSurface(client);
    BuildMemorySurface();
    // Up to the first image descriptor and its local table; the graphic
    // control extension's transparency as the block loop takes it, without
    // its pause.
    for (;;) {
        const int b = std::fgetc(ImageFile);
        if (b == 0x21) {
            const int label = std::fgetc(ImageFile);
            if (label != 0xF9) {
                SkipSubBlocks();
                continue;
            }
            const int length = ReadSubBlock(ExtensionBuffer);
            out.transparentIndex = length >= 4 && (ExtensionBuffer[0] & 1) != 0 ? LONG(ExtensionBuffer[3]) : -1;
            if (length > 0)
                SkipSubBlocks();
        } else if (b == 0x2C) {
            BYTE d[9];
            if (std::fread(d, 9, 1, ImageFile) != 1)
                return false;
            FrameDesc = FRAMEDESC{d[0] | (d[1] << 8), d[2] | (d[3] << 8), d[4] | (d[5] << 8), d[6] | (d[7] << 8),
                                  (d[8] & 0x40) != 0 ? 1 : 0};
            if ((d[8] & 0x80) != 0) {
                if (ReadColourTable(2 << (d[8] & 7), LocalPalette) != 0)
                    return false;
                std::memset(LocalPalette + (2 << (d[8] & 7)), 0, sizeof(ULONG) * size_t(256 - (2 << (d[8] & 7))));
                out.palette = LocalPalette;
            }
            out.dataOffset = std::ftell(ImageFile);
            out.pixels = long(FrameDesc.width) * FrameDesc.height;
            return true;
        } else if (b != 0) {
            return false;
        }
    }
}

void Finish(Prepared& p)
{
    ReleaseSurface();
    WinDestroyWindow(p.frame);
    if (ImageFile != nullptr)
        std::fclose(ImageFile);
    ImageFile = nullptr;
}

// progressive false: an interlaced image is walked in its pass order but
// not published while it is drawn (the decode's own cost, for comparison).
void DecodeOnce(const Prepared& p, bool progressive = true)
{
    std::fseek(ImageFile, p.dataOffset, SEEK_SET);
    const LONG interlaced = FrameDesc.interlaced;
    if (!progressive)
        FrameDesc.interlaced = 0;
    DecodeImage(FrameDesc.width, FrameDesc.height, p.palette, interlaced, p.transparentIndex);
    FrameDesc.interlaced = interlaced;
}

void BM_DecodeImage(benchmark::State& state, std::string path, bool progressive)
{
    Prepared p;
    if (!Prepare(path, p)) {
        state.SkipWithError("cannot read the file");
        return;
    }
    DecodeOnce(p, progressive);
    const long before = Allocations.load();
    for (auto _ : state) {
        DecodeOnce(p, progressive);
        benchmark::DoNotOptimize(PixelBuffer[0]);
    }
    const long allocations = Allocations.load() - before;
    state.counters["pixels/s"] = benchmark::Counter(double(p.pixels), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["allocs/image"] = double(allocations) / double(state.iterations());
    Finish(p);
}

#ifdef BILDORA_HAVE_GIFLIB
// giflib's side: the same bytes, read from memory, opened and read up to the
// first image's data before the clock runs, as Prepare does for ours.
struct GiflibSide {
    const test::Bytes* bytes = nullptr;
    std::size_t position = 0;
    GifFileType* gif = nullptr;
    std::vector<GifByteType> line;
    std::vector<BYTE> picture;  // the screen, bottom-up, the bitmap's row stride
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int n)
{
    auto* side = static_cast<GiflibSide*>(gif->UserData);
    const std::size_t count = std::min(std::size_t(n), side->bytes->size() - side->position);
    std::memcpy(out, side->bytes->data() + side->position, count);
    side->position += count;
    return int(count);
}

void GiflibClose(GiflibSide& g)
{
    int error = 0;
    if (g.gif != nullptr)
        DGifCloseFile(g.gif, &error);
    g.gif = nullptr;
}

bool GiflibOpen(GiflibSide& g, const Prepared& p)
{
    GiflibClose(g);
    g.bytes = &p.bytes;
    g.position = 0;
    int error = 0;
    g.gif = DGifOpen(&g, ReadFromMemory, &error);
    if (g.gif == nullptr)
        return false;
    GifRecordType type;
    while (DGifGetRecordType(g.gif, &type) == GIF_OK) {
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext;
            if (DGifGetExtension(g.gif, &code, &ext) != GIF_OK)
                return false;
            while (ext != nullptr)
                if (DGifGetExtensionNext(g.gif, &ext) != GIF_OK)
                    return false;
            continue;
        }
        return type == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(g.gif) == GIF_OK;
    }
    return false;
}

// The timed part, the same work as DecodeImage: the probe for ColourMap
// (ours: a giflib viewer needs the pel values too), the base picture read
// back from the bitmap, then giflib's rows placed on the logical screen
// through ColourMap, transparent pels leaving the base.
bool GiflibDecodeOnce(GiflibSide& g, const Prepared& p)
{
    ProbeColours(p.palette);
    const LONG stride = ImageInfo.width;
    const LONG sh = ImageInfo.height;
    const LONG sw = std::min<LONG>(g.gif->SWidth, stride);
    g.picture.resize(size_t(stride) * size_t(sh));
    DosRequestMutexSem(DisplayLock, SEM_INDEFINITE_WAIT);
    GpiQueryBitmapBits(DisplaySurface.memoryPs, 0, sh, g.picture.data(), DisplaySurface.bitmapInfo);
    DosReleaseMutexSem(DisplayLock);

    const GifImageDesc& d = g.gif->Image;
    g.line.resize(size_t(d.Width));
    static const int start[4] = {0, 4, 2, 1};
    static const int step[4] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    const int columns = std::max(0, std::min(d.Width, sw - d.Left));
    for (int pass = 0; pass < passes; pass++) {
        for (int y = d.Interlace ? start[pass] : 0; y < d.Height; y += d.Interlace ? step[pass] : 1) {
            if (DGifGetLine(g.gif, g.line.data(), d.Width) != GIF_OK)
                return false;
            const int row = d.Top + y;
            if (row >= sh)
                continue;
            BYTE* out = g.picture.data() + size_t(stride) * size_t(sh - 1 - row) + d.Left;
            const GifByteType* in = g.line.data();
            if (p.transparentIndex < 0) {
                for (int x = 0; x < columns; x++)
                    out[x] = ColourMap[in[x]];
            } else {
                for (int x = 0; x < columns; x++)
                    if (in[x] != p.transparentIndex)
                        out[x] = ColourMap[in[x]];
            }
        }
    }
    return true;
}

// Both sides once, then their pictures compared pel for pel, alignment
// bytes included; the first difference, or "", and the image's transparent
// pels (what the base shows through) in transparent.
std::string CheckSides(Prepared& p, GiflibSide& g, long& transparent)
{
    DecodeOnce(p, false);
    if (!GiflibOpen(g, p) || !GiflibDecodeOnce(g, p))
        return "giflib cannot decode the image";
    const std::size_t bytes = g.picture.size();
    for (std::size_t i = 0; i < bytes; i++)
        if (PixelBuffer[i] != g.picture[i]) {
            const LONG stride = ImageInfo.width;
            return "the pictures differ at row " + std::to_string(ImageInfo.height - 1 - LONG(i) / stride) +
                   " from the top, column " + std::to_string(LONG(i) % stride);
        }
    transparent = 0;
    if (p.transparentIndex >= 0) {
        // Counted from giflib's indices of a fresh decode.
        if (!GiflibOpen(g, p))
            return "giflib cannot decode the image";
        const GifImageDesc& d = g.gif->Image;
        g.line.resize(size_t(d.Width));
        for (int y = 0; y < d.Height; y++) {
            if (DGifGetLine(g.gif, g.line.data(), d.Width) != GIF_OK)
                break;
            for (int x = 0; x < d.Width; x++)
                transparent += g.line[size_t(x)] == p.transparentIndex ? 1 : 0;
        }
    }
    return "";
}

// Both decoders in turn, one image each per iteration, timed apart: the
// ratio stays steady when the machine's speed drifts between benchmarks.
void BM_Paired(benchmark::State& state, std::string path)
{
    Prepared p;
    GiflibSide g;
    if (!Prepare(path, p)) {
        state.SkipWithError("cannot read the file");
        Finish(p);
        return;
    }
    DecodeOnce(p, false);  // the background fill of a pass's first image, once
    long transparent = 0;
    const std::string mismatch = CheckSides(p, g, transparent);
    if (!mismatch.empty()) {
        state.SkipWithError(mismatch.c_str());
        GiflibClose(g);
        Finish(p);
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        DecodeOnce(p, false);
        benchmark::DoNotOptimize(PixelBuffer[0]);
        const Clock::time_point middle = Clock::now();
        state.PauseTiming();
        GiflibOpen(g, p);
        state.ResumeTiming();
        const Clock::time_point resumed = Clock::now();
        GiflibDecodeOnce(g, p);
        benchmark::DoNotOptimize(g.picture.data());
        const Clock::time_point end = Clock::now();
        ours += middle - start;
        theirs += end - resumed;
    }
    GiflibClose(g);
    const double pixels = double(p.pixels) * double(state.iterations());
    state.counters["ours Mpel/s"] = pixels / std::chrono::duration<double>(ours).count() / 1e6;
    state.counters["giflib Mpel/s"] = pixels / std::chrono::duration<double>(theirs).count() / 1e6;
    state.counters["ratio"] = std::chrono::duration<double>(theirs).count() / std::chrono::duration<double>(ours).count();
    state.counters["transparent pels"] = double(transparent);
    Finish(p);
}

// giflib's side alone, timed by hand: the opening is left out.
void BM_Giflib(benchmark::State& state, std::string path)
{
    Prepared p;
    GiflibSide g;
    if (!Prepare(path, p) || !GiflibOpen(g, p) || !GiflibDecodeOnce(g, p)) {
        state.SkipWithError("giflib cannot read the file");
        GiflibClose(g);
        Finish(p);
        return;
    }
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        GiflibOpen(g, p);
        const Clock::time_point start = Clock::now();
        GiflibDecodeOnce(g, p);
        benchmark::DoNotOptimize(g.picture.data());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    GiflibClose(g);
    state.counters["pixels/s"] = benchmark::Counter(double(p.pixels), benchmark::Counter::kIsIterationInvariantRate);
    Finish(p);
}
#endif

void BM_PublishFrame(benchmark::State& state)
{
    StartPlatform();
    ResetDecoderState();
    ULONG flags = 0;
    HWND client = NULLHANDLE;
    const HWND frame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "RasterBench", "", 0, NULLHANDLE, 2, &client);
    ViewerFrame = frame;
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 1024, 768, SWP_SIZE | SWP_SHOW);
    ImageInfo = IMAGEINFO{1024, 768, 0};
    OpenWindowSurface(client);
    BuildMemorySurface();
    DisplaySurface.blitPoints[1] = POINTL{ImageInfo.width, ImageInfo.height};
    for (long i = 0; i < PIXEL_BUFFER_BYTES; i++)
        PixelBuffer[i] = BYTE(i * 7);
    // Every row changes from one publish to the next: the whole picture is
    // copied and converted (unchanged rows would be skipped).
    for (auto _ : state) {
        for (long row = 0; row < 768; row++)
            PixelBuffer[row * 1024]++;
        PublishFrame();
    }
    ReleaseSurface();
    WinDestroyWindow(frame);
}

// The files measured: the benchmark set and the corpus's large real images.
std::vector<std::string> Files()
{
    std::vector<std::string> files;
    const std::string shared = test::SharedDir();
    if (shared.empty())
        return files;
    for (const std::string& f : test::GifFilesUnder(shared + "/bench"))
        files.push_back(f);
    const long LARGE = 150000;  // pels of the first image
    for (const std::string& f : test::GifFilesUnder(shared + "/gifs/valid")) {
        Prepared p;
        const bool ok = Prepare(f, p);
        Finish(p);
        if (ok && p.pixels >= LARGE)
            files.push_back(f);
    }
    return files;
}

// Prints, after the usual table, each file's DecodeImage speed against giflib's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // With repetitions the medians count; without, the single run.
            std::string name = r.benchmark_name();
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name != "median")
                    continue;
                name = name.substr(0, name.size() - std::strlen("_median"));
            }
            if (name.rfind("Paired/", 0) == 0) {
                paired_[name.substr(std::strlen("Paired/"))] = {r.counters.at("ours Mpel/s").value,
                                                               r.counters.at("giflib Mpel/s").value,
                                                               r.counters.at("ratio").value,
                                                               r.counters.at("transparent pels").value};
                continue;
            }
            auto at = r.counters.find("pixels/s");
            if (at == r.counters.end())
                continue;
            rates_[name] = at->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-60s %14s %14s %7s\n", "file", "ours Mpel/s", "giflib Mpel/s", "ratio");
        for (const auto& [name, rate] : rates_) {
            const bool walkOnly = name.rfind("WalkOnly/", 0) == 0;
            if (name.rfind("DecodeImage/", 0) != 0 && !walkOnly)
                continue;
            const std::string file = name.substr(name.find('/') + 1);
            auto g = rates_.find("Giflib/" + file);
            if (g == rates_.end())
                continue;
            const std::string label = walkOnly ? file + " (no progressive publishes)" : file;
            std::printf("%-60s %14.1f %14.1f %7.2f\n", label.c_str(), rate / 1e6, g->second / 1e6, rate / g->second);
        }
        if (paired_.empty())
            return;
        std::printf("\nin turn, image by image, the same work from the same bytes:\n%-60s %14s %14s %7s %12s\n",
                    "file", "ours Mpel/s", "giflib Mpel/s", "ratio", "transparent");
        for (const auto& [file, p] : paired_)
            std::printf("%-60s %14.1f %14.1f %7.2f %12.0f\n", file.c_str(), p.ours, p.giflib, p.ratio, p.transparent);
    }

private:
    struct Paired {
        double ours, giflib, ratio, transparent;
    };
    std::map<std::string, double> rates_;
    std::map<std::string, Paired> paired_;
};

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the viewer as the program does, closes it after ms milliseconds and
// prints the CPU time it took meanwhile; a viewer that ends by itself before
// that (or before its first publish) prints "failed" and gives 1.
int MeasureViewer(const char* path, long ms)
{
    PlatformUseHeadlessDesktop();
    std::atomic<long> publishes{0};
    DesktopSetBlitObserver([&publishes](const DesktopBlit& blit) {
        if (DesktopWindowClass(blit.window) == "GIF")
            publishes.fetch_add(1, std::memory_order_relaxed);
    });
    double cpu = 0;
    long counted = 0;
    std::atomic<bool> ended{false};
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        // Measured from the first publish, so start-up is not counted.
        while (publishes.load() == 0) {
            if (ended.load())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double start = ProcessCpuSeconds();
        const long first = publishes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        cpu = ProcessCpuSeconds() - start;
        counted = publishes.load() - first;
        if (ended.load())
            return;
        closed.store(true);
        for (const HWND frame : DesktopFrames())
            if (DesktopWindowClass(DesktopFrameClient(frame)) == "Hauptfenster")
                DesktopPressClose(frame);
    });
    char program[] = "bildora";
    char* args[] = {program, const_cast<char*>(path), nullptr};
    const int status = ProgramEntry(2, args);
    ended.store(true);
    closer.join();
    DesktopSetBlitObserver({});
    if (!closed.load()) {
        std::printf("%ld ms: failed, the viewer ended by itself (exit %d, %ld publishes)\n", ms, status,
                    publishes.load());
        return 1;
    }
    std::printf("%ld ms: %.3f s CPU, %.2f%% of one core, %ld publishes (%.1f per second), exit %d\n", ms, cpu,
                100.0 * cpu / (double(ms) / 1000.0), counted, double(counted) * 1000.0 / double(ms), status);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--anim") == 0)
        return MeasureViewer(argv[2], std::atol(argv[3]));
    if (argc == 3 && (std::strcmp(argv[1], "--single") == 0 || std::strcmp(argv[1], "--single-giflib") == 0)) {
        if (std::strcmp(argv[1], "--single") == 0) {
            Prepared p;
            if (!Prepare(argv[2], p))
                return 1;
            DecodeOnce(p);
            Finish(p);
            return 0;
        }
#ifdef BILDORA_HAVE_GIFLIB
        Prepared p;
        GiflibSide g;
        const bool ok = Prepare(argv[2], p) && GiflibOpen(g, p) && GiflibDecodeOnce(g, p);
        GiflibClose(g);
        Finish(p);
        return ok ? 0 : 1;
#else
        return 1;
#endif
    }

    benchmark::Initialize(&argc, argv);
    const std::string shared = test::SharedDir();
    for (const std::string& f : Files()) {
        const std::string shortName = fs::path(f).parent_path().filename().string() + "/" +
                                      fs::path(f).filename().string();
        Prepared p;
        const bool ok = Prepare(f, p);
        Finish(p);
        if (!ok)
            continue;
        benchmark::RegisterBenchmark(("DecodeImage/" + shortName).c_str(), BM_DecodeImage, f, true)
            ->Unit(benchmark::kMillisecond);
        if (FrameDesc.interlaced != 0)
            benchmark::RegisterBenchmark(("WalkOnly/" + shortName).c_str(), BM_DecodeImage, f, false)
                ->Unit(benchmark::kMillisecond);
#ifdef BILDORA_HAVE_GIFLIB
        benchmark::RegisterBenchmark(("Giflib/" + shortName).c_str(), BM_Giflib, f)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Paired/" + shortName).c_str(), BM_Paired, f)->Unit(benchmark::kMillisecond);
#endif
    }
    benchmark::RegisterBenchmark("PublishFrame/1024x768", BM_PublishFrame)->Unit(benchmark::kMillisecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
