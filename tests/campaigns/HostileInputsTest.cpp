// Hostile inputs through the running handler, across its operations: names built to break
// records, paths or shells; links and FIFOs where files are expected; a writer of another
// account that holds its file open; an archive whose entry lies about its size.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "CampaignSupport.h"
#include "PkiFixture.h"
#include "handler/common/codecs/ZipEntryName.h"
#include "handler/common/codecs/ZipKit.h"

namespace daskel::campaigns {
namespace {

using namespace std::chrono_literals;
using e2e::ReadBytes;
using e2e::WriteBytes;
using handler::DecodeZipEntryName;
using handler::IsStorableEntryName;
using handler::kZipUtf8NameFlag;

// Whether a chain stores a file's name as a ZIP entry name (packing before encryption, PACK):
// a name that is no entry name stops at its first stage then, in its error folder.
bool StoresEntryNames(const Chain& chain) {
    const auto& stages = chain.Stages();
    return stages.size() > 1 &&
           (stages[1].input == Form::EncryptedZip || stages[1].input == Form::SealedZip ||
            stages[1].input == Form::Archive);
}

// Rules of every kind that takes files from a folder, each over folders of its own: the
// chains that give a file back as it came, a HASH rule (a copy and a hash file) and a DELE
// rule (nothing).
struct Lanes {
    explicit Lanes(HandlerSandbox& box) : chains(MakeChains(Chain::Names(), box)) {
        hash = box.AddRule({.operation = "HASH", .csProfile = "Campaign RSA"});
        remove = box.AddRule({.operation = "DELE"});
    }
    // Every folder a rule reads.
    std::vector<fs::path> Inputs() const {
        std::vector<fs::path> inputs = {hash.in, remove.in};
        for (const auto& chain : chains) {
            for (const auto& stage : chain->Stages()) {
                inputs.push_back(stage.folders.in);
            }
        }
        return inputs;
    }
    // The folders files are dropped into.
    std::vector<fs::path> Entrances() const {
        std::vector<fs::path> entrances = {hash.in, remove.in};
        for (const auto& chain : chains) {
            entrances.push_back(chain->Inbox());
        }
        return entrances;
    }
    std::vector<fs::path> ErrorFolders() const {
        std::vector<fs::path> folders = {hash.error, remove.error};
        for (const auto& chain : chains) {
            for (const auto& stage : chain->Stages()) {
                folders.push_back(stage.folders.error);
            }
        }
        return folders;
    }
    // Where each dropped name must end whole (empty: nowhere, for DELE).
    std::vector<std::pair<fs::path, fs::path>> Destinations(const std::string& name) const {
        std::vector<std::pair<fs::path, fs::path>> out = {{hash.in / name, hash.out / name},
                                                          {remove.in / name, {}}};
        for (const auto& chain : chains) {
            if (StoresEntryNames(*chain) && !IsStorableEntryName(name)) {
                out.emplace_back(chain->Inbox() / name, chain->Stages()[0].folders.error / name);
                continue;
            }
            // Through an archive a name comes back as ZIP can carry it: bytes that are not
            // UTF-8 come back as U+FFFD.
            const bool zipped = chain->Stages().back().input == Form::Archive;
            out.emplace_back(
                chain->Inbox() / name,
                chain->Outbox() / (zipped ? DecodeZipEntryName(name, kZipUtf8NameFlag) : name));
        }
        return out;
    }
    // Whether a file dropped under `name` has come through every lane: gone from where it
    // was dropped and delivered (a lane's output set appears with its last file there).
    bool Through(const std::string& name) const {
        for (const auto& [in, out] : Destinations(name)) {
            if (fs::exists(fs::symlink_status(in)) || (!out.empty() && !fs::exists(out))) {
                return false;
            }
        }
        return true;
    }
    // The failure records, less those that DSIG writes by design: the signature file of a
    // pair it took along with its data file is not found when its own turn comes.
    std::vector<std::string> Failures(const HandlerSandbox& box) const {
        std::vector<std::string> failures;
        for (const auto& record : box.FailureRecords()) {
            bool partner = false;
            for (const auto& chain : chains) {
                for (const auto& stage : chain->Stages()) {
                    const std::string taken = "<time> | QCERT error 0xE171800B - File '" +
                                              stage.folders.in.string() + "/";
                    partner = partner || (stage.operation == "DSIG" && record.starts_with(taken) &&
                                          record.ends_with(".p7d' was selected for handling but "
                                                           "was not found. \n"));
                }
            }
            if (!partner) {
                failures.push_back(record);
            }
        }
        return failures;
    }

    std::vector<std::unique_ptr<Chain>> chains;
    e2e::RuleFolders hash;
    e2e::RuleFolders remove;
};

// Every line of a log is a record start ("<time> | ...") or the continuation that a
// record's detail or error stack has; none can pass for a record of its own that the
// handler did not write.
void ExpectNoForgedLines(const std::string& log, const std::vector<std::string>& forgeries) {
    for (const auto& forged : forgeries) {
        EXPECT_EQ(log.find("\n" + forged), std::string::npos) << forged << "\n" << log;
    }
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST(HostileInputs, NamesThatCouldBreakRecordsPathsOrShellsGoThroughEveryOperation) {
    HandlerSandbox box;
    Lanes lanes(box);
    // A record begins with a time stamp, whose '/' no name can hold; the rest can be forged.
    const std::string forged = " | Profile: e2e | Success | forged";
    const std::vector<std::string> names = {
        "line\nfeed.txt",       "line\n | Profile: e2e | Success | forged.txt",
        "%n%n%s%x.txt",         "a;b;c.txt",
        "$(touch pwned).txt",   "`touch pwned`.txt",
        "bad\xff\xfe utf8.txt", "\xc3\x28 cut.txt",
        "-rf --help.txt",       " tab\tand space .txt",
        "quote' and \".txt",    "back\\slash.txt",
    };
    for (size_t i = 0; i < names.size(); ++i) {
        for (const auto& folder : lanes.Entrances()) {
            WriteBytes(folder / names[i], e2e::Pattern(1000 + i, static_cast<uint32_t>(i)));
        }
    }
    box.Start();
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::all_of(names.begin(), names.end(),
                               [&](const std::string& name) { return lanes.Through(name); });
        },
        120s))
        << box.OperationsLog() << box.ErrorsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    std::map<fs::path, std::vector<std::string>> inError;
    size_t refused = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(platform::EscapeControls(names[i]));
        const std::string bytes = e2e::Pattern(1000 + i, static_cast<uint32_t>(i));
        for (const auto& [in, out] : lanes.Destinations(names[i])) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(in))) << in;
            if (!out.empty()) {
                EXPECT_TRUE(ReadBytes(out) == bytes) << out;
                inError[out.parent_path()].push_back(out.filename().string());
            }
        }
        EXPECT_TRUE(fs::exists(lanes.hash.out / (names[i] + ".hsh")));
        refused += IsStorableEntryName(names[i]) ? 0 : 1;
    }
    EXPECT_EQ(refused, 6u);  // separators, controls and bytes that are not UTF-8
    // Only the refused names are in error folders: those of the chains that pack them.
    size_t packing = 0;
    for (const auto& chain : lanes.chains) {
        packing += StoresEntryNames(*chain) ? 1 : 0;
    }
    for (const auto& folder : lanes.ErrorFolders()) {
        std::vector<std::string> expected = inError[folder];
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(e2e::Names(folder), expected) << folder << box.ErrorsLog();
    }
    // One failure record each, with the archive error of the packing that refused it.
    const std::vector<std::string> failures = lanes.Failures(box);
    EXPECT_EQ(failures.size(), packing * refused) << box.ErrorsLog();
    for (const auto& failure : failures) {
        EXPECT_TRUE(failure.find("Error 0x10000 - Caller: faulty arguments. Rule ") !=
                        std::string::npos ||
                    failure.find("Error 0x40024 - Archived data writing to file failure. Rule ") !=
                        std::string::npos)
            << failure;
    }
    ExpectNoForgedLines(box.OperationsLog(), {forged, "feed.txt"});
    ExpectNoForgedLines(box.ErrorsLog(), {forged, "feed.txt"});
    // No name was ever run as a command.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(box.Root() / "pwned"));
}

TEST(HostileInputs, LinksAndFifosInInputFoldersAreLeftAsTheyAre) {
    HandlerSandbox box;
    Lanes lanes(box);
    const fs::path outside = box.Root() / "outside";
    fs::create_directories(outside / "folder");
    WriteBytes(outside / "secret.txt", "not for the handler");
    const auto inputs = lanes.Inputs();
    for (const auto& folder : inputs) {
        fs::create_symlink(outside / "secret.txt", folder / "link-to-file.txt");
        fs::create_symlink(outside / "folder", folder / "link-to-folder");
        fs::create_symlink(outside / "missing.txt", folder / "dangling.txt");
        ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    }
    // A file of each entrance shows that the rules ran past the strange entries.
    for (const auto& folder : lanes.Entrances()) {
        WriteBytes(folder / "plain.txt", "plain");
    }
    box.Start();
    ASSERT_TRUE(WaitFor([&] { return lanes.Through("plain.txt"); }, 120s))
        << box.OperationsLog() << box.ErrorsLog() << box.HandlerStderr();
    // A few more cycles over the strange entries.
    const size_t records = box.OperationsLog().size();
    ASSERT_TRUE(box.WaitForCycles(2)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    for (const auto& [in, out] : lanes.Destinations("plain.txt")) {
        if (!out.empty()) {
            EXPECT_EQ(ReadBytes(out), "plain") << out;
        }
    }
    for (const auto& folder : inputs) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::read_symlink(folder / "link-to-file.txt"), outside / "secret.txt");
        EXPECT_EQ(fs::read_symlink(folder / "link-to-folder"), outside / "folder");
        EXPECT_EQ(fs::read_symlink(folder / "dangling.txt"), outside / "missing.txt");
        EXPECT_TRUE(fs::is_fifo(folder / "fifo.txt"));
    }
    EXPECT_EQ(ReadBytes(outside / "secret.txt"), "not for the handler");
    EXPECT_TRUE(fs::is_directory(outside / "folder"));
    for (const auto& folder : lanes.ErrorFolders()) {
        EXPECT_TRUE(e2e::Names(folder).empty()) << folder << box.ErrorsLog();
    }
    // Nothing of them reached a record: collection never took them.
    for (const char* name : {"link-to-file", "link-to-folder", "dangling", "fifo"}) {
        EXPECT_EQ(box.OperationsLog().find(name), std::string::npos) << name;
        EXPECT_EQ(box.ErrorsLog().find(name), std::string::npos) << name;
    }
    EXPECT_GT(box.OperationsLog().size(), records - 1);
}

// A child process under another account (nobody) that runs fn; its exit status.
pid_t AsNobody(const std::function<int()>& fn) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::umask(0);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(200);
        }
        ::_exit(fn());
    }
    return child;
}

int ExitStatus(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(HostileInputs, AWriterOfAnotherAccountKeepsItsFilesWholeInEveryOperation) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to write as another account";
    }
    HandlerSandbox box;
    Lanes lanes(box);
    // Nobody may pass the sandbox and write into the folders files arrive in.
    ::chmod(box.Root().c_str(), 0711);
    for (const auto& folder : lanes.Entrances()) {
        ::chmod(folder.parent_path().c_str(), 0711);
        ::chmod(folder.c_str(), 0777);
    }
    const std::string head(1000, 'h');
    const std::string tail(3000, 't');
    int written[2], resume[2], done[2];
    ASSERT_EQ(::pipe2(written, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const auto entrances = lanes.Entrances();
    const pid_t writer = AsNobody([&] {
        std::vector<int> fds;
        for (const auto& folder : entrances) {
            const int fd = ::open((folder / "held.bin").c_str(), O_CREAT | O_WRONLY, 0666);
            if (fd < 0 || ::write(fd, head.data(), head.size()) != 1000) {
                return 1;
            }
            fds.push_back(fd);
        }
        char c = 'w';
        if (::write(written[1], &c, 1) != 1 || ::read(resume[0], &c, 1) != 1) {
            return 2;
        }
        for (const int fd : fds) {
            if (::write(fd, tail.data(), tail.size()) != 3000 || ::close(fd) != 0) {
                return 3;
            }
        }
        return ::write(done[1], &c, 1) == 1 ? 0 : 4;
    });
    char c = 0;
    ASSERT_EQ(::read(written[0], &c, 1), 1);
    for (const auto& folder : entrances) {
        WriteBytes(folder / "witness.txt", "witness");
    }
    box.Start();
    // The witnesses came through, and the held files were looked at again for a few cycles.
    ASSERT_TRUE(WaitFor([&] { return lanes.Through("witness.txt"); }, 120s))
        << box.OperationsLog() << box.HandlerStderr();
    ASSERT_TRUE(box.WaitForCycles(2)) << box.HandlerStderr();
    for (const auto& folder : entrances) {
        EXPECT_EQ(ReadBytes(folder / "held.bin"), head) << folder;
    }
    // Seen, and told apart as busy (code 32), not taken.
    EXPECT_NE(box.ErrorsLog().find("Error 0x20 - "), std::string::npos) << box.ErrorsLog();
    c = 'r';
    ASSERT_EQ(::write(resume[1], &c, 1), 1);
    ASSERT_EQ(::read(done[0], &c, 1), 1);
    EXPECT_EQ(ExitStatus(writer), 0);
    for (int fd : {written[0], written[1], resume[0], resume[1], done[0], done[1]}) {
        ::close(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return lanes.Through("held.bin"); }, 120s))
        << box.OperationsLog() << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);
    for (const auto& [in, out] : lanes.Destinations("held.bin")) {
        if (!out.empty()) {
            EXPECT_EQ(ReadBytes(out), head + tail) << out;
        }
    }
    for (const auto& folder : lanes.ErrorFolders()) {
        EXPECT_TRUE(e2e::Names(folder).empty()) << folder << box.ErrorsLog();
    }
}

// Sets a 32-bit little-endian field.
void Put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A one-entry archive of `real` bytes whose headers state `stated` bytes instead.
std::string LyingArchive(const std::string& real, uint32_t stated) {
    std::string buffer(handler::ZipWriterCapacityFor(real.size(), "bomb.txt"), '\0');
    handler::ZipWriterPtr writer = handler::ZipWriterCreate(buffer.data(), buffer.size());
    EXPECT_EQ(handler::ZipWriterAddEntry(*writer, "bomb.txt", real.data(), real.size()), 0u);
    EXPECT_EQ(handler::ZipWriterFinish(*writer), 0u);
    buffer.resize(handler::ZipWriterLength(*writer));
    handler::ZipWriterClose(std::move(writer));
    const auto patch = [&](const char* signature, size_t offset) {
        for (size_t at = buffer.find(signature); at != std::string::npos;
             at = buffer.find(signature, at + 4)) {
            Put32(buffer, at + offset, stated);
        }
    };
    patch("PK\x03\x04", 22);  // local header
    patch("PK\x01\x02", 24);  // central directory
    patch("PK\x07\x08", 12);  // data descriptor
    return buffer;
}

TEST(HostileInputs, AnArchiveEntryThatInflatesPastItsStatedSizeIsRefusedWhole) {
    HandlerSandbox box;
    auto chains = MakeChains({"crypt", "pack"}, box);
    const auto& decrypt = chains.front()->Stages().back().folders;
    const auto& unpack = chains.back()->Stages().back().folders;
    // 64 MiB of zeros that state 10 bytes: a small file that would fill a disk.
    const std::string archive = LyingArchive(std::string(64 << 20, '\0'), 10);
    ASSERT_LT(archive.size(), 1u << 20);
    QCERT_CTX ctx = nullptr;
    ASSERT_EQ(
        QCERT_Initialize("Campaign RSA", QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH, &ctx), 0u);
    FindCertRequest request{};
    request.Purpose = 4;
    const std::string subject = zorp1test::TestPki::Get().Identity("rsa-both").subject;
    request.Subject = subject.c_str();
    FindCertResult found{};
    ASSERT_EQ(QCERT_FindCert(ctx, &request, &found), 0u);
    ASSERT_GE(found.Count, 1u);
    EncryptParams params{};
    params.CertificateCount = 1;
    params.Certificates = found.Entries;
    const MemoryBlock in{static_cast<uint32_t>(archive.size()), 0,
                         reinterpret_cast<uint8_t*>(const_cast<char*>(archive.data()))};
    MemoryBlock encrypted{};
    ASSERT_EQ(QCERT_EncryptMem(ctx, &params, &in, &encrypted), 0u);
    const std::string message(reinterpret_cast<char*>(encrypted.Data), encrypted.Length);
    QCERT_FreeMem(ctx, encrypted.Data);
    QCERT_FreeFindResult(ctx, &found);
    QCERT_Uninitialize(ctx);
    WriteBytes(decrypt.in / "bomb.txt.zip.p7e", message);
    WriteBytes(unpack.in / "bomb.zip", archive);

    box.Start();
    ASSERT_TRUE(WaitFor(
        [&] { return !e2e::Names(decrypt.error).empty() && !e2e::Names(unpack.error).empty(); },
        120s))
        << box.OperationsLog() << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);
    EXPECT_EQ(e2e::Names(unpack.error), std::vector<std::string>{"bomb.zip"});
    EXPECT_TRUE(ReadBytes(unpack.error / "bomb.zip") == archive);
    EXPECT_TRUE(e2e::Names(unpack.out).empty()) << "nothing of the archive is left";
    EXPECT_EQ(e2e::Names(decrypt.error), std::vector<std::string>{"bomb.txt.zip.p7e"});
    EXPECT_TRUE(ReadBytes(decrypt.error / "bomb.txt.zip.p7e") == message);
    EXPECT_TRUE(e2e::Names(decrypt.out).empty()) << "nothing of the output is left";
    EXPECT_TRUE(e2e::Names(decrypt.in).empty());
    // The kit's integrity error, told of the input.
    EXPECT_NE(box.ErrorsLog().find("Error 0x700 - Zipfile is corrupt or not a zipfile. Rule 2 "),
              std::string::npos)
        << box.ErrorsLog();
}

}  // namespace
}  // namespace daskel::campaigns
