// Small files at the speed of the disk. ENCR, DECR, SIGN and CHCK of 1,000 files of 4 KiB
// through a running daskel-handler, next to the shell loop an operator would run instead (one
// `openssl cms` per file) and next to the disk's own limit for the same files: each written to
// a fresh name, synced, renamed and its folder synced, which is what one durable output costs
// at the least.
//
// The handler's rate is taken from its first record to its last (the files are in place when it
// starts; its start is not what is measured). The machine may be shared: every operation is
// measured in each of DASKEL_BENCH_ROUNDS rounds (default 3), its three sides close together,
// and the summary gives each round's ratios with the load average, and their medians.
// DASKEL_BENCH_OTHER_HANDLER adds another handler program (an earlier build, say) as a fourth
// side of each operation, so that two versions are compared in the same conditions.
#include <fcntl.h>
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
#include "zorp1/zorp1.h"

namespace {

using namespace daskel::bench;
using daskel::e2e::HandlerSandbox;
using daskel::e2e::RuleFolders;
using zorp1test::TestPki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kIdentity = "rsa-both";

// Files per second of each side in each round: rates["ENCR handler"][round].
std::map<std::string, std::vector<double>> rates;
std::vector<double> loads;

void Note(benchmark::State& state, const std::string& side, double seconds, int files) {
    Report(state, seconds, static_cast<uint64_t>(files), static_cast<uint64_t>(files) * kSmallSize,
           0);
    rates[side].push_back(files / seconds);
}

// The loop an operator runs: one openssl process per file of $0, writing into $1.
std::string OpensslLoop(const std::string& operation, const fs::path& cas) {
    const auto& who = TestPki::Get().Identity(kIdentity);
    const std::string each = "for f in \"$0\"/*; do openssl cms ";
    if (operation == "ENCR") {
        return each +
               "-encrypt -binary -outform DER -aes256 -in \"$f\" -out \"$1/${f##*/}.p7e\" '" +
               who.certificate.string() + "' || exit 1; done";
    }
    if (operation == "DECR") {
        return each + "-decrypt -binary -inform DER -in \"$f\" -out \"$1/${f##*/}.out\" -recip '" +
               who.certificate.string() + "' -inkey '" + who.privateKey.string() +
               "' || exit 1; done";
    }
    if (operation == "SIGN") {
        return each + "-sign -binary -nodetach -outform DER -in \"$f\" -out \"$1/${f##*/}.p7s\"" +
               SignerArgs(kIdentity) + " || exit 1; done";
    }
    return each + "-verify -binary -inform DER -in \"$f\" -CAfile '" + cas.string() +
           "' -out \"$1/${f##*/}.out\" 2>/dev/null || exit 1; done";
}

// The inputs of an operation in folder: plain files for ENCR and SIGN, files encrypted for the
// identity (by openssl) for DECR, files signed by it (by the library) for CHCK.
void MakeInputs(const std::string& operation, const fs::path& work, const fs::path& folder,
                benchmark::State& state) {
    if (operation == "ENCR" || operation == "SIGN") {
        PatternFiles(folder, kSmallFiles, kSmallSize);
        return;
    }
    const fs::path plain = work / "plain";
    PatternFiles(plain, kSmallFiles, kSmallSize);
    fs::create_directories(folder);
    if (operation == "DECR") {
        if (Run({"sh", "-c", OpensslLoop("ENCR", {}), plain.string(), folder.string()}) < 0) {
            state.SkipWithError("could not make the encrypted inputs");
        }
    } else {
        SignedCopies(plain, folder, kIdentity, state);
    }
    fs::remove_all(plain);
    ::sync();  // arrived files are on disk before either side is timed
}

// How many records of the rules the operations logs hold. Polled every few milliseconds: each
// call reads only what was appended since the last (whole lines), so that the poll does not
// compete with the handler for the processor.
class RuleRecordCounter {
  public:
    explicit RuleRecordCounter(const HandlerSandbox& box) : box_(box) {}

    size_t Count() {
        for (const auto& name : daskel::e2e::Names(box_.Logs())) {
            if (name.find(" - errors.txt") == std::string::npos) {
                ReadOn(box_.Logs() / name, read_[name]);
            }
        }
        return count_;
    }

  private:
    void ReadOn(const fs::path& log, off_t& offset) {
        const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char buffer[1 << 16];
        std::string text;
        ssize_t n;
        while ((n = ::pread(fd, buffer, sizeof buffer, offset + static_cast<off_t>(text.size()))) >
               0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        const size_t end = text.rfind('\n');
        if (end == std::string::npos) {
            return;
        }
        text.resize(end + 1);
        for (size_t at = text.find(" | Rule "); at != std::string::npos;
             at = text.find(" | Rule ", at + 1)) {
            ++count_;
        }
        offset += static_cast<off_t>(text.size());
    }

    const HandlerSandbox& box_;
    std::map<std::string, off_t> read_;
    size_t count_ = 0;
};

// A second handler program to measure beside this build's (another version, say), side by
// side in the same rounds: DASKEL_BENCH_OTHER_HANDLER names it.
const char* OtherHandler() {
    return std::getenv("DASKEL_BENCH_OTHER_HANDLER");
}

void BM_Handler(benchmark::State& state, const std::string& operation, bool other) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        if (other) {
            box.SetExecutable(OtherHandler());
        }
        box.AddCsProfile(BenchCsProfile(kIdentity), kIdentity);
        daskel::e2e::RuleSpec spec{.operation = operation, .csProfile = BenchCsProfile(kIdentity)};
        if (operation == "ENCR") {
            spec.recipients = {TestPki::Get().Identity(kIdentity).subject};
        }
        const RuleFolders rule = box.AddRule(spec);
        MakeInputs(operation, box.Root(), rule.in, state);
        box.Start();
        // First record to last: the running handler's rate over the other 999 files.
        RuleRecordCounter records(box);
        Clock::time_point first;
        while (true) {
            const size_t done = records.Count();
            const auto now = Clock::now();
            if (done >= 1 && first == Clock::time_point()) {
                first = now;
            }
            if (done >= static_cast<size_t>(kSmallFiles)) {
                const double seconds = std::chrono::duration<double>(now - first).count();
                Note(state, operation + (other ? " other" : " handler"), seconds, kSmallFiles - 1);
                break;
            }
            if (!box.Running()) {
                state.SkipWithError("the handler ended before every file was handled");
                break;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(first == Clock::time_point() ? 1 : 5));
        }
        box.Stop();
    }
}

void BM_OpensslLoop(benchmark::State& state, const std::string& operation) {
    for (auto _ : state) {
        HandlerSandbox box("bench");  // its private folders, and the CS profile of the inputs
        box.AddCsProfile(BenchCsProfile(kIdentity), kIdentity);
        const fs::path in = box.Root() / "in";
        MakeInputs(operation, box.Root(), in, state);
        fs::create_directories(box.Root() / "out");
        const HandlerRun run = TimeCommand({"sh", "-c", OpensslLoop(operation, CaFile(box.Root())),
                                            in.string(), (box.Root() / "out").string()},
                                           state);
        Note(state, operation + " openssl", run.seconds, kSmallFiles);
    }
}

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The least a durable output costs: written under a fresh name, synced, renamed, its folder
// synced; 1,000 times.
void BM_DurableWrite(benchmark::State& state) {
    loads.push_back(LoadAverage());  // each round starts here
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path out = box.Root() / "out";
        fs::create_directories(out);
        const std::string bytes = daskel::e2e::Pattern(kSmallSize, 1);
        const int folder = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto start = Clock::now();
        bool ok = folder >= 0;
        for (int i = 0; ok && i < kSmallFiles; ++i) {
            const std::string name = "f" + std::to_string(i) + ".dat";
            const std::string part = "." + name + ".part";
            const int fd =
                ::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ok = fd >= 0 &&
                 ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                 ::fsync(fd) == 0;
            ok = ::close(fd) == 0 && ok;
            ok = ok && ::renameat(folder, part.c_str(), folder, name.c_str()) == 0 &&
                 ::fsync(folder) == 0;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (folder >= 0) {
            ::close(folder);
        }
        if (!ok) {
            state.SkipWithError("the durable write failed");
        }
        Note(state, "disk durable write", seconds, kSmallFiles);
    }
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintSummary(int rounds) {
    std::printf(
        "\nfiles per second of 1,000 x 4 KiB; x: handler / openssl loop; disk: handler / "
        "durable write\n");
    for (int r = 0; r < rounds; ++r) {
        const double disk = rates["disk durable write"].at(r);
        std::printf("round %d (load %.1f): durable write %.0f/s\n", r + 1, loads.at(r), disk);
        for (const char* op : {"ENCR", "DECR", "SIGN", "CHCK"}) {
            const double handler = rates[std::string(op) + " handler"].at(r);
            const double loop = rates[std::string(op) + " openssl"].at(r);
            std::printf("  %s handler %7.0f/s  openssl %5.1f/s  %5.1fx  disk %3.0f%%\n", op,
                        handler, loop, handler / loop, 100 * handler / disk);
            if (OtherHandler() != nullptr) {
                const double other = rates[std::string(op) + " other"].at(r);
                std::printf("  %s other   %7.0f/s  %5.1fx  disk %3.0f%%\n", op, other, other / loop,
                            100 * other / disk);
            }
        }
    }
    std::printf("medians of the rounds' ratios:\n");
    for (const char* op : {"ENCR", "DECR", "SIGN", "CHCK"}) {
        std::vector<double> x, disk;
        for (int r = 0; r < rounds; ++r) {
            const double handler = rates[std::string(op) + " handler"].at(r);
            x.push_back(handler / rates[std::string(op) + " openssl"].at(r));
            disk.push_back(handler / rates["disk durable write"].at(r));
        }
        std::printf("  %s %5.1fx openssl, %3.0f%% of the durable write\n", op, Median(x),
                    100 * Median(disk));
        if (OtherHandler() != nullptr) {
            std::vector<double> ox, odisk;
            for (int r = 0; r < rounds; ++r) {
                const double other = rates[std::string(op) + " other"].at(r);
                ox.push_back(other / rates[std::string(op) + " openssl"].at(r));
                odisk.push_back(other / rates["disk durable write"].at(r));
            }
            std::printf("  %s other: %5.1fx openssl, %3.0f%% of the durable write\n", op,
                        Median(ox), 100 * Median(odisk));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* env = std::getenv("DASKEL_BENCH_ROUNDS");
    const int rounds = std::max(1, env != nullptr ? std::atoi(env) : 3);
    // The rounds one after another in one run (the benchmark library runs only once).
    for (int r = 0; r < rounds; ++r) {
        const std::string round = "/round" + std::to_string(r + 1);
        benchmark::RegisterBenchmark(("durable_write" + round).c_str(), BM_DurableWrite)
            ->Iterations(1)
            ->UseManualTime();
        for (const std::string op : {"ENCR", "DECR", "SIGN", "CHCK"}) {
            benchmark::RegisterBenchmark(("handler_" + op + round).c_str(), BM_Handler, op, false)
                ->Iterations(1)
                ->UseManualTime();
            if (OtherHandler() != nullptr) {
                benchmark::RegisterBenchmark(("other_handler_" + op + round).c_str(), BM_Handler,
                                             op, true)
                    ->Iterations(1)
                    ->UseManualTime();
            }
            benchmark::RegisterBenchmark(("openssl_loop_" + op + round).c_str(), BM_OpensslLoop, op)
                ->Iterations(1)
                ->UseManualTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    const size_t sides = OtherHandler() != nullptr ? 13 : 9;
    const bool complete = rates.size() == sides && static_cast<int>(loads.size()) == rounds &&
                          std::all_of(rates.begin(), rates.end(), [&](auto& e) {
                              return static_cast<int>(e.second.size()) == rounds;
                          });
    if (complete) {
        PrintSummary(rounds);
    }
    benchmark::Shutdown();
    return complete ? 0 : 1;
}
