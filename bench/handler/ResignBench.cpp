// The handler's throughput through SGEN and DCCX rules next to a shell loop that pipes
// `openssl cms -sign` into `-encrypt` (or `-decrypt` into `-verify`) once per file on the same
// 1,000 files of 4 KiB; and a large data file with its detached signature re-signed detached
// (RESG) next to `openssl cms -verify` followed by `openssl cms -sign` on it (and by a copy of
// the data as well), with peak memory.
// Each handler run is the real daskel-handler process, timed from its start to its last
// record. DASKEL_BENCH_LARGE_MIB sets the large file's size (default 1024).
#include <string>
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

const std::string kIdentity = "rsa-both";
const std::string kCsProfile = BenchCsProfile(kIdentity);

// An operator's loop over the files of $0 into $1: sign and encrypt, or decrypt and verify.
std::string SealLoop() {
    const auto& who = TestPki::Get().Identity(kIdentity);
    return "for f in \"$0\"/*; do openssl cms -sign -binary -nodetach -outform DER -in \"$f\"" +
           SignerArgs(kIdentity) +
           " | openssl cms -encrypt -binary -inform DER -outform DER -aes256 -out "
           "\"$1/${f##*/}.p7s.p7e\" '" +
           who.certificate.string() + "' || exit 1; done";
}

std::string OpenLoop(const fs::path& cas) {
    const auto& who = TestPki::Get().Identity(kIdentity);
    return "for f in \"$0\"/*; do openssl cms -decrypt -binary -inform DER -in \"$f\" -recip '" +
           who.certificate.string() + "' -inkey '" + who.privateKey.string() +
           "' | openssl cms -verify -binary -inform DER -CAfile '" + cas.string() +
           "' -out \"$1/${f##*/}.out\" 2>/dev/null || exit 1; done";
}

void BM_HandlerSmallFiles(benchmark::State& state, const std::string& operation) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile(kCsProfile, kIdentity);
        const RuleFolders rule =
            box.AddRule({.operation = operation,
                         .csProfile = kCsProfile,
                         .recipients = {TestPki::Get().Identity(kIdentity).subject}});
        if (operation == "SGEN") {
            PatternFiles(rule.in, kSmallFiles, kSmallSize);
        } else {
            PatternFiles(box.Root() / "plain", kSmallFiles, kSmallSize);
            if (Run({"sh", "-c", SealLoop(), (box.Root() / "plain").string(), rule.in.string()}) <
                0) {
                state.SkipWithError("could not make the sealed inputs");
            }
        }
        const HandlerRun run = TimeHandler(box, kSmallFiles, state);
        Report(state, run.seconds, kSmallFiles, kSmallFiles * kSmallSize, run.peakKib);
    }
}

void BM_OpensslLoopSmallFiles(benchmark::State& state, bool seal) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        fs::path in = box.Root() / "plain";
        PatternFiles(in, kSmallFiles, kSmallSize);
        if (!seal) {
            fs::create_directories(box.Root() / "sealed");
            if (Run({"sh", "-c", SealLoop(), in.string(), (box.Root() / "sealed").string()}) < 0) {
                state.SkipWithError("could not make the sealed inputs");
            }
            in = box.Root() / "sealed";
        }
        fs::create_directories(box.Root() / "out");
        const std::string loop = seal ? SealLoop() : OpenLoop(CaFile(box.Root()));
        const HandlerRun run =
            TimeCommand({"sh", "-c", loop, in.string(), (box.Root() / "out").string()}, state);
        Report(state, run.seconds, kSmallFiles, kSmallFiles * kSmallSize, run.peakKib);
    }
}

// RESG of the large file with the detached signature openssl made, detached to detached.
void BM_HandlerResignLarge(benchmark::State& state) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile(kCsProfile, kIdentity);
        const RuleFolders rule = box.AddRule({.operation = "RESG", .csProfile = kCsProfile});
        box.SetRuleString(rule.index, "ResignProfile", kCsProfile);
        box.SetRuleDword(rule.index, "In format det", 1);
        box.SetRuleDword(rule.index, "Out format det", 1);
        LargeSignedFile(rule.in / "large.dat", kIdentity, state);
        const HandlerRun run = TimeHandler(box, 1, state);
        Report(state, run.seconds, 1, LargeSize(), run.peakKib);
    }
}

// What an operator runs for the same: verify the old signature, then sign anew; with copy,
// the data copied beside the new signature too, as RESG leaves it.
void BM_OpensslVerifyThenSignLarge(benchmark::State& state, bool copy) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path data = box.Root() / "large.dat";
        LargeSignedFile(data, kIdentity, state);
        const std::string command = DetachedVerifyCommand(box.Root()) +
                                    (copy ? " && cp \"$0\" \"$0.copy\" && " : " && ") +
                                    DetachedSignCommand(kIdentity, "\"$0.new.p7d\"");
        const HandlerRun run = TimeCommand({"sh", "-c", command, data.string()}, state);
        Report(state, run.seconds, 1, LargeSize(), run.peakKib);
    }
}

BENCHMARK_CAPTURE(BM_HandlerSmallFiles, sgen_rsa, "SGEN")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLoopSmallFiles, sign_encrypt_rsa, true)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerSmallFiles, dccx_rsa, "DCCX")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLoopSmallFiles, decrypt_verify_rsa, false)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_HandlerResignLarge)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslVerifyThenSignLarge, verify_sign, false)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslVerifyThenSignLarge, verify_copy_sign, true)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
