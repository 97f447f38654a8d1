// The handler's throughput through one ENCR (or LENC) rule and one DECR (or LDEC) rule on one
// large file (MB/s and peak memory), next to `openssl cms` on the same file; many small files
// are measured by handler_throughput_bench. Each handler run is the real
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

// The handler and openssl both use this identity, so the two sides work with the same certificate
// and key.
const std::string kIdentity = "rsa-both";

std::vector<std::string> OpensslEncrypt(const std::string& in, const std::string& out,
                                        bool stream) {
    // With -binary openssl leaves line endings as they are. The recipient's certificate is not an
    // option's value, so it comes last.
    std::vector<std::string> argv = {
        "openssl",  "cms",  "-encrypt", "-binary",
        "-outform", "DER",  "-aes256",  "-in",
        in,         "-out", out,        TestPki::Get().Identity(kIdentity).certificate};
    if (stream) {
        // Index 3 is just after -encrypt, so the flag lands among the options and does not part an
        // option from its value or follow the certificate.
        argv.insert(argv.begin() + 3, "-stream");
    }
    return argv;
}

std::vector<std::string> OpensslDecrypt(const std::string& in, const std::string& out) {
    const auto& who = TestPki::Get().Identity(kIdentity);
    return {"openssl", "cms",  "-decrypt", "-binary", "-inform",       "DER",    "-in",
            in,        "-out", out,        "-recip",  who.certificate, "-inkey", who.privateKey};
}

// operation: ENCR, LENC, DECR or LDEC.
void BM_HandlerLargeFile(benchmark::State& state, const std::string& operation) {
    // Decides both the recipients, which a decrypting rule leaves empty, and whether the input is
    // plain or already encrypted.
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
            // The plain file is made outside the rule's input folder, so that the handler finds
            // only the .p7e there. It is deleted once encrypted, before the handler is timed.
            WritePattern(box.Root() / "large.dat", LargeSize(), 1);
            // Run returns the peak memory of the program, or a negative number when it failed.
            if (Run(OpensslEncrypt((box.Root() / "large.dat").string(),
                                   (rule.in / "large.dat.p7e").string(), true)) < 0) {
                state.SkipWithError("could not make the encrypted input");
            }
            fs::remove(box.Root() / "large.dat");
        }
        const HandlerRun run = TimeHandler(box, 1, state);
        // The plain size is counted in both directions, so encryption and decryption rates can be
        // compared.
        Report(state, run.seconds, 1, LargeSize(), run.peakKib);
    }
}

// The stream flag matters only when encrypting; the input for a decryption is always made with
// streaming.
void BM_OpensslLargeFile(benchmark::State& state, bool encrypt, bool stream) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path plain = box.Root() / "large.dat";
        WritePattern(plain, LargeSize(), 1);
        fs::path in = plain;
        // The encrypted input is made before the clock starts, so only the decryption is timed.
        if (!encrypt) {
            in = box.Root() / "large.dat.p7e";
            Run(OpensslEncrypt(plain.string(), in.string(), true));
            fs::remove(plain);
        }
        const fs::path out = box.Root() / "out";
        const auto start = Clock::now();
        const long peak = Run(encrypt ? OpensslEncrypt(in.string(), out.string(), stream)
                                      : OpensslDecrypt(in.string(), out.string()));
        // Wall time around the whole openssl process, its start and exit included.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (peak < 0) {
            state.SkipWithError("openssl failed");
        }
        Report(state, seconds, 1, LargeSize(), peak);
    }
}

// With manual time the library takes the time that the benchmark reports, so making the sandbox
// and the input inside the loop is not counted. One iteration is enough for a large file, and
// keeps that costly setup to one per run.
BENCHMARK_CAPTURE(BM_HandlerLargeFile, encr, std::string("ENCR"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, lenc, std::string("LENC"))->Iterations(1)->UseManualTime();
// The last two values are encrypt and stream: this run encrypts without -stream and the next one
// with it, to set their peak memory side by side.
BENCHMARK_CAPTURE(BM_OpensslLargeFile, encrypt, true, false)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, encrypt_stream, true, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, decr, std::string("DECR"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, ldec, std::string("LDEC"))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, decrypt, false, false)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
