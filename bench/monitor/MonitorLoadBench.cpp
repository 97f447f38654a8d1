// The monitor's polling over a log folder holding 100 MB of records of one day (rotated
// files of 4 MB, as the handler writes them): the first load into the record lists, in a
// fresh process so that its CPU time and peak memory are its own, and a re-poll with nothing
// new and with one new record. MONITOR_BENCH_MB sets the size (default 100).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "handler/log/LogFormat.h"
#include "monitor/core/LogPoller.h"
#include "monitor/core/RecordStore.h"
#include "platform/Clock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using daskel::handler::LogDateTime;
using daskel::handler::LogFileDate;
using daskel::monitor::LogKind;
using daskel::monitor::LogPoller;
using daskel::monitor::RecordBatch;
using daskel::monitor::RecordStore;

constexpr const char* kProfile = "bench";
constexpr uint64_t kFileLimit = 4000 * 1000;  // the handler's default "Log filesize"

struct Folder {
    fs::path root;
    uint64_t bytes = 0;
    size_t operations = 0;
    size_t errors = 0;

    static Folder& Get() {
        static Folder folder;
        return folder;
    }

    Folder() {
        std::string pattern = (fs::temp_directory_path() / "monitor-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        const char* size = std::getenv("MONITOR_BENCH_MB");
        const uint64_t target = (size != nullptr ? std::strtoull(size, nullptr, 10) : 100) << 20;
        Write(target);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Records of today as the handler writes them, one failure in ten with its errors
    // record and the crypto library's stack.
    void Write(uint64_t target) {
        const std::tm now = daskel::platform::LocalTime(std::chrono::system_clock::now());
        const LogFileDate day{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, 0};
        LogDateTime time{day.year, day.month, day.day, 0, 0, 0};
        Writer operations(root, day, kProfile);
        Writer errors(root, day, daskel::handler::ErrorsLogBaseName(kProfile));
        for (size_t i = 0; operations.bytes + errors.bytes < target; ++i) {
            time = LogDateTime::FromSeconds(
                LogDateTime{day.year, day.month, day.day, 0, 0, 0}.Seconds() +
                static_cast<int64_t>(i / 6));
            const std::string stamp = daskel::handler::FormatLogDateTime(time) + " | ";
            const std::string file = "/srv/exchange/outgoing/report-" + std::to_string(i) + ".txt";
            if (i % 10 == 9) {
                operations.Add(stamp +
                               "Profile: bench | Error | Rule 2. CS profile : 'Bench RSA' "
                               "| Decrypt file " +
                               file + ".p7e (size: 20311) into '" + file +
                               "' (size: 0). File moved to error directory with name " + file +
                               ".p7e\r\n");
                errors.Add(stamp +
                           "QCERT error 0xE0700030 - Data is no valid CMS message. Rule 2. \r\n"
                           "QCERT stek, error number 1\r\nError: Data is no valid CMS message\r\n"
                           "File: Decrypt.cpp\r\nData: '" +
                           file + ".p7e.xtp': no CMS ContentInfo at offset 0\r\n");
                ++this->errors;
            } else {
                operations.Add(stamp +
                               "Profile: bench | Success | Rule 1. CS profile : 'Bench RSA' | "
                               "Encrypt file " +
                               file + " (size: 18231) into '" + file +
                               ".p7e' (size: 19022) (number of recipients - 1, certificates - 1)"
                               "\r\n");
            }
            ++this->operations;
        }
        bytes = operations.bytes + errors.bytes;
    }

    // Appends to a base name's files and rotates them at the handler's size limit.
    struct Writer {
        Writer(const fs::path& folder, const LogFileDate& day, const std::string& base)
            : folder(folder), date(day), base(base) {
            Open();
        }
        void Open() {
            out.close();
            out.open(folder / daskel::handler::MakeLogFileName(date, base), std::ios::binary);
            inFile = 0;
        }
        void Add(const std::string& record) {
            if (inFile > kFileLimit) {
                ++date.number;
                Open();
            }
            out << record;
            inFile += record.size();
            bytes += record.size();
        }
        fs::path folder;
        LogFileDate date;
        std::string base;
        std::ofstream out;
        uint64_t inFile = 0;
        uint64_t bytes = 0;
    };
};

// The window's side of a load: every batch into its record list.
struct Lists {
    RecordStore operations;
    RecordStore errors;
    size_t batches = 0;

    bool Scan(LogPoller& poller) {
        return poller.Scan(
            [&](RecordBatch&& batch) {
                (batch.kind == LogKind::Operations ? operations : errors).Add(std::move(batch));
                ++batches;
                return true;
            },
            [](const daskel::monitor::PollProblem&) {});
    }
};

double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --child-load <folder> <report>: one first load; writes its CPU seconds, its peak resident
// size in KiB and the rows loaded.
int ChildLoad(char** argv) {
    const double before = CpuSeconds();
    LogPoller poller(argv[2], {kProfile});
    Lists lists;
    lists.Scan(poller);
    const double cpu = CpuSeconds() - before;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::ofstream(argv[3]) << cpu << " " << usage.ru_maxrss << " "
                           << lists.operations.Count() + lists.errors.Count();
    return 0;
}

void FirstLoad(benchmark::State& state) {
    Folder& folder = Folder::Get();
    const fs::path report = folder.root.parent_path() / (folder.root.filename().string() + ".txt");
    for (auto _ : state) {
        std::string self = "/proc/self/exe";
        std::string child = "--child-load";
        std::string path = folder.root.string();
        std::string out = report.string();
        char* argv[] = {self.data(), child.data(), path.data(), out.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the loading child failed");
            return;
        }
        double cpu = 0;
        long peakKiB = 0;
        size_t rows = 0;
        std::ifstream(report) >> cpu >> peakKiB >> rows;
        state.SetIterationTime(cpu);
        state.counters["cpu_s"] = cpu;
        state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
        state.counters["log_MiB"] = static_cast<double>(folder.bytes) / (1 << 20);
        state.counters["peak_per_log"] =
            static_cast<double>(peakKiB) * 1024.0 / static_cast<double>(folder.bytes);
        state.counters["rows"] = static_cast<double>(rows);
    }
    fs::remove(report);
}
BENCHMARK(FirstLoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A loaded poller, as the window's worker keeps it between scans.
struct Loaded {
    LogPoller poller{Folder::Get().root, {kProfile}};
    Lists lists;
    Loaded() { lists.Scan(poller); }
    static Loaded& Get() {
        static Loaded loaded;
        return loaded;
    }
};

void RepollNothingNew(benchmark::State& state) {
    Loaded& loaded = Loaded::Get();
    const size_t batches = loaded.lists.batches;
    for (auto _ : state) {
        loaded.lists.Scan(loaded.poller);
    }
    if (loaded.lists.batches != batches) {
        state.SkipWithError("a re-poll found something new");
    }
}
BENCHMARK(RepollNothingNew)->Unit(benchmark::kMicrosecond);

void RepollOneNewRecord(benchmark::State& state) {
    Loaded& loaded = Loaded::Get();
    // The newest operations log of the day.
    fs::path newest;
    LogFileDate best;
    for (const auto& entry : fs::directory_iterator(Folder::Get().root)) {
        const auto date =
            daskel::handler::ParseLogFileName(entry.path().filename().string(), kProfile);
        if (date && (newest.empty() || best < *date)) {
            best = *date;
            newest = entry.path();
        }
    }
    const std::tm now = daskel::platform::LocalTime(std::chrono::system_clock::now());
    const std::string record =
        daskel::handler::LogTimeStamp(now) +
        " | Profile: bench | Success | Rule 1. CS profile : 'Bench RSA' | Encrypt file late\r\n";
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(newest, std::ios::binary | std::ios::app) << record;
        const size_t rows = loaded.lists.operations.Count();
        state.ResumeTiming();
        loaded.lists.Scan(loaded.poller);
        if (loaded.lists.operations.Count() != rows + 1) {
            state.SkipWithError("the new record was not read");
            return;
        }
    }
}
BENCHMARK(RepollOneNewRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child-load") == 0) {
        return ChildLoad(argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
