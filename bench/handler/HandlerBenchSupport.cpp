/*
 * Prepares benchmark inputs, builds the openssl commands the handler is compared with, and turns a
 * timed run into counters. Input makers go first, outside the clock, filling folders with pattern
 * files and, where needed, signatures. TimeHandler or TimeCommand then measures one run, and
 * Report passes its seconds and peak memory to the benchmark state. Helpers that hold the state
 * mark a failure with SkipWithError and return normally, so the caller's next steps still run.
 */
#include "HandlerBenchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

namespace daskel::bench {

using Clock = std::chrono::steady_clock;

uint64_t LargeSize() {
    const char* mib = std::getenv("DASKEL_BENCH_LARGE_MIB");
    // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824. Text without leading digits
    // parses as 0 and gives an empty file.
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

void WritePattern(const fs::path& path, uint64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // Xorshift can never leave a zero state; the + 1 makes seed 0, used for f0.dat, start from 1.
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t done = 0; done < size;) {
        for (auto& c : chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        // Trims the last write: a 4096-byte file takes only the start of its 1 MiB chunk.
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), size - done));
        out.write(chunk.data(), n);
        done += static_cast<uint64_t>(n);
    }
    // Closing first hands the stream's buffered bytes to the kernel; the fsync below could not
    // reach them otherwise.
    out.close();
    // On disk before any side is timed, as a file that has arrived is: neither side pays
    // for flushing what the benchmark wrote.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void PatternFiles(const fs::path& folder, int count, uint64_t size) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        WritePattern(folder / ("f" + std::to_string(i) + ".dat"), size, static_cast<uint32_t>(i));
    }
}

std::string SignerArgs(const std::string& id) {
    const auto& who = zorp1test::TestPki::Get().Identity(id);
    return std::string(who.gost ? " -engine gost -md md_gost12_256" : " -md sha256") +
           " -signer '" + who.certificate.string() + "' -inkey '" + who.privateKey.string() + "'";
}

std::string BenchCsProfile(const std::string& id) {
    return "Bench " + id;
}

std::string DetachedSignCommand(const std::string& id, const std::string& out) {
    // $0 is the argument after the script in `sh -c`. out is pasted in as is, so the caller
    // supplies its quotes.
    return "openssl cms -sign -binary -outform DER -in \"$0\" -out " + out + SignerArgs(id);
}

std::string DetachedVerifyCommand(const fs::path& work) {
    // CaFile writes cas.pem while the command is being built, so work must already exist and that
    // cost stays outside the timed run.
    return "openssl cms -verify -binary -inform DER -in \"$0.p7d\" -content \"$0\" -CAfile '" +
           CaFile(work).string() + "' -out /dev/null";
}

void LargeSignedFile(const fs::path& data, const std::string& id, benchmark::State& state) {
    WritePattern(data, LargeSize(), 1);
    // Success returns a peak in KiB, so only a negative value means failure.
    if (Run({"sh", "-c", DetachedSignCommand(id, "\"$0.p7d\""), data.string()}) < 0) {
        state.SkipWithError("could not make the detached signature");
    }
}

// Attached signatures of every file of `from` into `into`, made by the library in this process
// with the CS profile the sandbox registered.
void SignedCopies(const fs::path& from, const fs::path& into, const std::string& id,
                  benchmark::State& state) {
    QCERT_CTX ctx = nullptr;
    if (QCERT_Initialize(BenchCsProfile(id).c_str(), QCERT_INIT_OWN_KEY, &ctx) != 0) {
        state.SkipWithError("no context for the signed inputs");
        return;
    }
    SignParams params{};
    params.Flags = QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT;
    fs::create_directories(into);
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path out = into / (entry.path().filename().string() + ".p7s");
        if (QCERT_SignFile(ctx, &params, entry.path().c_str(), nullptr, out.c_str()) != 0) {
            state.SkipWithError("could not sign an input");
            // Leaves the loop rather than the function, so the context is still released below.
            break;
        }
    }
    QCERT_Uninitialize(ctx);
}

fs::path CaFile(const fs::path& work) {
    const fs::path cas = work / "cas.pem";
    std::ofstream out(cas, std::ios::binary);
    for (const char* ca : {"rsa-ca.pem", "gost-ca.pem"}) {
        std::ifstream in(zorp1test::TestPki::Get().TrustedFolder() / ca, std::ios::binary);
        out << in.rdbuf();
    }
    return cas;
}

long PeakKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // For "VmHWM: 5120 kB", parsing starts after the six-character label, skips blanks and
        // stops at the unit, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

long Run(const std::vector<std::string>& argv) {
    const e2e::ProgramRun run = e2e::RunProgramTimed(argv);
    return run.status == 0 ? run.peakKib : -1;
}

HandlerRun TimeHandler(e2e::HandlerSandbox& box, size_t records, benchmark::State& state) {
    const auto start = Clock::now();
    box.Start();
    if (!box.WaitForRecords(records, std::chrono::seconds(3600))) {
        state.SkipWithError("the handler did not handle every file");
    }
    HandlerRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read after the clock, so it costs no measured time, and before Stop, because the /proc entry
    // goes away with the process.
    run.peakKib = PeakKib(box.Pid());
    box.Stop();
    return run;
}

HandlerRun TimeCommand(const std::vector<std::string>& argv, benchmark::State& state) {
    const auto start = Clock::now();
    HandlerRun run;
    run.peakKib = Run(argv);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.peakKib < 0) {
        state.SkipWithError("the command failed");
    }
    return run;
}

void Report(benchmark::State& state, double seconds, uint64_t files, uint64_t bytes, long peakKib) {
    // Used as the iteration's time under UseManualTime, which keeps input preparation inside the
    // loop out of the result.
    state.SetIterationTime(seconds);
    state.counters["files_per_s"] = static_cast<double>(files) / seconds;
    // Decimal megabytes, unlike the binary MiB of the peak: 1000 files of 4096 bytes in 2 s give
    // 2.048 MB/s.
    state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
    state.counters["peak_MiB"] = static_cast<double>(peakKib) / 1024.0;
}

}  // namespace daskel::bench
