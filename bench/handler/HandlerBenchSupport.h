// What the handler benchmarks share: files of known bytes, the real daskel-handler process
// timed from its start to its last record with its own peak memory, commands run the way an
// operator's script runs them, and the counters every run reports.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "HandlerSandbox.h"

namespace daskel::bench {

namespace fs = std::filesystem;

// The many small files of the throughput runs.
inline constexpr int kSmallFiles = 1000;
inline constexpr uint64_t kSmallSize = 4096;

// DASKEL_BENCH_LARGE_MIB sets the large file's size (default 1024).
uint64_t LargeSize();

// A file of known bytes, synced to disk.
void WritePattern(const fs::path& path, uint64_t size, uint32_t seed);
// count files f0.dat, f1.dat, ... of size bytes each.
void PatternFiles(const fs::path& folder, int count, uint64_t size);

// The openssl arguments of a test PKI signer: its engine and digest, certificate and key.
std::string SignerArgs(const std::string& id);
// Both test CAs in one file under work, for -CAfile.
fs::path CaFile(const fs::path& work);

// Attached signatures of every file of `from` into `into` (named <file>.p7s), made by the
// library in this process with the CS profile the sandbox registered for id.
void SignedCopies(const fs::path& from, const fs::path& into, const std::string& id,
                  benchmark::State& state);

// The CS profile a benchmark registers for a test PKI identity.
std::string BenchCsProfile(const std::string& id);
// A shell command that signs the file "$0" detached with id's key into out (a shell word).
std::string DetachedSignCommand(const std::string& id, const std::string& out);
// A shell command that verifies "$0.p7d" over "$0" against the test CAs (kept under work).
std::string DetachedVerifyCommand(const fs::path& work);
// A large file (LargeSize()) at data with its detached signature by openssl at data.p7d.
void LargeSignedFile(const fs::path& data, const std::string& id, benchmark::State& state);

// Peak resident memory of a running process, in KiB.
long PeakKib(pid_t pid);

// Runs argv (no shell unless argv says so) and returns its peak memory in KiB, -1 when it
// failed.
long Run(const std::vector<std::string>& argv);

struct HandlerRun {
    double seconds = 0;
    long peakKib = 0;
};

// Starts the handler on files already in place and waits for `records` records.
HandlerRun TimeHandler(e2e::HandlerSandbox& box, size_t records, benchmark::State& state);

// Runs a shell loop (or any command) and times it; peak memory is the largest child's.
HandlerRun TimeCommand(const std::vector<std::string>& argv, benchmark::State& state);

void Report(benchmark::State& state, double seconds, uint64_t files, uint64_t bytes, long peakKib);

}  // namespace daskel::bench
