// Durable small files while another process writes gigabytes to the same file system. Side by
// side in one run, quiet and then under that writer (`dd` of DASKEL_BENCH_WRITER_MIB, default
// 3072, written again and again until the side is measured):
//   - 1,000 durable writes of 4 KiB in batches of 16 (each written under a work name, the
//     batch's data synced, each renamed, the folder synced), the batch's data synced by one
//     syncfs of the file system, or by each file's own fdatasync side by side (the platform's
//     SyncDataTogether, which the handler uses);
//   - the handler's ENCR of 1,000 files of 4 KiB, timed from its first record to its last.
// The summary gives each side's files per second in each state and the busy/quiet ratio; the
// handler's goal is to keep at least half its quiet rate under the writer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HandlerBenchSupport.h"
#include "PkiFixture.h"
#include "platform/OpenFiles.h"
#include "platform/Publishing.h"

extern char** environ;

namespace {

using namespace daskel::bench;
using daskel::e2e::HandlerSandbox;
using daskel::e2e::RuleFolders;
using zorp1test::TestPki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kIdentity = "rsa-both";
constexpr int kBatch = 16;

// Files per second of each side: rates["syncfs quiet"][round].
std::map<std::string, std::vector<double>> rates;

void Note(benchmark::State& state, const std::string& side, double seconds, int files) {
    Report(state, seconds, static_cast<uint64_t>(files), static_cast<uint64_t>(files) * kSmallSize,
           0);
    rates[side].push_back(files / seconds);
}

uint64_t WriterMib() {
    const char* env = std::getenv("DASKEL_BENCH_WRITER_MIB");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : 3072;
}

// Another process writing a large file in folder over and over, from its start until it is
// destroyed; the file goes with it. Start() returns once it has written a few hundred MiB, so
// that the file system has plenty to write back when the side begins.
class BusyWriter {
  public:
    explicit BusyWriter(const fs::path& folder) : file_(folder / "busy-writer.bin") {}
    ~BusyWriter() { Stop(); }
    BusyWriter(const BusyWriter&) = delete;
    BusyWriter& operator=(const BusyWriter&) = delete;

    bool Start() {
        const std::string loop =
            "while :; do dd if=/dev/zero of=\"$0\" bs=1M count=" + std::to_string(WriterMib()) +
            " status=none || exit 1; done";
        std::vector<std::string> words = {"sh", "-c", loop, file_.string()};
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, dd included
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawnp(&pid_, "sh", nullptr, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            pid_ = 0;
            return false;
        }
        const uint64_t enough = std::min<uint64_t>(WriterMib(), 512) << 20;
        std::error_code ec;
        while (fs::file_size(file_, ec) < enough || ec) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        std::error_code ec;
        fs::remove(file_, ec);
    }

  private:
    fs::path file_;
    pid_t pid_ = 0;
};

enum class BatchSync { Syncfs, EachFdatasync };

// 1,000 durable 4 KiB writes in batches of 16; false when a call failed.
bool DurableBatches(const fs::path& out, BatchSync how) {
    using daskel::platform::UniqueFd;
    const std::string bytes = daskel::e2e::Pattern(kSmallSize, 1);
    UniqueFd folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return false;
    }
    for (int first = 0; first < kSmallFiles; first += kBatch) {
        const int end = std::min(first + kBatch, kSmallFiles);
        std::vector<UniqueFd> files;
        std::vector<int> fds;
        for (int i = first; i < end; ++i) {
            const std::string part = ".f" + std::to_string(i) + ".part";
            files.emplace_back(::openat(folder.Get(), part.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (!files.back() || ::write(files.back().Get(), bytes.data(), bytes.size()) !=
                                     static_cast<ssize_t>(bytes.size())) {
                return false;
            }
            fds.push_back(files.back().Get());
        }
        if (how == BatchSync::Syncfs) {
            if (::syncfs(folder.Get()) != 0) {
                return false;
            }
        } else {
            std::vector<uint32_t> codes;
            daskel::platform::SyncDataTogether(fds, codes);
            if (std::any_of(codes.begin(), codes.end(), [](uint32_t c) { return c != 0; })) {
                return false;
            }
        }
        for (int i = first; i < end; ++i) {
            const std::string part = ".f" + std::to_string(i) + ".part";
            const std::string name = "f" + std::to_string(i) + ".dat";
            if (::renameat(folder.Get(), part.c_str(), folder.Get(), name.c_str()) != 0) {
                return false;
            }
        }
        if (::fsync(folder.Get()) != 0) {
            return false;
        }
    }
    return true;
}

// Runs a side quiet or under the writer, in a sandbox's folders on the benchmark's file system.
template <typename Side>
void UnderLoad(benchmark::State& state, bool busy, HandlerSandbox& box, Side side) {
    BusyWriter writer(box.Root());
    if (busy && !writer.Start()) {
        state.SkipWithError("the writer did not start");
        return;
    }
    side();
}

const char* State(bool busy) {
    return busy ? "busy" : "quiet";
}

void BM_DurableBatches(benchmark::State& state, BatchSync how, bool busy) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path out = box.Root() / "out";
        fs::create_directories(out);
        UnderLoad(state, busy, box, [&] {
            const auto start = Clock::now();
            const bool ok = DurableBatches(out, how);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("a durable write failed");
                return;
            }
            Note(state,
                 std::string(how == BatchSync::Syncfs ? "syncfs" : "fdatasync") + " " + State(busy),
                 seconds, kSmallFiles);
        });
    }
}

void BM_HandlerEncrypt(benchmark::State& state, bool busy) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile(BenchCsProfile(kIdentity), kIdentity);
        const RuleFolders rule =
            box.AddRule({.operation = "ENCR",
                         .csProfile = BenchCsProfile(kIdentity),
                         .recipients = {TestPki::Get().Identity(kIdentity).subject}});
        PatternFiles(rule.in, kSmallFiles, kSmallSize);
        ::sync();  // the inputs are on disk before the side is timed
        UnderLoad(state, busy, box, [&] {
            const HandlerRun run = TimeHandler(box, kSmallFiles, state);
            Note(state, std::string("ENCR handler ") + State(busy), run.seconds, kSmallFiles);
        });
    }
}

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

void PrintSummary(int rounds) {
    std::printf(
        "\nfiles per second of 1,000 x 4 KiB, quiet and while another process writes "
        "%llu MiB again and again (load average at the end: %.1f)\n",
        static_cast<unsigned long long>(WriterMib()), LoadAverage());
    for (const char* side : {"syncfs", "fdatasync", "ENCR handler"}) {
        for (int r = 0; r < rounds; ++r) {
            const double quiet = rates[std::string(side) + " quiet"].at(r);
            const double busy = rates[std::string(side) + " busy"].at(r);
            std::printf("  round %d %-13s quiet %6.0f/s  busy %6.0f/s  busy/quiet %4.0f%%\n", r + 1,
                        side, quiet, busy, 100 * busy / quiet);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* env = std::getenv("DASKEL_BENCH_ROUNDS");
    const int rounds = std::max(1, env != nullptr ? std::atoi(env) : 1);
    for (int r = 0; r < rounds; ++r) {
        const std::string round = "/round" + std::to_string(r + 1);
        for (const bool busy : {false, true}) {
            const std::string state = std::string("/") + State(busy) + round;
            benchmark::RegisterBenchmark(("durable_batches_syncfs" + state).c_str(),
                                         BM_DurableBatches, BatchSync::Syncfs, busy)
                ->Iterations(1)
                ->UseManualTime();
            benchmark::RegisterBenchmark(("durable_batches_fdatasync" + state).c_str(),
                                         BM_DurableBatches, BatchSync::EachFdatasync, busy)
                ->Iterations(1)
                ->UseManualTime();
            benchmark::RegisterBenchmark(("handler_ENCR" + state).c_str(), BM_HandlerEncrypt, busy)
                ->Iterations(1)
                ->UseManualTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    const bool complete =
        rates.size() == 6 && std::all_of(rates.begin(), rates.end(), [&](auto& e) {
            return static_cast<int>(e.second.size()) == rounds;
        });
    if (complete) {
        PrintSummary(rounds);
    }
    benchmark::Shutdown();
    return complete ? 0 : 1;
}
