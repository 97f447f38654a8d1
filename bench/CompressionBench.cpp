// Throughput of the compression helpers and the Base64 codec on files of growing size, and
// the process's peak resident size after each: streaming must keep memory flat however
// large the file is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "handler/common/codecs/Base64File.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/SingleFileZip.h"

namespace {

namespace fs = std::filesystem;
using namespace daskel::handler;

// A private folder, removed when the program ends.
struct BenchFolder {
    fs::path path = fs::temp_directory_path() / ("daskel-bench-" + std::to_string(getpid()));
    BenchFolder() { fs::create_directories(path); }
    ~BenchFolder() { fs::remove_all(path); }
};

fs::path BenchDir() {
    // Made on the first call and destroyed at normal program exit, so a source or packed file
    // written by one benchmark is still there for the next.
    static const BenchFolder folder;
    return folder.path;
}

// Half random, half text, written once per size.
fs::path Source(int64_t size) {
    const fs::path path = BenchDir() / ("source-" + std::to_string(size));
    if (!fs::exists(path)) {
        // The fixed seed gives the same bytes in every run, so that results can be compared.
        std::mt19937 rng(1);
        std::ofstream out(path, std::ios::binary);
        std::string block(4096, '\0');
        // Blocks of 4096 bytes alternate, even ones random and odd ones text: 16 MiB is 4096
        // blocks, 2048 of each. The codecs thus meet both data that hardly shrinks and data that
        // shrinks well.
        for (int64_t done = 0; done < size; done += 4096) {
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] =
                    (done / 4096) % 2 == 0 ? static_cast<char>(rng()) : "lorem ipsum "[i % 12];
            }
            // The last block is cut to what is left: a size of 5000 writes 4096 and then 904
            // bytes.
            out.write(block.data(),
                      static_cast<std::streamsize>(std::min<int64_t>(4096, size - done)));
        }
    }
    return path;
}

void ReportMemory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and is the highest value since the process started. It never
    // falls, so the figure also covers what ran earlier in this process.
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_GzipFile(benchmark::State& state) {
    const fs::path source = Source(state.range(0));
    const fs::path out = BenchDir() / "out.gz";
    for (auto _ : state) {
        // The removal is inside the timed loop, so its cost counts; on the first pass a missing
        // file is no error.
        fs::remove(out);
        std::string error;
        if (GzipFile(source, out, "source", error) != 0) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ReportMemory(state);
}

void BM_GunzipFile(benchmark::State& state) {
    const fs::path source = Source(state.range(0));
    const fs::path packed = BenchDir() / ("packed-" + std::to_string(state.range(0)) + ".gz");
    std::string error;
    // Packed before the loop and kept per size, so that only the unpacking is timed, also when the
    // library calls this function again with more iterations.
    if (!fs::exists(packed)) {
        GzipFile(source, packed, "source", error);
    }
    const fs::path out = BenchDir() / "gunzipped";
    for (auto _ : state) {
        fs::remove(out);
        if (GunzipFile(packed, out, error) != 0) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    // Counts the unpacked size, not that of the .gz, so the rate compares with BM_GzipFile's.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ReportMemory(state);
}

void BM_ZipRoundTrip(benchmark::State& state) {
    const fs::path source = Source(state.range(0));
    const fs::path zip = BenchDir() / "out.zip";
    const fs::path out = BenchDir() / "unzipped";
    for (auto _ : state) {
        fs::remove(zip);
        fs::remove(out);
        std::string error;
        if (ZipSingleFile(source, zip, "source", error) != 0 ||
            UnzipSingleFile(zip, out, error) != 0) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ReportMemory(state);
}

void BM_Base64RoundTrip(benchmark::State& state) {
    const fs::path source = Source(state.range(0));
    const fs::path text = BenchDir() / "out.b64";
    const fs::path out = BenchDir() / "decoded";
    for (auto _ : state) {
        fs::remove(text);
        fs::remove(out);
        if (Base64ConvertFile(source, text, true) != 0 ||
            Base64ConvertFile(text, out, false) != 0) {
            state.SkipWithError("Base64 conversion failed");
            break;
        }
    }
    // A round trip counts the source's bytes once, though they are encoded and then decoded.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ReportMemory(state);
}

constexpr int64_t kMiB = 1 << 20;
// The smaller size goes first: as the peak never falls, a 16 MiB run after the 256 MiB one would
// report at least the larger run's peak.
BENCHMARK(BM_GzipFile)->Arg(16 * kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GunzipFile)->Arg(16 * kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipRoundTrip)->Arg(16 * kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64RoundTrip)->Arg(16 * kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);

}  // namespace
