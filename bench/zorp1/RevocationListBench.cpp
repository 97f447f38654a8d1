// What a large revocation list costs the library, in one run: QCERT_VerifyFile of 200 small
// files signed by a partner whose issuing CA's list holds 1.25 million entries (about 50 MB),
// against the same with a list of one entry. The counters give the cost per check with each
// list and their ratio (the goal: at most 1.5), what taking each list at the opening cost and
// the memory the context holds for it (the goal: at most twice the list's size), and a
// refresh of the large list from its distribution point: its time, and how long a stop asked
// on its way takes to end it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "TwoLevelPki.h"
#include "zorp1/zorp1.h"

namespace {

using namespace zorp1test;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr size_t kLargeEntries = 1250000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Resident memory of this process now, in KiB.
long ResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

struct Setup {
    TwoLevelPki pki{false};
    fs::path work = MakeTempFolder("zorp1-bench-crl");
    fs::path rootList = work / "root.crl";
    fs::path smallList = work / "small.crl";
    fs::path largeList = work / "large.crl";
    std::vector<fs::path> signatures;

    Setup() {
        UseFreshRegistry();
        const TestPki& test = TestPki::Get();
        CrlSpec root;
        root.revoked = {&pki.Identity("revoked-ca")};
        test.WriteCrl(rootList, pki.Identity("root"), root);
        CrlSpec small;
        small.revoked = {&pki.Identity("revoked")};
        test.WriteCrl(smallList, pki.Identity("issuing-ca"), small);
        CrlSpec large = small;
        large.filler = kLargeEntries - 1;
        test.WriteCrl(largeList, pki.Identity("issuing-ca"), large);
        const fs::path data = work / "data.txt";
        std::ofstream(data) << std::string(4096, 'd');
        for (int i = 0; i < kFiles; ++i) {
            signatures.push_back(work / ("signed-" + std::to_string(i) + ".p7s"));
            pki.SignAt(data, signatures.back(), "partner", std::time(nullptr));
        }
    }
};

Setup& Get() {
    static Setup setup;
    return setup;
}

struct Opened {
    QCERT_CTX ctx = nullptr;
    double takeSeconds = 0;
    long heldKib = 0;
};

// A context whose CRL folder holds the root's list and `issuingList`, read at the opening.
Opened Open(const std::string& name, const fs::path& issuingList) {
    Setup& s = Get();
    const fs::path folder = s.work / (name + "-crl");
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(s.rootList, folder / "root.crl");
    fs::copy_file(issuingList, folder / "issuing.crl");
    ProfileSpec spec = s.pki.Spec(name, "operator");
    spec.crlFolder = folder;
    RegisterProfile(name, spec);
    Opened opened;
    const long before = ResidentKib();
    const auto start = Clock::now();
    if (QCERT_Initialize(name.c_str(), QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_FETCH, &opened.ctx) !=
        QCERT_OK) {
        return {};
    }
    opened.takeSeconds = Seconds(Clock::now() - start);
    opened.heldKib = ResidentKib() - before;
    return opened;
}

// Seconds per check of every signed file; 0 when one did not verify.
double CheckAll(QCERT_CTX ctx) {
    const auto start = Clock::now();
    for (const auto& file : Get().signatures) {
        VerifyParams params{};
        params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_NO_COPY_TO_LOCAL;
        params.Checks = QCERT_VERIFY_CHECKS;
        VerifyResult result{};
        const uint32_t rc = QCERT_VerifyFile(ctx, &params, nullptr, file.c_str(), nullptr, &result);
        QCERT_FreeVerifyResult(ctx, &result);
        if (rc != QCERT_OK) {
            return 0;
        }
    }
    return Seconds(Clock::now() - start) / kFiles;
}

void BM_CheckWithLargeList(benchmark::State& state) {
    for (auto _ : state) {
        const Opened small = Open("bench-small-list", Get().smallList);
        const Opened large = Open("bench-large-list", Get().largeList);
        if (small.ctx == nullptr || large.ctx == nullptr) {
            state.SkipWithError("a context did not open");
            break;
        }
        double smallCheck = 1e9;
        double largeCheck = 1e9;
        for (int round = 0; round < 3; ++round) {  // the best of three, each
            smallCheck = std::min(smallCheck, CheckAll(small.ctx));
            largeCheck = std::min(largeCheck, CheckAll(large.ctx));
        }
        if (smallCheck == 0 || largeCheck == 0) {
            state.SkipWithError("a signature did not verify");
        }
        state.SetIterationTime(largeCheck * kFiles);
        state.counters["check_small_list_us"] = smallCheck * 1e6;
        state.counters["check_large_list_us"] = largeCheck * 1e6;
        state.counters["ratio"] = largeCheck / smallCheck;
        state.counters["take_small_list_ms"] = small.takeSeconds * 1e3;
        state.counters["take_large_list_ms"] = large.takeSeconds * 1e3;
        state.counters["large_list_MiB"] = double(fs::file_size(Get().largeList)) / (1 << 20);
        state.counters["large_list_held_MiB"] = double(large.heldKib) / 1024;
        QCERT_Uninitialize(small.ctx);
        QCERT_Uninitialize(large.ctx);
    }
}

// A stop asked from a moment on: when the refresh heard it first, and when it ended.
struct StopFrom {
    Clock::time_point from;
    Clock::time_point heard{};
};

int StopWhenDue(void* data) {
    auto* s = static_cast<StopFrom*>(data);
    if (Clock::now() < s->from) {
        return 0;
    }
    if (s->heard == Clock::time_point{}) {
        s->heard = Clock::now();
    }
    return 1;
}

// The refresh of the large list from its distribution point (downloaded, checked, stored),
// and the same refresh stopped on its way.
void BM_RefreshLargeList(benchmark::State& state) {
    Setup& s = Get();
    std::ifstream in(s.largeList, std::ios::binary);
    s.pki.Server().ServeFile("/issuing.crl",
                             {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                             "application/pkix-crl");
    for (auto _ : state) {
        for (const auto& e : fs::directory_iterator(s.pki.CrlFolder())) {
            fs::remove(e.path());
        }
        ProfileSpec spec = s.pki.Spec("bench-refresh", "operator");
        RegisterProfile("bench-refresh", spec);
        QCERT_CTX ctx = nullptr;
        if (QCERT_Initialize("bench-refresh", QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH,
                             &ctx) != QCERT_OK) {
            state.SkipWithError("the context did not open");
            break;
        }
        char text[1024] = {};
        CrlRefreshRequest refresh{sizeof text, 0, text, nullptr, nullptr};
        const long before = ResidentKib();
        const auto start = Clock::now();
        const uint32_t rc = QCERT_Ctrl(ctx, QCERT_CTRL_REFRESH_CRLS, &refresh);
        const double refreshSeconds = Seconds(Clock::now() - start);
        const long held = ResidentKib() - before;
        QCERT_Uninitialize(ctx);
        if (rc != QCERT_OK) {
            state.SkipWithError(text);
            break;
        }

        // The same refresh with a stop asked a quarter, half and three quarters of the way:
        // how long after the stop it ends (the time it goes on without asking the stop).
        double worstStop = 0;
        int stopped = 0;
        for (const double share : {0.25, 0.5, 0.75}) {
            for (const auto& e : fs::directory_iterator(s.pki.CrlFolder())) {
                fs::remove(e.path());
            }
            QCERT_Initialize("bench-refresh", QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH, &ctx);
            const auto begin = Clock::now();
            StopFrom stop{begin + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(refreshSeconds * share))};
            CrlRefreshRequest stopping{sizeof text, 0, text, StopWhenDue, &stop};
            stopped += QCERT_Ctrl(ctx, QCERT_CTRL_REFRESH_CRLS, &stopping) == QCERT_E_STOPPED;
            worstStop = std::max(worstStop, Seconds(Clock::now() - stop.from));
            QCERT_Uninitialize(ctx);
        }
        state.SetIterationTime(refreshSeconds);
        state.counters["refresh_large_list_ms"] = refreshSeconds * 1e3;
        state.counters["refresh_held_MiB"] = double(held) / 1024;
        state.counters["stop_to_end_worst_ms"] = worstStop * 1e3;
        state.counters["refreshes_stopped"] = stopped;
    }
}

BENCHMARK(BM_CheckWithLargeList)->Name("check_with_large_list")->Iterations(1)->UseManualTime();
BENCHMARK(BM_RefreshLargeList)->Name("refresh_large_list")->Iterations(1)->UseManualTime();

}  // namespace
