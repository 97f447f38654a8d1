// The certificate store's index: QCERT_FindCert (the handler's recipient search) and
// QCERT_VerifyFile of 1,000 small signed files, with a store of 10 certificates and with one
// of 10,000, in one run. Each benchmark reports the cost per call for both sizes and their
// ratio (the goal: at most 2), in wall and in CPU time, and what the first call, which
// indexes the store, cost.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

namespace {

using namespace zorp1test;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
constexpr int kSmall = 10;
constexpr int kLarge = 10000;

// Certificates of strangers that fill a store, as verified signers and directory answers
// do over the years: one throw-away key signs them all, since only their number matters.
void WriteFillers(const fs::path& folder, int count) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    for (int i = 0; i < count; ++i) {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), 1000000 + i);
        X509_NAME* name = X509_NAME_new();
        const std::string cn = "Stranger " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, name);
        X509_NAME_free(name);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen((folder / ("stranger-" + std::to_string(i) + ".pem")).c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        X509_free(cert);
    }
    EVP_PKEY_free(key);
}

// A CS profile with `size` certificates in its store: the test PKI's users, then fillers.
QCERT_CTX StoreContext(int size) {
    static std::map<int, QCERT_CTX> contexts;
    if (auto it = contexts.find(size); it != contexts.end()) {
        return it->second;
    }
    if (contexts.empty()) {
        UseFreshRegistry();
    }
    const TestPki& pki = TestPki::Get();
    const fs::path store = MakeTempFolder("zorp1-bench-store");
    int n = 0;
    for (const auto& entry : fs::directory_iterator(pki.StoreFolder())) {
        fs::copy_file(entry.path(), store / entry.path().filename());
        ++n;
    }
    WriteFillers(store, size - n);
    const std::string profile = "bench-index-" + std::to_string(size);
    ProfileSpec spec = pki.Spec(profile, "rsa-both");
    spec.storeFolder = store;
    RegisterProfile(profile, spec);
    QCERT_CTX ctx = nullptr;
    if (QCERT_Initialize(profile.c_str(), QCERT_INIT_OWN_KEY, &ctx) != 0) {
        return nullptr;
    }
    contexts[size] = ctx;
    return ctx;
}

// 1,000 files of 1 KiB signed by rsa-both with its certificate in the message.
const std::vector<fs::path>& SignedFiles() {
    static const std::vector<fs::path> files = [] {
        std::vector<fs::path> out;
        const fs::path folder = MakeTempFolder("zorp1-bench-signed");
        QCERT_CTX ctx = StoreContext(kSmall);
        SignParams params{};
        params.Flags = QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT;
        std::string block(1024, '\0');
        for (int i = 0; i < kCalls; ++i) {
            for (size_t j = 0; j < block.size(); ++j) {
                block[j] = static_cast<char>((i * 31 + j) & 0xFF);
            }
            const fs::path data = folder / ("f" + std::to_string(i));
            std::ofstream(data, std::ios::binary) << block;
            out.push_back(folder / ("f" + std::to_string(i) + ".p7s"));
            QCERT_SignFile(ctx, &params, data.c_str(), nullptr, out.back().c_str());
        }
        return out;
    }();
    return files;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The process's CPU time: on a busy machine wall time says more about the neighbours.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Times `call` (given the call's number) on the store of each size: the first call alone,
// then kCalls calls; reports microseconds per call and the ratio of the two sizes.
void CompareSizes(benchmark::State& state, const std::function<bool(QCERT_CTX, int)>& call) {
    std::map<int, double> perCall;
    std::map<int, double> cpuPerCall;
    for (auto _ : state) {
        for (int size : {kSmall, kLarge}) {
            QCERT_CTX ctx = StoreContext(size);
            const auto first = Clock::now();
            if (!call(ctx, 0)) {
                state.SkipWithError("the call failed");
                return;
            }
            state.counters["first_call_ms_" + std::to_string(size)] =
                Seconds(Clock::now() - first) * 1000;
            const auto start = Clock::now();
            const double cpuStart = CpuSeconds();
            for (int i = 0; i < kCalls; ++i) {
                if (!call(ctx, i)) {
                    state.SkipWithError("the call failed");
                    return;
                }
            }
            perCall[size] = Seconds(Clock::now() - start) / kCalls;
            cpuPerCall[size] = (CpuSeconds() - cpuStart) / kCalls;
        }
    }
    state.counters["us_per_call_10"] = perCall[kSmall] * 1e6;
    state.counters["us_per_call_10000"] = perCall[kLarge] * 1e6;
    state.counters["ratio"] = perCall[kLarge] / perCall[kSmall];
    state.counters["cpu_us_per_call_10"] = cpuPerCall[kSmall] * 1e6;
    state.counters["cpu_us_per_call_10000"] = cpuPerCall[kLarge] * 1e6;
    state.counters["cpu_ratio"] = cpuPerCall[kLarge] / cpuPerCall[kSmall];
}

void BM_FindCertByStoreSize(benchmark::State& state) {
    const std::string subject = TestPki::Get().Identity("rsa-encrypt").subject;
    CompareSizes(state, [&](QCERT_CTX ctx, int) {
        FindCertRequest request{};
        request.Flags = 0;
        request.Purpose = 4;
        request.Subject = subject.c_str();
        request.Fields = QCERT_FIELD_CERTIFICATE;
        FindCertResult result{};
        const bool ok = QCERT_FindCert(ctx, &request, &result) == 0 && result.Count == 1;
        QCERT_FreeFindResult(ctx, &result);
        return ok;
    });
}
BENCHMARK(BM_FindCertByStoreSize)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VerifyFileByStoreSize(benchmark::State& state) {
    const std::vector<fs::path>& files = SignedFiles();
    CompareSizes(state, [&](QCERT_CTX ctx, int i) {
        VerifyParams params{};
        params.Flags = QCERT_VERIFY_PKCS7;
        params.Checks = QCERT_VERIFY_CHECKS;
        VerifyResult result{};
        const bool ok =
            QCERT_VerifyFile(ctx, &params, nullptr, files[static_cast<size_t>(i)].c_str(), nullptr,
                             &result) == 0;
        QCERT_FreeVerifyResult(ctx, &result);
        return ok;
    });
}
BENCHMARK(BM_VerifyFileByStoreSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
