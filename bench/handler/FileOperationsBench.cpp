// The file operations next to the system's own tools on the same files: HASH of a large file
// and `openssl dgst` with the gost engine; B64E and B64D and `base64`; PACK of 5,000 files of
// 4 KiB and `zip -q -r` (at its default level, and at level 9, PACK's: archive_bytes compares
// what each archive takes; each alone, and followed by a sync of the file system; with -m,
// which deletes the files as PACK does; and `rm` of the files alone, the deletions' share);
// UNPK of that archive and `unzip -q` (alone, and followed by a sync of the file system, as
// UNPK's files are made durable); MOVE of those files and a shell loop of `mv`. PACK and UNPK
// run with the recovery journal the handler keeps. Each side runs in a process of its own, so
// that the peak memory reported (peak_MiB) is that side's alone; a side the bench runs in a
// child of its own reports its processor time too (cpu_s: user and system, all threads).
// DASKEL_BENCH_LARGE_MIB sets the large file's size (default 1024), DASKEL_BENCH_SMALL_FILES
// the number of small files (default 5000; past 65,535 an archive needs its ZIP64 end
// records).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HandlerSandbox.h"
#include "PkiFixture.h"
#include "handler/common/protocol/RecoveryJournal.h"
#include "handler/config/ProfileSettings.h"
#include "handler/ops/files/FileOperations.h"
#include "platform/OutputFile.h"
#include "zorp1/zorp1.h"

namespace {

namespace fs = std::filesystem;
using namespace daskel::handler;
using Clock = std::chrono::steady_clock;

constexpr size_t kSmallSize = 4096;

int SmallFileCount() {
    const char* count = std::getenv("DASKEL_BENCH_SMALL_FILES");
    return count != nullptr ? std::atoi(count) : 5000;
}
const int kSmallFiles = SmallFileCount();

uint64_t LargeSize() {
    const char* mib = std::getenv("DASKEL_BENCH_LARGE_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// Half random, half text, as files that arrive mostly are.
void WritePattern(const fs::path& path, uint64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t done = 0; done < size;) {
        for (size_t i = 0; i < chunk.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            chunk[i] = (i / 2048) % 2 == 0 ? static_cast<char>(x) : "payment order "[i % 14];
        }
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - done));
        out.write(chunk.data(), n);
        done += static_cast<uint64_t>(n);
    }
}

struct Outcome {
    double seconds = 0;
    long peakKib = 0;
    bool ok = false;
    double cpuSeconds = -1;  // user and system time of a side run in a child of ours
};

// What the setup wrote goes to disk before a side is timed, so that a side which makes its
// own output durable does not pay for the setup's as well.
void SettleDisk() {
    ::sync();
}

// Runs work in a child process, timed there (what it sets up before is not counted).
Outcome InChild(const std::function<void()>& setup, const std::function<bool()>& work) {
    SettleDisk();
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        setup();
        const auto start = Clock::now();
        const bool ok = work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        (void)!write(pipeFds[1], &seconds, sizeof seconds);
        _exit(ok ? 0 : 1);
    }
    close(pipeFds[1]);
    Outcome outcome;
    const bool timed = read(pipeFds[0], &outcome.seconds, sizeof outcome.seconds) ==
                       static_cast<ssize_t>(sizeof outcome.seconds);
    close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        outcome.ok = timed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        outcome.peakKib = usage.ru_maxrss;
        const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        outcome.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return outcome;
}

Outcome Tool(const std::vector<std::string>& argv) {
    SettleDisk();
    const daskel::e2e::ProgramRun run = daskel::e2e::RunProgramTimed(argv);
    return {run.seconds, run.peakKib, run.status == 0};
}

void Report(benchmark::State& state, const Outcome& run, uint64_t files, uint64_t bytes) {
    if (!run.ok) {
        state.SkipWithError("the run failed");
        return;
    }
    state.SetIterationTime(run.seconds);
    state.counters["files_per_s"] = static_cast<double>(files) / run.seconds;
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / run.seconds;
    state.counters["peak_MiB"] = static_cast<double>(run.peakKib) / 1024.0;
    if (run.cpuSeconds >= 0) {
        state.counters["cpu_s"] = run.cpuSeconds;
    }
}

// The size of the one archive in folder.
void ReportArchive(benchmark::State& state, const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        state.counters["archive_bytes"] = static_cast<double>(fs::file_size(e.path()));
    }
}

// A private folder with in/out/err/logs and a profile of one rule over them.
struct Bench {
    explicit Bench(const std::string& name) {
        root =
            fs::temp_directory_path() / ("daskel-bench-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(root);
        for (const char* sub : {"in", "out", "err", "logs", "tool"}) {
            fs::create_directories(root / sub);
        }
        RuleSettings rule;
        rule.PathIn = (root / "in").string();
        rule.PathOut = (root / "out").string();
        rule.PathError = (root / "err").string();
        profile.Rules.push_back(rule);
    }
    ~Bench() { fs::remove_all(root); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "in")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void SmallFiles(const fs::path& folder) const {
        for (int i = 0; i < kSmallFiles; ++i) {
            WritePattern(folder / ("order" + std::to_string(i) + ".txt"), kSmallSize,
                         static_cast<uint32_t>(i));
        }
    }

    fs::path root;
    ProfileSettings profile;
};

// Files written a moment ago look busy to the probe that stands in for leases where those
// are refused; give them the age of files that have arrived.
void Age(const fs::path& folder) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const auto& e : fs::directory_iterator(folder)) {
        fs::last_write_time(e.path(), old);
    }
}

// The recovery journal the handler keeps while a profile runs (its marks, notes and syncs are
// part of PACK's and UNPK's cost), in a state folder of the bench's own; for a child's setup.
std::unique_ptr<RecoveryJournal> RunningJournal(const Bench& b) {
    ::setenv("XDG_STATE_HOME", (b.root / "state").c_str(), 1);
    std::unique_ptr<JournalFile> file;
    bool held = false;
    if (JournalFile::Open(JournalFile::ScopeOf("bench"), file, held) != 0 || held) {
        std::abort();
    }
    auto journal = std::make_unique<RecoveryJournal>(std::move(file));
    journal->Restart({});
    SetCurrentJournal(journal.get());
    daskel::platform::SetPartLedger(journal.get());
    return journal;
}

void BM_Hash(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("hash");
        WritePattern(b.root / "in" / "large.bin", LargeSize(), 1);
        Age(b.root / "in");
        b.profile.Rules[0].ZCSProfile = "Bench GOST";
        std::vector<CsProfileContext> contexts(1, CsProfileContext("Bench GOST"));
        const Outcome run = InChild(
            [&] {
                zorp1test::UseFreshRegistry();
                zorp1test::RegisterProfile(
                    "Bench GOST", zorp1test::TestPki::Get().Spec("Bench GOST", "gost-both"));
                QCERT_CTX ctx = nullptr;
                QCERT_Initialize("Bench GOST", QCERT_INIT_OWN_KEY, &ctx);
                contexts[0].IsInitialized = 1;
                contexts[0].LibraryContext = ctx;
            },
            [&] {
                std::vector<std::string> files = {"large.bin"};
                return HashRuleFiles(files, contexts, 0, b.profile, b.root / "logs", "bench",
                                     "hsh") == 0 &&
                       fs::exists(b.root / "out" / "large.bin.hsh");
            });
        Report(state, run, 1, LargeSize());
    }
}

void BM_OpensslDgst(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("dgst");
        WritePattern(b.root / "in" / "large.bin", LargeSize(), 1);
        Report(state,
               Tool({"openssl", "dgst", "-engine", "gost", "-md_gost12_256",
                     (b.root / "in" / "large.bin").string()}),
               1, LargeSize());
    }
}

// encode: B64E of the large file, else B64D of its Base64 text.
void BM_Base64(benchmark::State& state, bool encode) {
    for (auto _ : state) {
        Bench b(encode ? "b64e" : "b64d");
        WritePattern(b.root / "tool" / "large.bin", LargeSize(), 2);
        if (encode) {
            fs::rename(b.root / "tool" / "large.bin", b.root / "in" / "large.bin");
        } else if (!Tool({"sh", "-c", "base64 -w 76 \"$0\" > \"$1\"",
                          (b.root / "tool" / "large.bin").string(),
                          (b.root / "in" / "large.bin.b64").string()})
                        .ok) {
            state.SkipWithError("could not make the Base64 text");
        }
        Age(b.root / "in");
        const uint64_t bytes =
            fs::file_size(b.root / "in" / (encode ? "large.bin" : "large.bin.b64"));
        const Outcome run =
            InChild([] {},
                    [&] {
                        std::vector<std::string> files = b.Files();
                        return (encode ? Base64EncodeRuleFiles(files, 0, b.profile, b.root / "logs",
                                                               "bench", "b64")
                                       : Base64DecodeRuleFiles(files, 0, b.profile, b.root / "logs",
                                                               "bench", "b64", {})) == 0 &&
                               !fs::is_empty(b.root / "out");
                    });
        Report(state, run, 1, bytes);
    }
}

void BM_Base64Tool(benchmark::State& state, bool encode) {
    for (auto _ : state) {
        Bench b(encode ? "base64" : "base64d");
        const fs::path plain = b.root / "in" / "large.bin";
        WritePattern(plain, LargeSize(), 2);
        fs::path input = plain;
        if (!encode) {
            input = b.root / "in" / "large.bin.b64";
            Tool({"sh", "-c", "base64 -w 76 \"$0\" > \"$1\"", plain.string(), input.string()});
            fs::remove(plain);
        }
        const uint64_t bytes = fs::file_size(input);
        Report(
            state,
            Tool({"sh", "-c",
                  encode ? "exec base64 -w 76 \"$0\" > \"$1\"" : "exec base64 -d \"$0\" > \"$1\"",
                  input.string(), (b.root / "out" / "result").string()}),
            1, bytes);
    }
}

void BM_Pack(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("pack");
        b.SmallFiles(b.root / "in");
        Age(b.root / "in");
        std::unique_ptr<RecoveryJournal> journal;
        const Outcome run = InChild([&] { journal = RunningJournal(b); },
                                    [&] {
                                        std::vector<std::string> files = b.Files();
                                        uint64_t last = 0;
                                        return PackRuleFiles(files, 0, b.profile, b.root / "logs",
                                                             "bench", "zip", &last) == 0 &&
                                               fs::is_empty(b.root / "in");
                                    });
        Report(state, run, kSmallFiles, kSmallFiles * kSmallSize);
        ReportArchive(state, b.root / "out");
    }
}

// move: zip -m, which deletes the files it packed, as PACK does; level: zip's -1 to -9;
// synced: the archive made durable afterwards (`sync -f`), as PACK makes its archive durable
// before it names it.
void BM_ZipTool(benchmark::State& state, bool move, int level, bool synced) {
    for (auto _ : state) {
        Bench b("zip");
        b.SmallFiles(b.root / "in");
        const std::string zip = std::string("cd \"$0\" && ") + (synced ? "" : "exec ") +
                                "zip -q -r -" + std::to_string(level) + (move ? " -m" : "") +
                                " \"$1\" ." + (synced ? " && exec sync -f \"$1\"" : "");
        Report(state,
               Tool({"sh", "-c", zip, (b.root / "in").string(),
                     (b.root / "out" / "all.zip").string()}),
               kSmallFiles, kSmallFiles * kSmallSize);
        ReportArchive(state, b.root / "out");
    }
}

// The deletion of the small files alone (`rm`), which PACK's sources and zip -m's cost on top
// of the archive: on a file system that discards freed blocks at once, each waits for the disk.
void BM_RemoveTool(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("rm");
        b.SmallFiles(b.root / "in");
        Report(state, Tool({"sh", "-c", "cd \"$0\" && exec rm -f -- *", (b.root / "in").string()}),
               kSmallFiles, kSmallFiles * kSmallSize);
    }
}

// The archive of the small files as zip makes it (the same for both sides).
void MakeArchive(const Bench& b, const fs::path& archive) {
    b.SmallFiles(b.root / "tool");
    Tool({"sh", "-c", "cd \"$0\" && exec zip -q -r \"$1\" .", (b.root / "tool").string(),
          archive.string()});
    fs::remove_all(b.root / "tool");
}

void BM_Unpack(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("unpk");
        MakeArchive(b, b.root / "in" / "all.zip");
        Age(b.root / "in");
        std::unique_ptr<RecoveryJournal> journal;
        const Outcome run = InChild([&] { journal = RunningJournal(b); },
                                    [&] {
                                        std::vector<std::string> files = {"all.zip"};
                                        return UnpackRuleFiles(files, 0, b.profile, b.root / "logs",
                                                               "bench") == 0 &&
                                               fs::is_empty(b.root / "in");
                                    });
        Report(state, run, kSmallFiles, kSmallFiles * kSmallSize);
    }
}

// With synced, the unpacked files are made durable afterwards (`sync -f`, one sync of the
// file system, as UNPK makes its files durable before it names them): unzip alone leaves them
// in memory when its time is taken.
void BM_UnzipTool(benchmark::State& state, bool synced) {
    for (auto _ : state) {
        Bench b("unzip");
        MakeArchive(b, b.root / "in" / "all.zip");
        const std::string unzip = "unzip -q \"$0\" -d \"$1\"";
        Report(state,
               Tool({"sh", "-c", synced ? unzip + " && sync -f \"$1\"" : unzip,
                     (b.root / "in" / "all.zip").string(), (b.root / "out").string()}),
               kSmallFiles, kSmallFiles * kSmallSize);
    }
}

void BM_Move(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("move");
        b.SmallFiles(b.root / "in");
        Age(b.root / "in");
        const Outcome run =
            InChild([] {},
                    [&] {
                        std::vector<std::string> files = b.Files();
                        return MoveRuleFiles(files, 0, b.profile, b.root / "logs", "bench") == 0 &&
                               fs::is_empty(b.root / "in");
                    });
        Report(state, run, kSmallFiles, kSmallFiles * kSmallSize);
    }
}

void BM_MvLoop(benchmark::State& state) {
    for (auto _ : state) {
        Bench b("mv");
        b.SmallFiles(b.root / "in");
        Report(state,
               Tool({"sh", "-c", "for f in \"$0\"/*; do mv \"$f\" \"$1\"/ || exit 1; done",
                     (b.root / "in").string(), (b.root / "out").string()}),
               kSmallFiles, kSmallFiles * kSmallSize);
    }
}

BENCHMARK(BM_Hash)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Base64, encode, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Base64Tool, encode, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Base64, decode, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Base64Tool, decode, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZipTool, keep, false, 6, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZipTool, synced, false, 6, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZipTool, move_synced, true, 6, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveTool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZipTool, move_level9, true, 9, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZipTool, move_level9_synced, true, 9, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnzipTool, plain, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnzipTool, synced, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Move)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MvLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
