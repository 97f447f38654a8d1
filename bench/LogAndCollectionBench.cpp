// What one log record and one rule's file collection cost: both run for every file and
// every rule in every cycle.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "handler/common/types/FileCollection.h"
#include "handler/log/LogFile.h"

namespace {

namespace fs = std::filesystem;
using namespace daskel::handler;

fs::path FreshFolder(const std::string& name) {
    const fs::path folder =
        fs::temp_directory_path() / ("daskel-bench-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void BM_WriteLogSuccessRecord(benchmark::State& state) {
    const fs::path folder = FreshFolder("log");
    // The limit is set by a free function and not per folder, so each log benchmark sets its own
    // before its loop.
    SetLogSizeLimit(400);  // small files, so rotation is part of the cost
    LogFileNames names;
    // The four values fill the four %s of the format in order: file, size, target, size.
    const LogArgs args{"/data/in/invoice-2024-03-05.xml", "123456", "/data/out/invoice.p7s",
                       "125000"};
    for (auto _ : state) {
        const uint32_t rc =
            WriteLog(folder, names, "bench", 0,
                     "Rule 1. Sign file %s (size: %s) into '%s' (size: %s)", {}, {}, args);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}
BENCHMARK(BM_WriteLogSuccessRecord);

void BM_WriteLogErrorRecord(benchmark::State& state) {
    const fs::path folder = FreshFolder("errlog");
    SetLogSizeLimit(4000);
    LogFileNames names;
    for (auto _ : state) {
        // Unlike the success record, this one has a nonzero code, an error text and a prefix, and
        // its format takes a single value.
        const uint32_t rc = WriteLog(folder, names, "bench", 5, "Rule 1. Copy file %s",
                                     "Access is denied", "Rule 1. ", {"/data/in/a.txt"});
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}
BENCHMARK(BM_WriteLogErrorRecord);

void BM_CollectFilesByMasks(benchmark::State& state) {
    const fs::path folder = FreshFolder("collect");
    const auto count = static_cast<int>(state.range(0));
    for (int i = 0; i < count; ++i) {
        // Every third file, from file0 on, is .TXT and the others are .xml: 100 files give 34 and
        // 66. The upper case differs from the *.txt mask.
        std::ofstream(folder / ("file" + std::to_string(i) + (i % 3 ? ".xml" : ".TXT")));
    }
    for (auto _ : state) {
        // A new vector each time, so names do not pile up over the iterations and its growth is
        // part of the cost.
        std::vector<std::string> selected;
        // The masks overlap: file1.xml fits both *.xml and file1*.
        const uint32_t rc = CollectFilesByMasks(folder, selected, {"*.txt", "*.xml", "file1*"});
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(selected.data());
    }
    // The rate is per file in the folder, whether selected or not, so the two sizes show how the
    // cost grows.
    state.SetItemsProcessed(state.iterations() * count);
    fs::remove_all(folder);
}
BENCHMARK(BM_CollectFilesByMasks)->Arg(100)->Arg(10000);

}  // namespace
