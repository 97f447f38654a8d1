// Small files at the speed of the disk and of every core. ENCR, DECR, SIGN and CHCK of 1,000
// files of 4 KiB through a running daskel-handler, next to the shell loop an operator would run
// instead (one `openssl cms` per file), next to that loop spread over every core by
// `xargs -P<cores>`, and next to the machine's limits for the same files: the disk's (each file
// written to a fresh name, synced, renamed and its folder synced, which is what one durable
// output costs at the least; one after the other, and on every core at once) and the
// processor's (the key's private operations per second on one core, times the cores).
//
// The handler's rate is taken from its first record to its last (the files are in place when it
// starts; its start is not what is measured). The machine may be shared: every operation is
// measured in each of DASKEL_BENCH_ROUNDS rounds (default 3), its three sides close together,
// and the summary gives each round's ratios with the load average, and their medians.
// DASKEL_BENCH_OTHER_HANDLER adds another handler program (an earlier build, say) as a fourth
// side of each operation, so that two versions are compared in the same conditions.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HandlerBenchSupport.h"
#include "PkiFixture.h"
#include "handler/common/protocol/RuleFileTask.h"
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

size_t Cores() {
    return daskel::handler::RuleFileTask::UsableCores();
}

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The openssl command of one file "$f", writing into "$OUT".
std::string OpensslCommand(const std::string& operation, const fs::path& cas) {
    const auto& who = TestPki::Get().Identity(kIdentity);
    if (operation == "ENCR") {
        return "openssl cms -encrypt -binary -outform DER -aes256 -in \"$f\" "
               "-out \"$OUT/${f##*/}.p7e\" " +
               ShellQuoted(who.certificate.string());
    }
    if (operation == "DECR") {
        return "openssl cms -decrypt -binary -inform DER -in \"$f\" -out \"$OUT/${f##*/}.out\" "
               "-recip " +
               ShellQuoted(who.certificate.string()) + " -inkey " +
               ShellQuoted(who.privateKey.string());
    }
    if (operation == "SIGN") {
        return "openssl cms -sign -binary -nodetach -outform DER -in \"$f\" "
               "-out \"$OUT/${f##*/}.p7s\"" +
               SignerArgs(kIdentity);
    }
    return "openssl cms -verify -binary -inform DER -in \"$f\" -CAfile " +
           ShellQuoted(cas.string()) + " -out \"$OUT/${f##*/}.out\" 2>/dev/null";
}

// The loop an operator runs: one openssl process per file of $0, writing into $1.
std::string OpensslLoop(const std::string& operation, const fs::path& cas) {
    return "OUT=\"$1\"; for f in \"$0\"/*; do " + OpensslCommand(operation, cas) +
           " || exit 1; done";
}

// The same commands spread over every core: `xargs -P<cores>`, one file each.
std::string OpensslXargs(const std::string& operation, const fs::path& cas) {
    return "OUT=\"$1\"; export OUT; printf '%s\\0' \"$0\"/* | xargs -0 -n 1 -P" +
           std::to_string(Cores()) + " sh -c " +
           ShellQuoted("f=\"$1\"; " + OpensslCommand(operation, cas)) + " sh";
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

void BM_OpensslLoop(benchmark::State& state, const std::string& operation, bool spread) {
    for (auto _ : state) {
        HandlerSandbox box("bench");  // its private folders, and the CS profile of the inputs
        box.AddCsProfile(BenchCsProfile(kIdentity), kIdentity);
        const fs::path in = box.Root() / "in";
        MakeInputs(operation, box.Root(), in, state);
        fs::create_directories(box.Root() / "out");
        const fs::path cas = CaFile(box.Root());
        const HandlerRun run = TimeCommand(
            {"sh", "-c", spread ? OpensslXargs(operation, cas) : OpensslLoop(operation, cas),
             in.string(), (box.Root() / "out").string()},
            state);
        Note(state, operation + (spread ? " xargs" : " openssl"), run.seconds, kSmallFiles);
    }
}

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// One durable output: file i written under a fresh name in folder, synced, renamed, the folder
// synced. The serial side syncs the whole file as it always has; the concurrent side its data.
bool WriteDurably(int folder, const std::string& bytes, int i, bool dataOnly) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    const std::string part = "." + name + ".part";
    const int fd = ::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0 &&
              ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && ::renameat(folder, part.c_str(), folder, name.c_str()) == 0 &&
           ::fsync(folder) == 0;
}

// 1,000 durable outputs on `threads` threads at once (1: one after the other), the files shared
// among them: what durable outputs cost at the least.
void DurableWrites(benchmark::State& state, size_t threads, const std::string& side) {
    if (threads == 1) {
        loads.push_back(LoadAverage());  // each round starts here
    }
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path out = box.Root() / "out";
        fs::create_directories(out);
        const std::string bytes = daskel::e2e::Pattern(kSmallSize, 1);
        const int folder = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::atomic<int> next{0};
        std::atomic<bool> ok{folder >= 0};
        const auto start = Clock::now();
        std::vector<std::thread> writers;
        for (size_t t = 0; t < threads; ++t) {
            writers.emplace_back([&] {
                for (int i = next++; ok && i < kSmallFiles; i = next++) {
                    if (!WriteDurably(folder, bytes, i, threads > 1)) {
                        ok = false;
                    }
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (folder >= 0) {
            ::close(folder);
        }
        if (!ok) {
            state.SkipWithError("the durable write failed");
        }
        Note(state, side, seconds, kSmallFiles);
    }
}

void BM_DurableWrite(benchmark::State& state) {
    DurableWrites(state, 1, "disk durable write");
}

// The durable write on every core at once.
void BM_ConcurrentDurableWrite(benchmark::State& state) {
    DurableWrites(state, Cores(), "disk concurrent durable write");
}

// The key's private operations (a signature of a SHA-256 digest) on one core for a second,
// times the cores: what the processor allows for DECR and SIGN at the most.
void BM_PrivateOperations(benchmark::State& state) {
    for (auto _ : state) {
        const auto& who = TestPki::Get().Identity(kIdentity);
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(who.privateKey.c_str(), "r"),
                                                           &std::fclose);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
        if (!key) {
            state.SkipWithError("the key cannot be read");
            break;
        }
        const unsigned char digest[32] = {1};
        unsigned char signature[1024];
        int count = 0;
        const auto start = Clock::now();
        double seconds = 0;
        do {
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
                EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
            size_t length = sizeof signature;
            if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
                EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
                EVP_PKEY_sign(ctx.get(), signature, &length, digest, sizeof digest) != 1) {
                state.SkipWithError("the key cannot sign");
                break;
            }
            ++count;
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (seconds < 1.0);
        state.SetIterationTime(seconds);
        state.counters["ops_per_s_one_core"] = count / seconds;
        rates["cpu private operations"].push_back(count / seconds * static_cast<double>(Cores()));
    }
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The lower of the machine's two limits: the processor's and the disk's on every core.
double LowerLimit(int round) {
    return std::min(rates["cpu private operations"].at(round),
                    rates["disk concurrent durable write"].at(round));
}

void PrintSummary(int rounds) {
    std::printf(
        "\nfiles per second of 1,000 x 4 KiB on %zu cores; x: handler / openssl loop; "
        "xargs: handler / xargs -P%zu; limit: handler / lower limit\n",
        Cores(), Cores());
    for (int r = 0; r < rounds; ++r) {
        const double disk = rates["disk durable write"].at(r);
        std::printf(
            "round %d (load %.1f): durable write %.0f/s, on every core %.0f/s; private "
            "operations x cores %.0f/s\n",
            r + 1, loads.at(r), disk, rates["disk concurrent durable write"].at(r),
            rates["cpu private operations"].at(r));
        for (const char* op : {"ENCR", "DECR", "SIGN", "CHCK"}) {
            const double handler = rates[std::string(op) + " handler"].at(r);
            const double loop = rates[std::string(op) + " openssl"].at(r);
            const double spread = rates[std::string(op) + " xargs"].at(r);
            std::printf(
                "  %s handler %7.0f/s  openssl %5.1f/s  xargs %6.1f/s  %5.1fx  xargs %4.2fx  "
                "limit %3.0f%%\n",
                op, handler, loop, spread, handler / loop, handler / spread,
                100 * handler / LowerLimit(r));
            if (OtherHandler() != nullptr) {
                const double other = rates[std::string(op) + " other"].at(r);
                std::printf("  %s other   %7.0f/s  %5.1fx  xargs %4.2fx  limit %3.0f%%\n", op,
                            other, other / loop, other / spread, 100 * other / LowerLimit(r));
            }
        }
    }
    std::printf("medians of the rounds' ratios:\n");
    for (const char* op : {"ENCR", "DECR", "SIGN", "CHCK"}) {
        for (const char* side : {"handler", "other"}) {
            if (std::string(side) == "other" && OtherHandler() == nullptr) {
                continue;
            }
            std::vector<double> x, spread, limit;
            for (int r = 0; r < rounds; ++r) {
                const double rate = rates[std::string(op) + " " + side].at(r);
                x.push_back(rate / rates[std::string(op) + " openssl"].at(r));
                spread.push_back(rate / rates[std::string(op) + " xargs"].at(r));
                limit.push_back(rate / LowerLimit(r));
            }
            std::printf("  %s %s: %5.1fx openssl, %4.2fx xargs -P, %3.0f%% of the lower limit\n",
                        op, side, Median(x), Median(spread), 100 * Median(limit));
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
        benchmark::RegisterBenchmark(("concurrent_durable_write" + round).c_str(),
                                     BM_ConcurrentDurableWrite)
            ->Iterations(1)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("private_operations" + round).c_str(), BM_PrivateOperations)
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
            benchmark::RegisterBenchmark(("openssl_loop_" + op + round).c_str(), BM_OpensslLoop, op,
                                         false)
                ->Iterations(1)
                ->UseManualTime();
            benchmark::RegisterBenchmark(("openssl_xargs_" + op + round).c_str(), BM_OpensslLoop,
                                         op, true)
                ->Iterations(1)
                ->UseManualTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    const size_t sides = OtherHandler() != nullptr ? 19 : 15;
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
