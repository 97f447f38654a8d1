// Throughput of GOST R 34.11-2012 file hashing, and the memory it keeps: the file is read in
// fixed chunks, so the resident size must not grow with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

namespace {

using namespace zorp1test;

void BM_StrHashFile(benchmark::State& state) {
    UseFreshRegistry();
    RegisterProfile("bench", TestPki::Get().Spec("bench", "gost-both"));
    QCERT_CTX ctx = nullptr;
    if (QCERT_Initialize("bench", 0x41, &ctx) != 0) {
        state.SkipWithError("QCERT_Initialize failed");
        return;
    }
    const fs::path file = MakeTempFolder("zorp1-bench") / "data.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, '\x5A');
        for (int64_t i = 0; i < state.range(0); ++i) {
            out << block;
        }
    }
    for (auto _ : state) {
        MemoryBlock digest{};
        if (QCERT_StrHashFile(ctx, QCERT_OID_GOST12_256, file.c_str(), &digest) != 0) {
            state.SkipWithError("QCERT_StrHashFile failed");
            break;
        }
        QCERT_FreeMem(ctx, digest.Data);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    QCERT_Uninitialize(ctx);
}

BENCHMARK(BM_StrHashFile)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
