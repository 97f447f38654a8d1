// The handler's throughput through one ENCR (or LENC) rule and one DECR (or LDEC) rule, next to
// a shell loop that runs `openssl cms` once per file on the same files: 1,000 files of 4 KiB
// (files per second) and one large file (MB/s and peak memory). Each handler run is the real
// daskel-handler process, timed from its start to its last record; its peak memory is its own
// (VmHWM). DASKEL_BENCH_LARGE_MIB sets the large file's size (default 1024).
#include <chrono>
#include <string>
#include <vector>

#include "HandlerBenchSupport.h"
#include "PkiFixture.h"

namespace {

using namespace daskel::bench;
using daskel::e2e::HandlerSandbox;
using daskel::e2e::RuleFolders;
using zorp1test::TestPki;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kIdentity = "rsa-both";

std::vector<std::string> OpensslEncrypt(const std::string& in, const std::string& out,
                                        bool stream) {
    std::vector<std::string> argv = {
        "openssl",  "cms",  "-encrypt", "-binary",
        "-outform", "DER",  "-aes256",  "-in",
        in,         "-out", out,        TestPki::Get().Identity(kIdentity).certificate};
    if (stream) {
        argv.insert(argv.begin() + 3, "-stream");
    }
    return argv;
}

std::vector<std::string> OpensslDecrypt(const std::string& in, const std::string& out) {
    const auto& who = TestPki::Get().Identity(kIdentity);
    return {"openssl", "cms",  "-decrypt", "-binary", "-inform",       "DER",    "-in",
            in,        "-out", out,        "-recip",  who.certificate, "-inkey", who.privateKey};
}

// The same loop as an operator's script: one openssl process per file.
std::string LoopScript(bool encrypt) {
    const auto& who = TestPki::Get().Identity(kIdentity);
    if (encrypt) {
        return "for f in \"$0\"/*; do openssl cms -encrypt -binary -outform DER -aes256 -in \"$f\" "
               "-out \"$1/${f##*/}.p7e\" '" +
               who.certificate.string() + "' || exit 1; done";
    }
    return "for f in \"$0\"/*; do openssl cms -decrypt -binary -inform DER -in \"$f\" "
           "-out \"$1/${f##*/}.out\" -recip '" +
           who.certificate.string() + "' -inkey '" + who.privateKey.string() + "' || exit 1; done";
}

// Encrypted inputs for the decrypting runs, made by the openssl command.
void EncryptedCopies(const fs::path& plainFolder, const fs::path& into) {
    if (Run({"sh", "-c", LoopScript(true), plainFolder.string(), into.string()}) < 0) {
        std::fprintf(stderr, "could not make the encrypted inputs\n");
        std::exit(2);
    }
}

void BM_HandlerSmallFiles(benchmark::State& state, bool encrypt) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile("Bench RSA", kIdentity);
        const RuleFolders rule = box.AddRule(
            {.operation = encrypt ? "ENCR" : "DECR",
             .csProfile = "Bench RSA",
             .recipients =
                 encrypt ? std::vector<std::string>{TestPki::Get().Identity(kIdentity).subject}
                         : std::vector<std::string>{}});
        if (encrypt) {
            PatternFiles(rule.in, kSmallFiles, kSmallSize);
        } else {
            PatternFiles(box.Root() / "plain", kSmallFiles, kSmallSize);
            EncryptedCopies(box.Root() / "plain", rule.in);
        }
        const HandlerRun run = TimeHandler(box, kSmallFiles, state);
        Report(state, run.seconds, kSmallFiles, kSmallFiles * kSmallSize, run.peakKib);
    }
}

void BM_OpensslLoopSmallFiles(benchmark::State& state, bool encrypt) {
    for (auto _ : state) {
        HandlerSandbox box("bench");  // only for its private folders
        PatternFiles(box.Root() / "plain", kSmallFiles, kSmallSize);
        fs::path in = box.Root() / "plain";
        if (!encrypt) {
            fs::create_directories(box.Root() / "encrypted");
            EncryptedCopies(in, box.Root() / "encrypted");
            in = box.Root() / "encrypted";
        }
        fs::create_directories(box.Root() / "out");
        const auto start = Clock::now();
        const long peak =
            Run({"sh", "-c", LoopScript(encrypt), in.string(), (box.Root() / "out").string()});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (peak < 0) {
            state.SkipWithError("openssl failed");
        }
        Report(state, seconds, kSmallFiles, kSmallFiles * kSmallSize, peak);
    }
}

// operation: ENCR, LENC, DECR or LDEC.
void BM_HandlerLargeFile(benchmark::State& state, const std::string& operation) {
    const bool encrypt = operation == "ENCR" || operation == "LENC";
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile("Bench RSA", kIdentity);
        const RuleFolders rule = box.AddRule(
            {.operation = operation,
             .csProfile = "Bench RSA",
             .recipients =
                 encrypt ? std::vector<std::string>{TestPki::Get().Identity(kIdentity).subject}
                         : std::vector<std::string>{}});
        if (encrypt) {
            WritePattern(rule.in / "large.dat", LargeSize(), 1);
        } else {
            WritePattern(box.Root() / "large.dat", LargeSize(), 1);
            if (Run(OpensslEncrypt((box.Root() / "large.dat").string(),
                                   (rule.in / "large.dat.p7e").string(), true)) < 0) {
                state.SkipWithError("could not make the encrypted input");
            }
            fs::remove(box.Root() / "large.dat");
        }
        const HandlerRun run = TimeHandler(box, 1, state);
        Report(state, run.seconds, 1, LargeSize(), run.peakKib);
    }
}

void BM_OpensslLargeFile(benchmark::State& state, bool encrypt, bool stream) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path plain = box.Root() / "large.dat";
        WritePattern(plain, LargeSize(), 1);
        fs::path in = plain;
        if (!encrypt) {
            in = box.Root() / "large.dat.p7e";
            Run(OpensslEncrypt(plain.string(), in.string(), true));
            fs::remove(plain);
        }
        const fs::path out = box.Root() / "out";
        const auto start = Clock::now();
        const long peak = Run(encrypt ? OpensslEncrypt(in.string(), out.string(), stream)
                                      : OpensslDecrypt(in.string(), out.string()));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (peak < 0) {
            state.SkipWithError("openssl failed");
        }
        Report(state, seconds, 1, LargeSize(), peak);
    }
}

BENCHMARK_CAPTURE(BM_HandlerSmallFiles, encr, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLoopSmallFiles, encrypt, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerSmallFiles, decr, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLoopSmallFiles, decrypt, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, encr, std::string("ENCR"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, lenc, std::string("LENC"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, encrypt, true, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, encrypt_stream, true, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, decr, std::string("DECR"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, ldec, std::string("LDEC"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, decrypt, false, false)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
