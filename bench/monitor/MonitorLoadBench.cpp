// The monitor's polling over a log folder holding 100 MB of records of one day (rotated
// files of 4 MB, as the handler writes them), and over a log that is one line of 200 MB:
// the first load into the record lists, in a fresh process so that its CPU time and peak
// memory are its own, next to `grep -c` over the same files, and the same load by the
// program's window (its lists on screen, QT_QPA_PLATFORM's platform, offscreen unless set)
// so that the view's share shows; the 200 MB line also as it is
// written, in pieces of 20 MB with a scan after each; and re-polls of the 100 MB folder with
// nothing new and with one new record. MONITOR_BENCH_MB sets the folder's size (default 100),
// MONITOR_BENCH_LINE_MB the line's (default 200).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTabWidget>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HandlerSandbox.h"
#include "MonitorBenchUsage.h"
#include "handler/log/LogFormat.h"
#include "monitor/app/Alerts.h"
#include "monitor/app/MonitorWindow.h"
#include "monitor/app/RecordsDialog.h"
#include "monitor/core/LogPoller.h"
#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/RecordStore.h"
#include "platform/Clock.h"
#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;
using daskel::bench::CpuSeconds;
using daskel::bench::ThreadCpuSeconds;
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

uint64_t Megabytes(const char* variable, uint64_t fallback) {
    const char* size = std::getenv(variable);
    return (size != nullptr ? std::strtoull(size, nullptr, 10) : fallback) << 20;
}

// A folder whose operations log is one record of `bytes` without a line end yet.
struct LongLineFolder {
    fs::path root;
    fs::path log;
    std::string start;

    LongLineFolder(const char* name, uint64_t bytes) {
        std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
        root = mkdtemp(pattern.data());
        const std::tm now = daskel::platform::LocalTime(std::chrono::system_clock::now());
        const LogFileDate day{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, 0};
        log = root / daskel::handler::MakeLogFileName(day, kProfile);
        std::ofstream(root / daskel::handler::MakeLogFileName(
                                 day, daskel::handler::ErrorsLogBaseName(kProfile)));
        start = daskel::handler::LogTimeStamp(now) + " | Profile: bench | Error | Rule 1. ";
        std::ofstream(log, std::ios::binary) << start;
        if (bytes > 0) {
            Append(bytes, true);
        }
    }
    LongLineFolder(const LongLineFolder&) = delete;
    LongLineFolder& operator=(const LongLineFolder&) = delete;
    ~LongLineFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Append(uint64_t bytes, bool end) {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        const std::string piece(1 << 20, 'x');
        for (uint64_t done = 0; done < bytes; done += piece.size()) {
            out.write(piece.data(),
                      static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), bytes - done)));
        }
        if (end) {
            out << "\r\n";
        }
    }
    static LongLineFolder& Whole() {
        static LongLineFolder folder("monitor-bench-line", Megabytes("MONITOR_BENCH_LINE_MB", 200));
        return folder;
    }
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

struct Usage {
    double cpu = 0;
    long peakKiB = 0;
};

Usage OwnUsage() {
    return {CpuSeconds(), daskel::bench::PeakKiB()};
}

// --child-load <folder> <report>: one first load; writes its CPU seconds, its peak resident
// size in KiB and the rows loaded.
int ChildLoad(char** argv) {
    const double before = CpuSeconds();
    LogPoller poller(argv[2], {kProfile});
    Lists lists;
    lists.Scan(poller);
    const Usage usage = OwnUsage();
    std::ofstream(argv[3]) << usage.cpu - before << " " << usage.peakKiB << " "
                           << lists.operations.Count() + lists.errors.Count();
    return 0;
}

// --child-window <folder> <rows> <report>: one first load by the program's window, its alert
// sound included, until its lists hold all the rows; the same figures as --child-load, and
// the CPU seconds of the window's thread (its start, the lists' views, the painting).
int ChildWindow(char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    std::string store = (fs::temp_directory_path() / "monitor-bench-store-XXXXXX").string();
    if (mkdtemp(store.data()) == nullptr) {
        return 1;
    }
    setenv("DASKEL_REGISTRY", (fs::path(store) / "registry.db").c_str(), 1);
    {
        daskel::platform::RegistryKey key;
        if (daskel::platform::RegistryKey::Create(daskel::monitor::kMonitorKeyPath, key) != 0 ||
            key.SetDword(daskel::monitor::kMonitorTimeoutValue, 1) != 0) {
            return 1;
        }
    }
    const int rows = std::atoi(argv[3]);
    int argc = 1;
    char name[] = "monitor_load_bench";
    char* args[] = {name, nullptr};
    const double before = CpuSeconds();
    const double windowBefore = ThreadCpuSeconds();
    QApplication application(argc, args);
    daskel::monitor::SoundAlerts alerts;
    auto* window = new daskel::monitor::MonitorWindow(argv[2], alerts);
    if (!window->Start()) {
        return 1;
    }
    window->show();
    // The profile's operations in sight, as they come in.
    window->Tabs()->setCurrentIndex(1);
    auto loaded = [&] {
        return window->OperationsPage(0)->Model().rowCount() +
               window->ErrorsPage(0)->Model().rowCount();
    };
    // The program waits in its event loop: so does this, looking at the lists now and then.
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (loaded() >= rows) {
            loop.quit();
        }
    });
    look.start(20);
    loop.exec();
    const Usage usage = OwnUsage();
    std::ofstream(argv[4]) << usage.cpu - before << " " << usage.peakKiB << " " << loaded() << " "
                           << ThreadCpuSeconds() - windowBefore;
    fs::remove_all(store);
    // The worker and the sound end with the process.
    std::fflush(nullptr);
    _exit(0);
}

// --child-growing <unused> <report>: the long line written in pieces of 20 MB, a scan after
// each; the CPU seconds of the scans alone.
int ChildGrowing(char** argv) {
    LongLineFolder folder("monitor-bench-growing", 0);
    const uint64_t total = Megabytes("MONITOR_BENCH_LINE_MB", 200);
    const uint64_t piece = uint64_t{20} << 20;
    LogPoller poller(folder.root, {kProfile});
    Lists lists;
    double cpu = 0;
    for (uint64_t written = 0; written < total; written += piece) {
        const uint64_t bytes = std::min(piece, total - written);
        folder.Append(bytes, written + bytes >= total);
        const double before = CpuSeconds();
        lists.Scan(poller);
        cpu += CpuSeconds() - before;
    }
    std::ofstream(argv[3]) << cpu << " " << OwnUsage().peakKiB << " "
                           << lists.operations.Count() + lists.errors.Count();
    return 0;
}

// Runs this program (or another) as a child and reports its CPU time and peak memory; a
// child of this program writes its own figures into the report it is given.
void RunChild(benchmark::State& state, std::vector<std::string> args, uint64_t bytes,
              bool ownReport) {
    const fs::path report =
        fs::temp_directory_path() / ("monitor-bench-" + std::to_string(getpid()) + ".txt");
    if (ownReport) {
        args.push_back(report.string());
    }
    for (auto _ : state) {
        const daskel::e2e::ProgramRun run = daskel::e2e::RunProgramTimed(args);
        if (run.status != 0) {
            state.SkipWithError("the child failed");
            return;
        }
        double cpu = run.cpuSeconds;
        long peakKiB = run.peakKib;
        if (ownReport) {
            size_t rows = 0;
            double window = -1;
            std::ifstream(report) >> cpu >> peakKiB >> rows >> window;
            state.counters["rows"] = static_cast<double>(rows);
            if (window >= 0) {
                state.counters["window_thread_cpu_s"] = window;
            }
        }
        state.SetIterationTime(cpu);
        state.counters["cpu_s"] = cpu;
        state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
        state.counters["log_MiB"] = static_cast<double>(bytes) / (1 << 20);
    }
    fs::remove(report);
}

std::vector<std::string> LogFiles(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path().string());
    }
    return files;
}

void FirstLoad(benchmark::State& state) {
    Folder& folder = Folder::Get();
    RunChild(state, {"/proc/self/exe", "--child-load", folder.root.string()}, folder.bytes, true);
}
BENCHMARK(FirstLoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void FirstLoadInTheWindow(benchmark::State& state) {
    Folder& folder = Folder::Get();
    RunChild(state,
             {"/proc/self/exe", "--child-window", folder.root.string(),
              std::to_string(folder.operations + folder.errors)},
             folder.bytes, true);
}
BENCHMARK(FirstLoadInTheWindow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void GrepCountFolder(benchmark::State& state) {
    Folder& folder = Folder::Get();
    std::vector<std::string> args{"grep", "-c", "Profile: bench"};
    for (auto& file : LogFiles(folder.root)) {
        args.push_back(file);
    }
    RunChild(state, args, folder.bytes, false);
}
BENCHMARK(GrepCountFolder)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void FirstLoadLongLine(benchmark::State& state) {
    LongLineFolder& folder = LongLineFolder::Whole();
    RunChild(state, {"/proc/self/exe", "--child-load", folder.root.string()},
             fs::file_size(folder.log), true);
}
BENCHMARK(FirstLoadLongLine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void GrepCountLongLine(benchmark::State& state) {
    LongLineFolder& folder = LongLineFolder::Whole();
    RunChild(state, {"grep", "-c", "Profile: bench", folder.log.string()},
             fs::file_size(folder.log), false);
}
BENCHMARK(GrepCountLongLine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void LongLineWrittenInPieces(benchmark::State& state) {
    RunChild(state, {"/proc/self/exe", "--child-growing", "-"},
             Megabytes("MONITOR_BENCH_LINE_MB", 200), true);
}
BENCHMARK(LongLineWrittenInPieces)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
    if (argc == 5 && std::strcmp(argv[1], "--child-window") == 0) {
        return ChildWindow(argv);
    }
    if (argc == 4 && std::strcmp(argv[1], "--child-growing") == 0) {
        return ChildGrowing(argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
