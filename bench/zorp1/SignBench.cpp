// Signing and verification: 1,000 files of 4 KiB, and one large file signed detached and
// streamed, by the library and, side by side, by the `openssl cms` command. The large file
// is ZORP1_BENCH_MB MiB (default 1024). The resident-size peak is reported after each run:
// the streamed and chunked forms must keep it flat whatever the file's size. Run the large
// cases alone (--benchmark_filter=Large) to read their peak apart from the others.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

namespace {

using namespace zorp1test;

const char* IdOf(int64_t gost) {
    return gost != 0 ? "gost-both" : "rsa-both";
}

QCERT_CTX Context(const char* id) {
    static std::map<std::string, QCERT_CTX> contexts;
    auto it = contexts.find(id);
    if (it != contexts.end()) {
        return it->second;
    }
    if (contexts.empty()) {
        UseFreshRegistry();
    }
    const std::string profile = std::string("bench-") + id;
    RegisterProfile(profile, TestPki::Get().Spec(profile, id));
    QCERT_CTX ctx = nullptr;
    if (QCERT_Initialize(profile.c_str(), QCERT_INIT_OWN_KEY | QCERT_INIT_NO_COPY_TO_LOCAL, &ctx) !=
        0) {
        return nullptr;
    }
    contexts[id] = ctx;
    return ctx;
}

void ReportPeak(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A folder of the benchmark's files, removed when the program ends.
struct BenchFolder {
    explicit BenchFolder(const char* prefix) : path(MakeTempFolder(prefix)) {}
    ~BenchFolder() { fs::remove_all(path); }
    fs::path path;
};

fs::path SmallFiles() {
    static const BenchFolder folder("zorp1-bench-small");
    static const fs::path dir = [] {
        const fs::path d = folder.path;
        std::string block(4096, '\0');
        for (int i = 0; i < 1000; ++i) {
            for (size_t j = 0; j < block.size(); ++j) {
                block[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
            }
            std::ofstream(d / ("f" + std::to_string(i)), std::ios::binary) << block;
        }
        return d;
    }();
    return dir;
}

fs::path LargeFile() {
    static const fs::path file = [] {
        const char* mb = std::getenv("ZORP1_BENCH_MB");
        const long size = mb != nullptr ? std::max(1L, std::atol(mb)) : 1024L;
        static const BenchFolder folder("zorp1-bench-large");
        const fs::path f = folder.path / "large.bin";
        std::ofstream out(f, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < size; ++i) {
            for (size_t j = 0; j < block.size(); j += 64) {
                block[j] = static_cast<char>(i + j);
            }
            out << block;
        }
        return f;
    }();
    return file;
}

std::string Shell(const std::string& command) {
    return "sh -c '" + command + "' >/dev/null 2>&1";
}

std::string Signer(const char* id) {
    const PkiIdentity& me = TestPki::Get().Identity(id);
    return std::string(" -engine gost -binary -signer ") + me.certificate.string() + " -inkey " +
           me.privateKey.string() + (me.gost ? " -md md_gost12_256" : " -md sha256");
}

void SignSmall(benchmark::State& state, const fs::path& out) {
    QCERT_CTX ctx = Context(IdOf(state.range(0)));
    SignParams params{QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT, 0, 0};
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (QCERT_SignFile(ctx, &params, (SmallFiles() / name).c_str(), nullptr,
                           (out / (name + ".p7s")).c_str()) != 0) {
            state.SkipWithError("QCERT_SignFile failed");
            return;
        }
    }
}

void BM_Sign1000Files(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = MakeTempFolder("zorp1-bench-signed");
        state.ResumeTiming();
        SignSmall(state, out);
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    ReportPeak(state);
}

void BM_Verify1000Files(benchmark::State& state) {
    const fs::path out = MakeTempFolder("zorp1-bench-verify");
    SignSmall(state, out);
    QCERT_CTX ctx = Context(IdOf(state.range(0)));
    VerifyParams params{};
    params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_NO_COPY_TO_LOCAL;
    params.Checks = QCERT_VERIFY_CHECKS;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            VerifyResult result{};
            const std::string file = (out / ("f" + std::to_string(i) + ".p7s")).string();
            if (QCERT_VerifyFile(ctx, &params, nullptr, file.c_str(), nullptr, &result) != 0) {
                state.SkipWithError("QCERT_VerifyFile failed");
            }
            QCERT_FreeVerifyResult(ctx, &result);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    fs::remove_all(out);
    ReportPeak(state);
}

void BM_OpensslSign1000Files(benchmark::State& state) {
    const std::string signer = Signer(IdOf(state.range(0)));
    for (auto _ : state) {
        const fs::path out = MakeTempFolder("zorp1-bench-openssl");
        const std::string loop = "for f in " + SmallFiles().string() +
                                 "/f*; do openssl cms -sign -nodetach -outform DER" + signer +
                                 " -in $f -out " + out.string() + "/$(basename $f).p7s; done";
        if (std::system(Shell(loop).c_str()) != 0) {
            state.SkipWithError("openssl cms -sign failed");
        }
        fs::remove_all(out);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_LargeDetachedSign(benchmark::State& state) {
    QCERT_CTX ctx = Context(IdOf(state.range(0)));
    SignParams params{QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT, 0, 0};
    const fs::path file = LargeFile();
    const fs::path signature = file.parent_path() / "large.p7d";
    for (auto _ : state) {
        fs::remove(signature);
        if (QCERT_StrSignFile(ctx, &params, file.c_str(), nullptr, signature.c_str()) != 0) {
            state.SkipWithError("QCERT_StrSignFile failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
    ReportPeak(state);
}

void BM_LargeDetachedVerify(benchmark::State& state) {
    QCERT_CTX ctx = Context(IdOf(state.range(0)));
    SignParams sign{QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT, 0, 0};
    const fs::path file = LargeFile();
    const fs::path signature = file.parent_path() / "verify.p7d";
    fs::remove(signature);
    QCERT_StrSignFile(ctx, &sign, file.c_str(), nullptr, signature.c_str());
    VerifyParams params{};
    params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED | QCERT_VERIFY_NO_COPY_TO_LOCAL;
    params.Checks = QCERT_VERIFY_CHECKS;
    for (auto _ : state) {
        VerifyResult result{};
        if (QCERT_StrVerifyFile(ctx, &params, file.c_str(), signature.c_str(), nullptr, &result) !=
            0) {
            state.SkipWithError("QCERT_StrVerifyFile failed");
        }
        QCERT_FreeVerifyResult(ctx, &result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
    ReportPeak(state);
}

// An attached signature of the large file and its verification with the content stripped:
// the content is read twice when signing and once when verifying, never held.
void BM_LargeAttachedSignVerifyStrip(benchmark::State& state) {
    QCERT_CTX ctx = Context(IdOf(state.range(0)));
    SignParams sign{QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT, 0, 0};
    VerifyParams verify{};
    verify.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP | QCERT_VERIFY_NO_COPY_TO_LOCAL;
    verify.StripCount = 1;
    verify.Checks = QCERT_VERIFY_CHECKS;
    const fs::path file = LargeFile();
    const fs::path signedFile = file.parent_path() / "large.p7s";
    const fs::path content = file.parent_path() / "large.out";
    for (auto _ : state) {
        fs::remove(signedFile);
        fs::remove(content);
        VerifyResult result{};
        if (QCERT_SignFile(ctx, &sign, file.c_str(), nullptr, signedFile.c_str()) != 0 ||
            QCERT_VerifyFile(ctx, &verify, nullptr, signedFile.c_str(), content.c_str(), &result) !=
                0) {
            state.SkipWithError("attached signing or verification failed");
        }
        QCERT_FreeVerifyResult(ctx, &result);
    }
    fs::remove(signedFile);
    fs::remove(content);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
    ReportPeak(state);
}

// The chunked calls as the re-sign operation makes them: one read buffer, both streams.
void BM_LargeChunkedVerifyAndSign(benchmark::State& state) {
    QCERT_CTX ctx = Context(IdOf(state.range(0)));
    SignParams sign{QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED | QCERT_SIGN_ADD_CERT, 0, 0};
    const fs::path file = LargeFile();
    const fs::path signature = file.parent_path() / "chunked.p7d";
    fs::remove(signature);
    QCERT_StrSignFile(ctx, &sign, file.c_str(), nullptr, signature.c_str());
    std::ifstream sigIn(signature, std::ios::binary);
    std::vector<uint8_t> old((std::istreambuf_iterator<char>(sigIn)),
                             std::istreambuf_iterator<char>());
    VerifyParams vp{};
    vp.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_DETACHED | QCERT_VERIFY_NO_COPY_TO_LOCAL;
    vp.Checks = QCERT_VERIFY_CHECKS;
    std::vector<char> buffer(static_cast<size_t>(state.range(1)) << 20);
    for (auto _ : state) {
        MemoryBlock oldBlock{static_cast<uint32_t>(old.size()), 0, old.data()};
        MemoryBlock empty{};
        QCERT_STREAM verify = nullptr;
        QCERT_STREAM signing = nullptr;
        if (QCERT_StrVerifyInitMem(ctx, &vp, &oldBlock, &verify) != 0 ||
            QCERT_StrSignInitMem(ctx, &sign, &empty, &signing) != 0) {
            state.SkipWithError("init failed");
            break;
        }
        std::ifstream in(file, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
            MemoryBlock chunk{static_cast<uint32_t>(in.gcount()), 0,
                              reinterpret_cast<uint8_t*>(buffer.data())};
            if (QCERT_StrVerifyUpdateMem(ctx, &vp, &verify, &chunk) != 0 ||
                QCERT_StrSignUpdateMem(ctx, &sign, &signing, &chunk) != 0) {
                state.SkipWithError("update failed");
                break;
            }
        }
        MemoryBlock out{};
        VerifyResult result{};
        if (QCERT_StrVerifyFinalMem(ctx, &vp, &verify, &out, &result) != 0) {
            state.SkipWithError("verification failed");
        }
        QCERT_FreeVerifyResult(ctx, &result);
        if (QCERT_StrSignFinalMem(ctx, &sign, &signing, &out) != 0) {
            state.SkipWithError("signing failed");
        }
        QCERT_FreeMem(ctx, out.Data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
    ReportPeak(state);
}

void BM_LargeOpensslDetachedSign(benchmark::State& state) {
    const fs::path file = LargeFile();
    const std::string command = "openssl cms -sign -outform DER" + Signer(IdOf(state.range(0))) +
                                " -in " + file.string() + " -out " + file.string() + ".openssl";
    for (auto _ : state) {
        if (std::system(Shell(command).c_str()) != 0) {
            state.SkipWithError("openssl cms -sign failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}

void BM_LargeOpensslDetachedVerify(benchmark::State& state) {
    const fs::path file = LargeFile();
    const std::string signature = file.string() + ".openssl";
    const std::string sign = "openssl cms -sign -outform DER" + Signer(IdOf(state.range(0))) +
                             " -in " + file.string() + " -out " + signature;
    const fs::path cas = file.parent_path() / "cas.pem";
    std::system(
        ("cat " + TestPki::Get().TrustedFolder().string() + "/*.pem > " + cas.string()).c_str());
    if (std::system(Shell(sign).c_str()) != 0) {
        state.SkipWithError("openssl cms -sign failed");
        return;
    }
    const std::string verify = "openssl cms -verify -engine gost -binary -inform DER -in " +
                               signature + " -content " + file.string() + " -CAfile " +
                               cas.string() + " -out /dev/null";
    for (auto _ : state) {
        if (std::system(Shell(verify).c_str()) != 0) {
            state.SkipWithError("openssl cms -verify failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}

BENCHMARK(BM_Sign1000Files)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify1000Files)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslSign1000Files)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeDetachedSign)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeDetachedVerify)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeAttachedSignVerifyStrip)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeChunkedVerifyAndSign)
    ->ArgNames({"gost", "chunk_MiB"})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOpensslDetachedSign)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOpensslDetachedVerify)
    ->ArgName("gost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
