// The detail window of one long record: from the double click until the window is painted,
// for records of 2 MB and 20 MB, each in a fresh process so that its peak memory is its own.
// A record's text is an operation's message naming many files, each "(size: N), " giving
// the window a line break to make, or one word without a break (a name or data written
// whole). The window's time and CPU, the peak resident size of the process, and how much of
// it the opening added.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "HandlerSandbox.h"
#include "MonitorBenchUsage.h"
#include "handler/log/LogFormat.h"
#include "monitor/app/ReadOperationDialog.h"
#include "monitor/app/RecordsDialog.h"

namespace {

namespace fs = std::filesystem;
using daskel::bench::CpuSeconds;
using daskel::bench::PeakKiB;
using daskel::bench::ResidentKiB;
using daskel::handler::LogDateTime;
using daskel::monitor::LogKind;
using daskel::monitor::ReadOperationDialog;
using daskel::monitor::RecordBatch;
using daskel::monitor::RecordsDialog;

enum Shape { kManyNames, kOneWord };

// An operations record's message of about `bytes`.
std::string LongMessage(size_t bytes, Shape shape) {
    std::string text = "Rule 1. CS profile : 'Bench RSA' | Encrypt files ";
    if (shape == kOneWord) {
        text.append(bytes - std::min(bytes, text.size()), 'w');
        return text;
    }
    const std::string name(1900, 'n');
    for (int i = 0; text.size() < bytes; ++i) {
        text += "'/srv/exchange/" + name + std::to_string(i) + ".txt' (size: 18231), ";
    }
    return text;
}

// --child-detail <MiB> <shape> <report>: a page holding the one record, shown; then its detail
// window opened and painted. Writes the seconds until painted, their CPU seconds, the peak
// resident KiB and the KiB the opening added to the resident size before it.
int ChildDetail(char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int argc = 1;
    char name[] = "monitor_detail_bench";
    char* args[] = {name, nullptr};
    QApplication application(argc, args);
    RecordsDialog page(LogKind::Operations, 0, QStringLiteral("bench"));
    page.resize(1000, 600);
    page.show();
    RecordBatch batch;
    batch.text = LongMessage(std::strtoull(argv[2], nullptr, 10) << 20,
                             static_cast<Shape>(std::atoi(argv[3])));
    batch.records.push_back(
        {LogDateTime{2024, 3, 5, 9, 0, 0}.Seconds(), 0, 0, batch.text.size(), false});
    page.Model().Add(std::move(batch));
    page.SelectRow(0);
    QApplication::processEvents();

    const long before = ResidentKiB();
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ReadOperationDialog dialog(QStringLiteral("bench"), &page);
    dialog.show();
    QApplication::processEvents();
    dialog.grab();  // everything laid out and painted
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = PeakKiB();
    std::ofstream(argv[4]) << seconds << " " << CpuSeconds() - cpu << " " << peak << " "
                           << peak - before;
    return 0;
}

void OpenDetailWindow(benchmark::State& state) {
    const fs::path report =
        fs::temp_directory_path() / ("monitor-detail-bench-" + std::to_string(getpid()) + ".txt");
    for (auto _ : state) {
        const int status = daskel::e2e::RunProgram(
            {"/proc/self/exe", "--child-detail", std::to_string(state.range(0)),
             std::to_string(state.range(1)), report.string()});
        double seconds = 0;
        double cpu = 0;
        long peakKiB = 0;
        long addedKiB = 0;
        if (status != 0 || !(std::ifstream(report) >> seconds >> cpu >> peakKiB >> addedKiB)) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = cpu;
        state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
        state.counters["added_MiB"] = static_cast<double>(addedKiB) / 1024.0;
        state.counters["record_MiB"] = static_cast<double>(state.range(0));
    }
    fs::remove(report);
}
BENCHMARK(OpenDetailWindow)
    ->ArgNames({"MiB", "one_word"})
    ->Args({2, kManyNames})
    ->Args({20, kManyNames})
    ->Args({2, kOneWord})
    ->Args({20, kOneWord})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child-detail") == 0) {
        return ChildDetail(argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
