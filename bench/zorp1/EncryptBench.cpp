// Throughput of the encrypting and decrypting calls next to the openssl command on the same
// files: 1,000 files of 4 KiB (files per second) and one large file (MB/s and peak memory,
// each run in a fresh process so that its peak is its own). ZORP1_BENCH_LARGE_MIB sets the
// large file's size (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "PkiFixture.h"
#include "zorp1/zorp1.h"

// Handed to posix_spawnp, so that child processes see the environment as this process has set it
// up by then.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zorp1test::TestPki;

// One pass over the small files is 1000 * 4096 = 4,096,000 bytes of plain data.
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 4096;

std::string ProfileOf(const std::string& id) {
    return "bench-" + id;
}

// Reads a PEM certificate and returns its DER bytes. A file that cannot be opened or parsed gives
// an empty vector, not an error.
Bytes CertificateDer(const fs::path& pem) {
    Bytes der;
    if (FILE* f = std::fopen(pem.c_str(), "r")) {
        if (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            // With a null pointer i2d_X509 allocates the buffer itself; it has to be released with
            // OPENSSL_free once its bytes are copied.
            unsigned char* p = nullptr;
            const int n = i2d_X509(cert, &p);
            der.assign(p, p + n);
            OPENSSL_free(p);
            X509_free(cert);
        }
        std::fclose(f);
    }
    return der;
}

// Ends the process with status 2 on failure, so callers need not check the context. In a --child
// run the parent sees that status as a failed run.
QCERT_CTX OpenContext(const std::string& profile) {
    QCERT_CTX ctx = nullptr;
    if (QCERT_Initialize(profile.c_str(), QCERT_INIT_OWN_KEY, &ctx) != QCERT_OK) {
        std::fprintf(stderr, "cannot open CS profile %s\n", profile.c_str());
        std::exit(2);
    }
    return ctx;
}

// The PKI, CS profiles, contexts and files, made once.
struct Bench {
    fs::path root;
    std::vector<fs::path> small;
    fs::path large;
    uint64_t largeSize = 0;
    // Both maps are keyed by the identity's id, such as "rsa-both", and not by the profile name
    // "bench-rsa-both" that ProfileOf makes from it.
    std::map<std::string, QCERT_CTX> contexts;
    std::map<std::string, Bytes> certificates;

    static Bench& Get() {
        static Bench bench;
        return bench;
    }

    Bench() {
        // Comes first, since the profiles registered below, and the contexts opened on them, are
        // to use the fresh registry.
        zorp1test::UseFreshRegistry();
        root = zorp1test::MakeTempFolder("zorp1-bench");
        for (const char* id : {"rsa-both", "gost-both"}) {
            zorp1test::RegisterProfile(ProfileOf(id), TestPki::Get().Spec(ProfileOf(id), id));
            contexts[id] = OpenContext(ProfileOf(id));
            certificates[id] = CertificateDer(TestPki::Get().Identity(id).certificate);
        }
        fs::create_directories(root / "small");
        Bytes data(kSmallSize);
        for (int i = 0; i < kSmallFiles; ++i) {
            for (size_t k = 0; k < data.size(); ++k) {
                // Byte k of file i is (7k + i) mod 256, so neighbouring files differ; the contents
                // repeat after 256 files, file 256 being equal to file 0.
                data[k] = static_cast<uint8_t>(k * 7 + i);
            }
            small.push_back(root / "small" / ("f" + std::to_string(i)));
            std::ofstream(small.back(), std::ios::binary)
                .write(reinterpret_cast<const char*>(data.data()), data.size());
        }
        const char* mib = std::getenv("ZORP1_BENCH_LARGE_MIB");
        // The shift turns MiB into bytes: 1024 becomes 1,073,741,824. The size is therefore a
        // whole number of the 1 MiB chunks written below, and the loop ends exactly on it.
        largeSize = uint64_t(mib != nullptr ? std::atoi(mib) : 1024) << 20;
        large = root / "large.bin";
        std::ofstream out(large, std::ios::binary);
        Bytes chunk(1 << 20);
        for (size_t k = 0; k < chunk.size(); ++k) {
            // k * 131 alone would repeat every 256 bytes. Adding k >> 9 shifts the pattern by one
            // with each 512 bytes: byte 0 is 0, byte 512 is 1.
            chunk[k] = static_cast<uint8_t>(k * 131 + (k >> 9));
        }
        for (uint64_t done = 0; done < largeSize; done += chunk.size()) {
            out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        }
    }
    ~Bench() {
        for (auto& [id, ctx] : contexts) {
            QCERT_Uninitialize(ctx);
        }
        fs::remove_all(root);
    }

    // The returned parameters point at the caller's entry, and the entry at the DER bytes held in
    // certificates. The entry must outlive the calls that use the parameters, and the map's
    // vectors must not change meanwhile.
    EncryptParams Params(const std::string& id, CertificateEntry& entry) {
        entry = CertificateEntry{};
        entry.Der = certificates[id].data();
        entry.DerLength = static_cast<uint32_t>(certificates[id].size());
        EncryptParams p{};
        p.Flags = QCERT_ENCRYPT_FILE;
        p.CertificateCount = 1;
        p.Certificates = &entry;
        return p;
    }
};

// The status stays -1 when the program could not be started or was ended by a signal, so callers
// need only compare with 0. The peak stays 0 unless it was measured.
struct Run {
    int status = -1;
    double seconds = 0;
    long peakKiB = 0;
};

// Starts a program without a shell and waits for it; its output goes to /dev/null. A
// child's peak memory as the kernel reports it includes the memory of the process it was
// started from, so programs are started through a fresh, small copy of this one (--measure),
// which reports the peak of the program alone.
Run Spawn(const std::vector<std::string>& args, bool measure = false) {
    // The process id keeps the names of two benchmark processes apart. Within one process the name
    // is reused, which works because Spawn waits for its child and removes the report before it
    // returns.
    const fs::path report =
        fs::temp_directory_path() / ("zorp1-bench-peak-" + std::to_string(getpid()));
    std::vector<std::string> full;
    if (measure) {
        // The link is resolved in the new process before it executes anything else, when it still
        // stands for this program, so the helper is this same executable.
        full = {"/proc/self/exe", "--measure", report.string()};
    }
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const auto& a : full) {
        // The pointers lead into the strings of full, which must not change until the program is
        // started.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program started by the --measure helper inherits these descriptors, so its output is
    // discarded as well.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    // The time runs from before the start to the end of the child, so it includes process creation
    // and, with measure, the helper around the program.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (measure) {
        // If the helper could not start the program there is no report; the read then fails and
        // the peak remains 0.
        std::ifstream(report) >> run.peakKiB;
        fs::remove(report);
    }
    return run;
}

// --measure <report> <program> <arguments>: runs the program, writes its peak resident size
// in KiB to the report and exits with its status.
int Measure(int argc, char** argv) {
    pid_t pid = 0;
    // The program's own argument list begins at argv[3], so argv + 3 is passed on as it is, with
    // its closing null. 127 is the status shells use for a command that cannot be run.
    if (argc < 4 || posix_spawnp(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
        return 127;
    }
    int status = 0;
    struct rusage usage {};
    // wait4 returns the usage of this one child together with its status. Linux gives ru_maxrss in
    // KiB, the unit that Run holds.
    if (wait4(pid, &status, 0, &usage) != pid) {
        return 127;
    }
    std::ofstream(argv[2]) << usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

std::vector<std::string> CommandEncrypt(const std::string& id, const fs::path& in,
                                        const fs::path& out, bool stream) {
    // The identity decides the cipher: GOST certificates need the gost engine and get Kuznyechik,
    // the others AES-256. The -binary option keeps openssl from translating line ends in the data.
    const auto& who = TestPki::Get().Identity(id);
    std::vector<std::string> args = {"openssl", "cms", "-encrypt", "-binary"};
    if (who.gost) {
        args.insert(args.end(), {"-engine", "gost", "-kuznyechik-ctr-acpkm"});
    } else {
        args.push_back("-aes256");
    }
    // Streaming lets openssl encrypt without holding the whole content in memory, which matters
    // for the peak of the large file; the small files are run without it.
    if (stream) {
        args.push_back("-stream");
    }
    args.insert(args.end(),
                {"-in", in.string(), "-outform", "DER", "-out", out.string(), who.certificate});
    return args;
}

std::vector<std::string> CommandDecrypt(const std::string& id, const fs::path& in,
                                        const fs::path& out) {
    const auto& who = TestPki::Get().Identity(id);
    std::vector<std::string> args = {"openssl", "cms", "-decrypt", "-binary"};
    if (who.gost) {
        args.insert(args.end(), {"-engine", "gost"});
    }
    args.insert(args.end(), {"-inform", "DER", "-in", in.string(), "-recip", who.certificate,
                             "-inkey", who.privateKey, "-out", out.string()});
    return args;
}

void ClearFolder(const fs::path& folder) {
    // remove_all does not fail on a folder that is not there, so this also serves for the first
    // creation.
    fs::remove_all(folder);
    fs::create_directories(folder);
}

// Library-encrypted copies of the small files, for the decrypting runs.
const std::vector<fs::path>& EncryptedSmallFiles(const std::string& id) {
    // Filled once per id and kept. Growing a std::map leaves references to its elements valid, so
    // the returned list stays usable after the other id's list is made.
    static std::map<std::string, std::vector<fs::path>> made;
    auto& files = made[id];
    if (files.empty()) {
        Bench& b = Bench::Get();
        const fs::path folder = b.root / ("enc-" + id);
        ClearFolder(folder);
        CertificateEntry entry;
        const EncryptParams params = b.Params(id, entry);
        for (const auto& f : b.small) {
            files.push_back(folder / (f.filename().string() + ".p7e"));
            QCERT_EncryptFile(b.contexts[id], &params, f.c_str(), files.back().c_str());
        }
    }
    return files;
}

void Report(benchmark::State& state, uint64_t files, uint64_t bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(files));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void LibraryEncryptSmall(benchmark::State& state, const char* id) {
    Bench& b = Bench::Get();
    const fs::path out = b.root / "out";
    CertificateEntry entry;
    const EncryptParams params = b.Params(id, entry);
    ClearFolder(out);
    for (auto _ : state) {
        // One iteration is a pass over all the small files, written into an empty folder. Emptying
        // it again is kept out of the time, so later passes also create their files instead of
        // overwriting them.
        for (const auto& f : b.small) {
            const fs::path target = out / f.filename();
            if (QCERT_EncryptFile(b.contexts[id], &params, f.c_str(), target.c_str()) != 0) {
                state.SkipWithError("QCERT_EncryptFile failed");
                return;
            }
        }
        state.PauseTiming();
        ClearFolder(out);
        state.ResumeTiming();
    }
    // The totals are for all iterations: three passes report 3,000 files and 12,288,000 bytes,
    // from which the library derives the rates.
    Report(state, state.iterations() * kSmallFiles, state.iterations() * kSmallFiles * kSmallSize);
}

void LibraryDecryptSmall(benchmark::State& state, const char* id) {
    Bench& b = Bench::Get();
    // Fetched before the timed loop, because the first call for an id encrypts the files.
    const auto& files = EncryptedSmallFiles(id);
    const fs::path out = b.root / "out";
    ClearFolder(out);
    DecryptParams params{};
    params.Flags = QCERT_DECRYPT_FLAGS;
    params.Parameter = QCERT_DECRYPT_PARAMETER;
    for (auto _ : state) {
        for (const auto& f : files) {
            // stem() drops the .p7e ending: f12.p7e is decrypted to f12.
            const fs::path target = out / f.stem();
            DecryptResult result{};
            const uint32_t rc =
                QCERT_DecryptFile(b.contexts[id], &params, f.c_str(), target.c_str(), &result);
            // Released before rc is looked at, so that the early return on a failure does not skip
            // it.
            QCERT_FreeDecryptResult(b.contexts[id], &result);
            if (rc != 0) {
                state.SkipWithError("QCERT_DecryptFile failed");
                return;
            }
        }
        state.PauseTiming();
        ClearFolder(out);
        state.ResumeTiming();
    }
    Report(state, state.iterations() * kSmallFiles, state.iterations() * kSmallFiles * kSmallSize);
}

void CommandEncryptSmall(benchmark::State& state, const char* id) {
    Bench& b = Bench::Get();
    const fs::path out = b.root / "out";
    ClearFolder(out);
    for (auto _ : state) {
        for (const auto& f : b.small) {
            // Each file costs a process of its own, so starting openssl is part of this figure.
            // The peak is not asked for, which saves the helper process.
            if (Spawn(CommandEncrypt(id, f, out / f.filename(), false)).status != 0) {
                state.SkipWithError("openssl cms -encrypt failed");
                return;
            }
        }
        state.PauseTiming();
        ClearFolder(out);
        state.ResumeTiming();
    }
    Report(state, state.iterations() * kSmallFiles, state.iterations() * kSmallFiles * kSmallSize);
}

void CommandDecryptSmall(benchmark::State& state, const char* id) {
    Bench& b = Bench::Get();
    // The same library-made files as in LibraryDecryptSmall, so both sides decrypt identical
    // input.
    const auto& files = EncryptedSmallFiles(id);
    const fs::path out = b.root / "out";
    ClearFolder(out);
    for (auto _ : state) {
        for (const auto& f : files) {
            if (Spawn(CommandDecrypt(id, f, out / f.stem())).status != 0) {
                state.SkipWithError("openssl cms -decrypt failed");
                return;
            }
        }
        state.PauseTiming();
        ClearFolder(out);
        state.ResumeTiming();
    }
    Report(state, state.iterations() * kSmallFiles, state.iterations() * kSmallFiles * kSmallSize);
}

// The large file, each run in its own process: this program again (--child) or the command.
enum class Who { Library, Command, CommandSynced };

// Seconds of the library's run of each large-file benchmark, so that the command's runs,
// which come after it, can print the ratio.
std::map<std::string, double>& LibrarySeconds() {
    // Keys are the id and the direction, such as "rsa-both/encrypt". A repeated run replaces the
    // earlier value.
    static std::map<std::string, double> seconds;
    return seconds;
}

// The library syncs every output before it names it; the command does not, so it is also
// timed with a sync of its output for a like-for-like figure.
void Large(benchmark::State& state, const char* id, bool encrypt, Who who) {
    const bool library = who == Who::Library;
    Bench& b = Bench::Get();
    const fs::path encrypted = b.root / ("large-" + std::string(id) + ".p7e");
    // The input for decrypting is made by the library on the first need, outside the timed loop,
    // and found by its existence afterwards. The library's run and the command's runs thus read
    // the same file.
    if (!encrypt && !fs::exists(encrypted)) {
        const Run made = Spawn({"/proc/self/exe", "--child", "encrypt", ProfileOf(id),
                                TestPki::Get().Identity(id).certificate.string(), b.large.string(),
                                encrypted.string()},
                               true);
        if (made.status != 0) {
            state.SkipWithError("preparing the encrypted large file failed");
            return;
        }
    }
    const fs::path in = encrypt ? b.large : encrypted;
    const fs::path out = b.root / "large.out";
    for (auto _ : state) {
        fs::remove(out);
        std::vector<std::string> args;
        if (library) {
            args = {"/proc/self/exe",
                    "--child",
                    encrypt ? "encrypt" : "decrypt",
                    ProfileOf(id),
                    TestPki::Get().Identity(id).certificate.string(),
                    in.string(),
                    out.string()};
        } else {
            args = encrypt ? CommandEncrypt(id, in, out, true) : CommandDecrypt(id, in, out);
        }
        // Measured here and not taken from run.seconds, because that ends with the child and would
        // leave out the sync below.
        const auto start = std::chrono::steady_clock::now();
        const Run run = Spawn(args, true);
        if (run.status != 0) {
            state.SkipWithError("large-file run failed");
            return;
        }
        if (who == Who::CommandSynced) {
            // fsync works on the file and not on one descriptor's writes, so a fresh read-only
            // descriptor flushes what the ended openssl process wrote.
            const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
            fsync(fd);
            close(fd);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // MB here is a million bytes, and the size is that of the plain file in both directions: 1
        // GiB in 2 seconds gives about 537 MB/s.
        state.counters["MB_per_s"] = double(b.largeSize) / 1e6 / seconds;
        state.counters["peak_MiB"] = double(run.peakKiB) / 1024.0;
        const std::string key = std::string(id) + (encrypt ? "/encrypt" : "/decrypt");
        if (library) {
            // Absent when the library's benchmark did not run before, for example because of a
            // filter; the command's run then prints no ratio. With 2 s for the library and 3 s for
            // the command the ratio is 1.5.
            LibrarySeconds()[key] = seconds;
        } else if (const auto it = LibrarySeconds().find(key); it != LibrarySeconds().end()) {
            // Above 1: the library is that many times as fast as the command.
            state.counters["library_speedup"] = seconds / it->second;
        }
    }
    fs::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.largeSize));
}

// The child: one streaming call on a fresh context.
// Arguments: --child encrypt|decrypt <CS profile> <recipient certificate> <in> <out>.
int Child(int argc, char** argv) {
    // Seven counts the program name, --child, the operation and its four arguments. Large passes
    // the same list for both operations, although decrypting does not use the certificate.
    if (argc != 7) {
        return 2;
    }
    const std::string op = argv[2];
    QCERT_CTX ctx = OpenContext(argv[3]);
    uint32_t rc = 0;
    if (op == "encrypt") {
        // The entry points into these bytes, so they are kept in a named variable until the call
        // has returned.
        const Bytes der = CertificateDer(argv[4]);
        CertificateEntry entry{};
        entry.Der = der.data();
        entry.DerLength = static_cast<uint32_t>(der.size());
        EncryptParams params{};
        params.Flags = QCERT_ENCRYPT_FILE;
        params.CertificateCount = 1;
        params.Certificates = &entry;
        rc = QCERT_StrEncryptFile(ctx, &params, argv[5], argv[6]);
    } else {
        DecryptParams params{};
        params.Flags = QCERT_DECRYPT_FLAGS;
        params.Parameter = QCERT_DECRYPT_PARAMETER;
        DecryptResult result{};
        rc = QCERT_StrDecryptFile(ctx, &params, argv[5], argv[6], &result);
        QCERT_FreeDecryptResult(ctx, &result);
    }
    QCERT_Uninitialize(ctx);
    // An exit status keeps just the low eight bits, so a code such as 0x100 would arrive as 0, a
    // success. Any failure is therefore reported as 1.
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The helper modes are handled before anything of the benchmark library, which would otherwise
    // read their arguments. They also return without building Bench, so such a process stays small
    // and its measured peak is not raised by the setup.
    if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) {
        return Measure(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        return Child(argc, argv);
    }
    for (const char* id : {"rsa-both", "gost-both"}) {
        const std::string key = std::string(id == std::string("rsa-both") ? "Rsa" : "Gost");
        // Real time is used because the command's work happens in other processes, whose CPU time
        // is not counted for this one; the library's runs use it too, to be comparable. The
        // command gets a single iteration, as that already starts a thousand processes.
        benchmark::RegisterBenchmark(("EncryptSmallFiles/Library/" + key).c_str(),
                                     LibraryEncryptSmall, id)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("EncryptSmallFiles/Command/" + key).c_str(),
                                     CommandEncryptSmall, id)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("DecryptSmallFiles/Library/" + key).c_str(),
                                     LibraryDecryptSmall, id)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("DecryptSmallFiles/Command/" + key).c_str(),
                                     CommandDecryptSmall, id)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        for (bool encrypt : {true, false}) {
            // The library must stay first in this list: benchmarks run in the order they are
            // registered, and the two command runs look up the time it stored.
            for (Who who : {Who::Library, Who::Command, Who::CommandSynced}) {
                const std::string name =
                    std::string(encrypt ? "EncryptLargeFile/" : "DecryptLargeFile/") +
                    (who == Who::Library   ? "Library/"
                     : who == Who::Command ? "Command/"
                                           : "CommandWithSync/") +
                    key;
                // Manual time makes the library take the seconds that Large passes to
                // SetIterationTime, so removing the old output and building the arguments do not
                // count.
                benchmark::RegisterBenchmark(name.c_str(), Large, id, encrypt, who)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(1);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
