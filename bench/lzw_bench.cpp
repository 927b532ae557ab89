// The LZW stage against giflib's DGifGetLine on the image data of real
// files: the files of ../shared/bench and the large files of
// ../shared/gifs/valid, each decoded whole from memory, both ways our
// rasteriser can take the indices: one LzwDecode call per index, and the run
// path (LzwDecodeRun, a row a call). The three run in turn, file by file and
// iteration by iteration, each timed apart, so that a drift of the machine's
// speed meets all three alike. Each side does the same work per image: its
// decoder is set up for the image's data before the clock runs (LzwDecode's
// start and LzwStartRuns; DGifGetImageDesc), and the clock then runs while
// the image's indices go into one buffer. Before timing, every image's
// indices from the three are compared; a file where they differ is reported
// as an error, not measured. Prints indices per second of each and their
// ratios to giflib.
//
//   lzw_bench [benchmark flags]                 the comparison; times on a
//                                               shared machine want
//                                               --benchmark_repetitions=5
//   lzw_bench --once FILE [--runs | --giflib]   one decode of FILE (one index
//                                               a call, in runs, or giflib's),
//                                               printing the pixel count
// Instructions per pixel, stable where times are not: the "Collected" count of
//   valgrind --tool=callgrind --toggle-collect='*DecodeOnce*' lzw_bench --once FILE [--runs | --giflib]
// divided by the pixel count. Each side counts the same there: opening the
// file in memory, setting up and decoding every image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gif/gif.h"
#include "tests/gif/lzw_image_data.h"
#include "tests/support/gif_builder.h"

#ifdef BILDORA_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using test::Bytes;
using test::ImageData;

// Files of the valid corpus from this size on count as large.
constexpr std::uintmax_t LARGE_FILE = 100000;

struct BenchFile {
    std::string name;
    Bytes bytes;
    std::vector<ImageData> images;
    long pixels = 0;  // of all images
};

BenchFile LoadFile(const std::string& path)
{
    BenchFile f;
    f.name = std::filesystem::path(path).filename().string();
    f.bytes = test::ReadFile(path);
    f.images = test::FindImageData(f.bytes);
    for (const ImageData& image : f.images)
        f.pixels += long(image.width) * image.height;
    return f;
}

// The rasteriser's side of the loop: one call per index, each index stored.
std::vector<BYTE> Pixels(1 << 24);

using Clock = std::chrono::steady_clock;

// What a side gave, image by image: the time its decoding took and, when
// checking, its indices.
struct Side {
    Clock::duration time{};
    std::vector<std::vector<BYTE>>* indices = nullptr;

    void Image(Clock::time_point start, const BYTE* out, long count)
    {
        time += Clock::now() - start;
        if (indices != nullptr)
            indices->emplace_back(out, out + count);
    }
};

// Up to count indices, one call each, into out: how many came.
long PerCall(BYTE* out, long count)
{
    long i = 0;
    for (; i < count; i++) {
        const int r = LzwDecode(0, 0);
        if (r < 0)
            break;
        out[i] = BYTE(r);
    }
    return i;
}

// Up to count indices in runs of a row, into out: how many came.
long InRuns(BYTE* out, long count, long row)
{
    long i = 0;
    while (i < count) {
        const LONG got = LzwDecodeRun(out + i, LONG(std::min(row, count - i)));
        if (got < 0)
            break;
        i += got;
    }
    return i;
}

// Ours: one call per index, or the run path as DecodeImage takes it (a row
// a call, the roots as indices). Minimum code sizes 9 to 11, whose indices
// bytes cannot carry, take one index a call there as in DecodeImage.
long DecodeOurs(BenchFile& f, bool runs, Side& side)
{
    static BYTE identity[256];
    for (int i = 0; i < 256; i++)
        identity[i] = BYTE(i);
    ImageFile = fmemopen(f.bytes.data(), f.bytes.size(), "rb");
    long delivered = 0;
    for (const ImageData& image : f.images) {
        std::fseek(ImageFile, image.offset, SEEK_SET);
        LzwDecode(1, std::fgetc(ImageFile));
        const bool perCall = !runs || LzwStartRuns(identity) != 0;
        BYTE* out = Pixels.data();
        const long count = std::min<long>(long(image.width) * image.height, long(Pixels.size()));
        const Clock::time_point start = Clock::now();
        const long got = perCall ? PerCall(out, count) : InRuns(out, count, std::max<long>(image.width, 1));
        side.Image(start, out, got);
        delivered += got;
    }
    std::fclose(ImageFile);
    ImageFile = nullptr;
    return delivered;
}

__attribute__((noinline)) long DecodeOnceOurs(BenchFile& f)
{
    Side side;
    return DecodeOurs(f, false, side);
}

__attribute__((noinline)) long DecodeOnceRuns(BenchFile& f)
{
    Side side;
    return DecodeOurs(f, true, side);
}

#ifdef BILDORA_HAVE_GIFLIB
struct MemoryReader {
    const Bytes* bytes;
    std::size_t pos;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int n)
{
    auto* m = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t k = std::min(std::size_t(n), m->bytes->size() - m->pos);
    std::memcpy(out, m->bytes->data() + m->pos, k);
    m->pos += k;
    return int(k);
}

// giflib: every image's lines, in file order, into the same buffer.
long DecodeGiflib(BenchFile& f, Side& side)
{
    MemoryReader reader{&f.bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (gif == nullptr)
        return 0;
    long delivered = 0;
    for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE;) {
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            break;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR)
                break;
            const int width = gif->Image.Width;
            const long rows = std::min<long>(gif->Image.Height, long(Pixels.size()) / std::max(width, 1));
            BYTE* out = Pixels.data();
            long got = 0;
            const Clock::time_point start = Clock::now();
            for (long y = 0; y < rows; y++) {
                if (DGifGetLine(gif, out + got, width) == GIF_ERROR)
                    break;
                got += width;
            }
            side.Image(start, out, got);
            delivered += got;
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR)
                break;
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
                    break;
        }
    }
    DGifCloseFile(gif, &error);
    return delivered;
}

__attribute__((noinline)) long DecodeOnceGiflib(BenchFile& f)
{
    Side side;
    return DecodeGiflib(f, side);
}
#endif

// Every image's indices from each side, compared: "" when all agree with
// the image's pixels, else what differs first.
std::string CheckSides(BenchFile& f)
{
    std::vector<std::vector<BYTE>> perCall, runs;
    Side a, b;
    a.indices = &perCall;
    b.indices = &runs;
    DecodeOurs(f, false, a);
    DecodeOurs(f, true, b);
    std::vector<std::pair<std::string, std::vector<std::vector<BYTE>>*>> sides = {{"runs", &runs}};
#ifdef BILDORA_HAVE_GIFLIB
    std::vector<std::vector<BYTE>> giflib;
    Side c;
    c.indices = &giflib;
    DecodeGiflib(f, c);
    sides.emplace_back("giflib", &giflib);
#endif
    if (perCall.size() != f.images.size())
        return "one index a call: " + std::to_string(perCall.size()) + " images";
    for (std::size_t i = 0; i < perCall.size(); i++)
        if (long(perCall[i].size()) != long(f.images[i].width) * f.images[i].height)
            return "image " + std::to_string(i) + ": fewer indices than pixels";
    for (const auto& [name, other] : sides) {
        if (other->size() != perCall.size())
            return name + ": " + std::to_string(other->size()) + " images, not " + std::to_string(perCall.size());
        for (std::size_t i = 0; i < perCall.size(); i++)
            if ((*other)[i] != perCall[i])
                return name + ": image " + std::to_string(i) + " differs from one index a call";
    }
    return "";
}

std::vector<BenchFile> Files;

// The three in turn, each iteration, each timed apart.
void BM_Interleaved(benchmark::State& state, BenchFile* f)
{
    const std::string mismatch = CheckSides(*f);
    if (!mismatch.empty()) {
        state.SkipWithError(mismatch.c_str());
        return;
    }
    Side perCall, runs, giflib;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeOurs(*f, false, perCall));
        benchmark::DoNotOptimize(DecodeOurs(*f, true, runs));
#ifdef BILDORA_HAVE_GIFLIB
        benchmark::DoNotOptimize(DecodeGiflib(*f, giflib));
#endif
    }
    const double indices = double(f->pixels) * double(state.iterations());
    const auto rate = [&](const Side& side) {
        const double seconds = std::chrono::duration<double>(side.time).count();
        return seconds > 0 ? indices / seconds : 0.0;
    };
    state.counters["per call idx/s"] = rate(perCall);
    state.counters["runs idx/s"] = rate(runs);
    state.counters["giflib idx/s"] = rate(giflib);
}

// The console report, and a table of both rates per file at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the file.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
                continue;
            const std::string name = run.run_name.function_name;
            const auto slash = name.find('/');
            if (slash == std::string::npos || run.counters.count("giflib idx/s") == 0)
                continue;
            std::map<std::string, double>& rate = rates_[name.substr(slash + 1)];
            for (const char* side : {"per call idx/s", "runs idx/s", "giflib idx/s"})
                rate[side] = run.counters.at(side).value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %14s %14s %14s %7s %7s\n", "file", "per call idx/s", "runs idx/s", "giflib idx/s",
                    "ratio", "runs");
        const auto rateOf = [](const std::map<std::string, double>& rate, const char* name) {
            return rate.count(name) ? rate.at(name) : 0.0;
        };
        for (const auto& [file, rate] : rates_) {
            const double ours = rateOf(rate, "per call idx/s");
            const double runs = rateOf(rate, "runs idx/s");
            const double giflib = rateOf(rate, "giflib idx/s");
            std::printf("%-36s %14.4g %14.4g %14.4g %7.2f %7.2f\n", file.c_str(), ours, runs, giflib,
                        giflib > 0 ? ours / giflib : 0.0, giflib > 0 ? runs / giflib : 0.0);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> rates_;
};

int Once(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s --once FILE [--runs | --giflib]\n", argv[0]);
        return 2;
    }
    BenchFile f = LoadFile(argv[2]);
    const bool giflib = argc > 3 && std::strcmp(argv[3], "--giflib") == 0;
    const bool runs = argc > 3 && std::strcmp(argv[3], "--runs") == 0;
    long delivered = 0;
    if (giflib) {
#ifdef BILDORA_HAVE_GIFLIB
        delivered = DecodeOnceGiflib(f);
#else
        std::fprintf(stderr, "built without giflib\n");
        return 2;
#endif
    } else {
        delivered = runs ? DecodeOnceRuns(f) : DecodeOnceOurs(f);
    }
    std::printf("%s: %ld of %ld pixels (%s)\n", f.name.c_str(), delivered, f.pixels,
                giflib ? "giflib" : runs ? "LzwDecodeRun" : "LzwDecode");
    return delivered == f.pixels ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--once") == 0)
        return Once(argc, argv);

    const std::string shared = test::SharedDir();
    if (shared.empty()) {
        std::fprintf(stderr, "../shared is absent: nothing to measure\n");
        return 0;
    }
    std::vector<std::string> paths = test::GifFilesUnder(shared + "/bench");
    for (const std::string& path : test::GifFilesUnder(shared + "/gifs/valid"))
        if (std::filesystem::file_size(path) >= LARGE_FILE)
            paths.push_back(path);
    for (const std::string& path : paths)
        Files.push_back(LoadFile(path));

    for (BenchFile& f : Files)
        benchmark::RegisterBenchmark(("Interleaved/" + f.name).c_str(), BM_Interleaved, &f)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
