// The LZW stage against giflib's DGifGetLine on the image data of real
// files: the files of ../shared/bench and the large files of
// ../shared/gifs/valid, each decoded whole from memory, both ways our
// rasteriser can take the indices: one LzwDecode call per index, and the run
// path (LzwDecodeRun, a row a call). Prints indices per second of each and
// their ratios to giflib.
//
//   lzw_bench [benchmark flags]                 the comparison; times on a
//                                               shared machine want
//                                               --benchmark_repetitions=5
//   lzw_bench --once FILE [--runs | --giflib]   one decode of FILE (one index
//                                               a call, in runs, or giflib's),
//                                               printing the pixel count
// Instructions per pixel, stable where times are not: the "Collected" count of
//   valgrind --tool=callgrind --toggle-collect='*DecodeOnce*' lzw_bench --once FILE [--runs | --giflib]
// divided by the pixel count. Each side counts the same: opening the file in
// memory and decoding every image, one call (a row, or a line) at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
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

__attribute__((noinline)) long DecodeOnceOurs(BenchFile& f)
{
    ImageFile = fmemopen(f.bytes.data(), f.bytes.size(), "rb");
    long delivered = 0;
    for (const ImageData& image : f.images) {
        std::fseek(ImageFile, image.offset, SEEK_SET);
        LzwDecode(1, std::fgetc(ImageFile));
        delivered += PerCall(Pixels.data(), std::min<long>(long(image.width) * image.height, long(Pixels.size())));
    }
    std::fclose(ImageFile);
    ImageFile = nullptr;
    return delivered;
}

// The run path as DecodeImage takes it: a row a call, the roots as indices.
// Minimum code sizes 9 to 11, whose indices bytes cannot carry, take one
// index a call as there.
__attribute__((noinline)) long DecodeOnceRuns(BenchFile& f)
{
    static BYTE identity[256];
    for (int i = 0; i < 256; i++)
        identity[i] = BYTE(i);
    ImageFile = fmemopen(f.bytes.data(), f.bytes.size(), "rb");
    long delivered = 0;
    for (const ImageData& image : f.images) {
        std::fseek(ImageFile, image.offset, SEEK_SET);
        LzwDecode(1, std::fgetc(ImageFile));
        BYTE* out = Pixels.data();
        const long count = std::min<long>(long(image.width) * image.height, long(Pixels.size()));
        long i = 0;
        if (LzwStartRuns(identity) != 0) {
            i = PerCall(out, count);
        } else {
            const long row = std::max<long>(image.width, 1);
            while (i < count) {
                const LONG got = LzwDecodeRun(out + i, LONG(std::min(row, count - i)));
                if (got < 0)
                    break;
                i += got;
            }
        }
        delivered += i;
    }
    std::fclose(ImageFile);
    ImageFile = nullptr;
    return delivered;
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

__attribute__((noinline)) long DecodeOnceGiflib(BenchFile& f)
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
            for (int y = 0; y < gif->Image.Height; y++) {
                if (DGifGetLine(gif, Pixels.data(), width) == GIF_ERROR)
                    break;
                delivered += width;
            }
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
#endif

std::vector<BenchFile> Files;

void BM_Decode(benchmark::State& state, BenchFile* f, long (*decodeOnce)(BenchFile&))
{
    long delivered = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(delivered = decodeOnce(*f));
    if (delivered != f->pixels)
        state.SkipWithError("fewer indices than pixels");
    state.SetItemsProcessed(int64_t(state.iterations()) * delivered);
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
            const auto it = run.counters.find("items_per_second");
            if (slash == std::string::npos || it == run.counters.end())
                continue;
            rates_[name.substr(slash + 1)][name.substr(0, slash)] = it->second.value;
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
            const double ours = rateOf(rate, "BM_LzwDecode");
            const double runs = rateOf(rate, "BM_LzwRuns");
            const double giflib = rateOf(rate, "BM_Giflib");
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

    for (BenchFile& f : Files) {
        benchmark::RegisterBenchmark(("BM_LzwDecode/" + f.name).c_str(), BM_Decode, &f, DecodeOnceOurs)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_LzwRuns/" + f.name).c_str(), BM_Decode, &f, DecodeOnceRuns)
            ->Unit(benchmark::kMillisecond);
#ifdef BILDORA_HAVE_GIFLIB
        benchmark::RegisterBenchmark(("BM_Giflib/" + f.name).c_str(), BM_Decode, &f, DecodeOnceGiflib)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
