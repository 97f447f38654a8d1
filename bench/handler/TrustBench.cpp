// What trust in a two-level PKI costs the handler (root trusted, issuing CA in the store,
// partners' certificates naming their lists on a server on 127.0.0.1), on 1,000 files of 4 KiB
// signed by a partner:
//   chck_cached_lists   CHCK with both lists already in the CRL folder and the refresh not due.
//                       With DASKEL_BENCH_BASELINE_HANDLER naming another build's
//                       daskel-handler, that one runs in turn with this one on the same files,
//                       and the counters give both rates and their ratio.
//   first_seen_partner  CHCK with an empty CRL folder and the refresh not due: the lists come
//                       from the partner's distribution points while the files are checked.
//                       The counters give the downloads of each list.
//   chck_large_list     CHCK as chck_cached_lists, once with the issuing CA's current list and
//                       once with a list of 1.25 million entries (about 50 MB) in its place:
//                       files per second of both and their ratio (the goal: at most 1.5), and
//                       the handler's peak memory against the list's size (the goal: at most
//                       twice that).
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "HandlerBenchSupport.h"
#include "TwoLevelPki.h"
#include "zorp1/zorp1.h"

namespace {

using namespace daskel::bench;
using daskel::e2e::HandlerSandbox;
using daskel::e2e::RuleFolders;
using zorp1test::TwoLevelPki;
namespace fs = std::filesystem;

constexpr const char* kProfile = "Bench Trust";

// The partner's attached signatures of kSmallFiles files of kSmallSize bytes, made once.
const fs::path& SignedInputs(TwoLevelPki& pki) {
    static const fs::path folder = [&pki] {
        const fs::path plain = pki.Root() / "plain";
        const fs::path signedFolder = pki.Root() / "signed";
        PatternFiles(plain, kSmallFiles, kSmallSize);
        fs::create_directories(signedFolder);
        const zorp1test::PkiIdentity& partner = pki.Identity("partner");
        const std::string loop =
            "for f in \"$0\"/*; do openssl cms -sign -binary -nodetach -outform DER -in \"$f\" "
            "-signer '" +
            partner.certificate.string() + "' -inkey '" + partner.privateKey.string() +
            "' -out \"$1/${f##*/}.p7s\" || exit 1; done";
        Run({"sh", "-c", loop, plain.string(), signedFolder.string()});
        return signedFolder;
    }();
    return folder;
}

TwoLevelPki& Pki() {
    static TwoLevelPki pki(false);
    return pki;
}

// One handler run of CHCK over the signed files: its rate in files per second (and its peak
// memory in `peakKib`).
double CheckRun(const fs::path& exe, benchmark::State& state, long* peakKib = nullptr) {
    TwoLevelPki& pki = Pki();
    HandlerSandbox box("bench");
    box.SetExecutable(exe);
    box.AddCsProfile(pki.Spec(kProfile, "operator"));
    box.SetProfileStrings("NotLoadCrl", {"0"});
    box.SetProfileStrings("CrlUpdatePeriod", {"24"});
    box.SetProfileStrings("NotCopyToLocal", {"1"});
    // Refreshed a moment ago: no refresh in the run.
    box.SetRootStrings("LastCrlUpdate",
                       {std::string(kProfile) + ";;" + std::to_string(std::time(nullptr))});
    const RuleFolders rule = box.AddRule({.operation = "CHCK", .csProfile = kProfile});
    for (const auto& entry : fs::directory_iterator(SignedInputs(pki))) {
        fs::copy_file(entry.path(), rule.in / entry.path().filename());
    }
    const HandlerRun run = TimeHandler(box, kSmallFiles, state);
    if (daskel::e2e::Names(rule.out).size() != static_cast<size_t>(kSmallFiles)) {
        state.SkipWithError("not every signature was found valid");
    }
    if (peakKib != nullptr) {
        *peakKib = run.peakKib;
    }
    return kSmallFiles / run.seconds;
}

void ClearLists() {
    for (const auto& entry : fs::directory_iterator(Pki().CrlFolder())) {
        fs::remove(entry.path());
    }
}

// The lists the partner's chain needs, in the CRL folder as a refresh leaves them.
void CacheLists() {
    ClearLists();
    for (const char* ca : {"root", "issuing-ca"}) {
        const fs::path file = Pki().CrlFolder() / (std::string(ca) + ".crl");
        Run({"curl", "-sf", "-o", file.string(), Pki().Server().Url(TwoLevelPki::ListPath(ca))});
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ChckCachedLists(benchmark::State& state) {
    const char* baseline = std::getenv("DASKEL_BENCH_BASELINE_HANDLER");
    for (auto _ : state) {
        CacheLists();
        std::vector<double> ours, theirs;
        double total = 0;
        for (int round = 0; round < 5; ++round) {
            if (baseline != nullptr && *baseline != '\0') {
                theirs.push_back(CheckRun(baseline, state));
            }
            ours.push_back(CheckRun({}, state));
            total += kSmallFiles / ours.back();
        }
        state.SetIterationTime(total);
        state.counters["files_per_s"] = Median(ours);
        if (!theirs.empty()) {
            state.counters["baseline_files_per_s"] = Median(theirs);
            state.counters["ratio"] = Median(ours) / Median(theirs);
        }
    }
}

void BM_FirstSeenPartner(benchmark::State& state) {
    for (auto _ : state) {
        ClearLists();
        const int issuingBefore = Pki().ListRequests("issuing-ca");
        const int rootBefore = Pki().ListRequests("root");
        const double rate = CheckRun({}, state);
        state.SetIterationTime(kSmallFiles / rate);
        state.counters["files_per_s"] = rate;
        state.counters["issuing_list_downloads"] = Pki().ListRequests("issuing-ca") - issuingBefore;
        state.counters["root_list_downloads"] = Pki().ListRequests("root") - rootBefore;
    }
}

void BM_ChckLargeList(benchmark::State& state) {
    for (auto _ : state) {
        CacheLists();
        long smallPeak = 0;
        const double small = CheckRun({}, state, &smallPeak);
        zorp1test::CrlSpec large;
        large.revoked = {&Pki().Identity("revoked")};
        large.filler = 1250000 - 1;
        const fs::path list = Pki().CrlFolder() / "issuing-ca.crl";
        zorp1test::TestPki::Get().WriteCrl(list, Pki().Identity("issuing-ca"), large);
        long largePeak = 0;
        const double rate = CheckRun({}, state, &largePeak);
        state.SetIterationTime(kSmallFiles / rate);
        state.counters["files_per_s"] = rate;
        state.counters["small_list_files_per_s"] = small;
        state.counters["ratio"] = small / rate;
        state.counters["list_MiB"] = double(fs::file_size(list)) / (1 << 20);
        state.counters["peak_MiB"] = double(largePeak) / 1024;
        state.counters["small_list_peak_MiB"] = double(smallPeak) / 1024;
    }
}

BENCHMARK(BM_ChckCachedLists)->Name("chck_cached_lists")->Iterations(1)->UseManualTime();
BENCHMARK(BM_FirstSeenPartner)->Name("first_seen_partner")->Iterations(1)->UseManualTime();
BENCHMARK(BM_ChckLargeList)->Name("chck_large_list")->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
