// The handler's throughput through SIGN and CHCK rules next to a shell loop that runs
// `openssl cms -sign` or `-verify` once per file on the same 1,000 files of 4 KiB with GOST
// keys (RSA keys: handler_throughput_bench); and one large file signed detached (CDSG) and
// checked (DCHK) next to one `openssl cms` run each, with peak memory. Each handler run is the real
// daskel-handler process, timed from its start to its last record. DASKEL_BENCH_LARGE_MIB sets the
// large file's size (default 1024).
#include <fstream>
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

// An operator's loop: one openssl process per file of $0, writing into $1.
std::string SignLoop(const std::string& id) {
    return "for f in \"$0\"/*; do openssl cms -sign -binary -nodetach -outform DER -in \"$f\" "
           "-out \"$1/${f##*/}.p7s\"" +
           SignerArgs(id) + " || exit 1; done";
}

std::string VerifyLoop(const fs::path& cas) {
    return "for f in \"$0\"/*; do openssl cms -verify -engine gost -binary -inform DER -in "
           "\"$f\" -CAfile '" +
           cas.string() + "' -out \"$1/${f##*/}.out\" 2>/dev/null || exit 1; done";
}

void BM_HandlerSmallFiles(benchmark::State& state, const std::string& operation,
                          const std::string& id) {
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile(BenchCsProfile(id), id);
        const RuleFolders rule =
            box.AddRule({.operation = operation, .csProfile = BenchCsProfile(id)});
        if (operation == "SIGN") {
            PatternFiles(rule.in, kSmallFiles, kSmallSize);
        } else {
            PatternFiles(box.Root() / "plain", kSmallFiles, kSmallSize);
            SignedCopies(box.Root() / "plain", rule.in, id, state);
        }
        const HandlerRun run = TimeHandler(box, kSmallFiles, state);
        Report(state, run.seconds, kSmallFiles, kSmallFiles * kSmallSize, run.peakKib);
    }
}

void BM_OpensslLoopSmallFiles(benchmark::State& state, const std::string& verb,
                              const std::string& id) {
    for (auto _ : state) {
        HandlerSandbox box("bench");  // for its private folders and the signed inputs' profile
        box.AddCsProfile(BenchCsProfile(id), id);
        fs::path in = box.Root() / "plain";
        PatternFiles(in, kSmallFiles, kSmallSize);
        if (verb == "verify") {
            SignedCopies(in, box.Root() / "signed", id, state);
            in = box.Root() / "signed";
        }
        fs::create_directories(box.Root() / "out");
        const std::string loop = verb == "sign" ? SignLoop(id) : VerifyLoop(CaFile(box.Root()));
        const HandlerRun run =
            TimeCommand({"sh", "-c", loop, in.string(), (box.Root() / "out").string()}, state);
        Report(state, run.seconds, kSmallFiles, kSmallFiles * kSmallSize, run.peakKib);
    }
}

// CDSG of the large file, or DCHK of it with its detached signature made by openssl.
void BM_HandlerLargeFile(benchmark::State& state, const std::string& operation) {
    const std::string id = "rsa-both";
    for (auto _ : state) {
        HandlerSandbox box("bench");
        box.AddCsProfile(BenchCsProfile(id), id);
        const RuleFolders rule =
            box.AddRule({.operation = operation, .csProfile = BenchCsProfile(id)});
        if (operation == "DCHK") {
            LargeSignedFile(rule.in / "large.dat", id, state);
        } else {
            WritePattern(rule.in / "large.dat", LargeSize(), 1);
        }
        const HandlerRun run = TimeHandler(box, 1, state);
        Report(state, run.seconds, 1, LargeSize(), run.peakKib);
    }
}

void BM_OpensslLargeFile(benchmark::State& state, const std::string& verb) {
    const std::string id = "rsa-both";
    for (auto _ : state) {
        HandlerSandbox box("bench");
        const fs::path data = box.Root() / "large.dat";
        if (verb == "verify") {
            LargeSignedFile(data, id, state);
        } else {
            WritePattern(data, LargeSize(), 1);
        }
        const std::string command = verb == "sign" ? DetachedSignCommand(id, "\"$0.p7d\"")
                                                   : DetachedVerifyCommand(box.Root());
        const HandlerRun run = TimeCommand({"sh", "-c", command, data.string()}, state);
        Report(state, run.seconds, 1, LargeSize(), run.peakKib);
    }
}

BENCHMARK_CAPTURE(BM_HandlerSmallFiles, sign_gost, "SIGN", "gost-both")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLoopSmallFiles, sign_gost, "sign", "gost-both")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerSmallFiles, chck_gost, "CHCK", "gost-both")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLoopSmallFiles, verify_gost, "verify", "gost-both")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, cdsg, "CDSG")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, sign_detached, "sign")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HandlerLargeFile, dchk, "DCHK")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_OpensslLargeFile, verify_detached, "verify")->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
