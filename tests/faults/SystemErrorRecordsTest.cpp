// Failed system calls as the errors log tells them, through the real handler: the fault
// injector (LD_PRELOAD) fails one write, sync, link, rename or unlink of the crypt chain
// (ENCR packing into a ZIP archive, then DECR unpacking it) with a chosen errno. Every record
// must carry the system's error as a Windows-numbered code with its text, and the file must
// be whole in its error folder, or delivered when only a clean-up failed.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "HandlerSandbox.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

constexpr const char* kCsProfile = "Faults RSA";
constexpr const char* kName = "f.txt";

// Where the failing call happens.
enum class Where { Temporary, EncryptedOut, DecryptedOut };

struct Case {
    const char* what;
    Where where;
    const char* plan;  // "<kind>:<n>:<errno>" of the fault injector
    int failingRule;   // 1 ENCR, 2 DECR; 0 when the file must come through all the same
    // The record's code, text and the beginning of its detail, after "<time> | "; "{in}" and
    // "{out}" stand for the failing rule's input and output paths.
    const char* record;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    if (const size_t at = text.find(what); at != std::string::npos) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SystemErrorRecords : public ::testing::TestWithParam<Case> {};

TEST_P(SystemErrorRecords, NameTheSystemErrorAndLoseNothing) {
    const Case& c = GetParam();
    HandlerSandbox box;
    box.AddCsProfile(kCsProfile, "rsa-both");
    const std::string me = zorp1test::TestPki::Get().Identity("rsa-both").subject;
    const RuleFolders encrypt = box.AddRule(
        {.operation = "ENCR", .csProfile = kCsProfile, .zipFile = 1, .recipients = {me}});
    const RuleFolders decrypt = box.AddRule(
        {.operation = "DECR", .csProfile = kCsProfile, .zipFile = 1, .in = encrypt.out});
    const std::string original = Pattern(1500, 7);
    WriteBytes(encrypt.in / kName, original);

    const fs::path root = c.where == Where::Temporary      ? box.Root() / "cache"
                          : c.where == Where::EncryptedOut ? encrypt.out
                                                           : decrypt.out;
    const fs::path trace = box.Root() / "trace.txt";
    std::vector<std::string> environment = PreloadEnvironment(DASKEL_FAULT_INJECTOR);
    environment.insert(environment.end(), {"DASKEL_FAULT_ROOTS=" + root.string(),
                                           "DASKEL_FAULT_TRACE=" + trace.string(),
                                           std::string("DASKEL_FAULT_PLAN=") + c.plan});
    box.SetStartEnvironment(std::move(environment));
    box.Start();
    const size_t records = c.failingRule == 1 ? 1 : 2;
    ASSERT_TRUE(box.WaitForRecords(records)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0) << box.HandlerStderr();
    ASSERT_NE(ReadText(trace).find(" FAILED "), std::string::npos)
        << "the planned call never came:\n"
        << ReadText(trace);

    const std::string errors = box.ErrorsLog();
    if (c.failingRule == 0) {
        // Only a temporary file stayed behind: the operation did its work.
        EXPECT_EQ(errors.find("Rule "), std::string::npos) << errors;
        ASSERT_EQ(Names(decrypt.out), std::vector<std::string>{kName}) << box.OperationsLog();
        EXPECT_TRUE(ReadBytes(decrypt.out / kName) == original) << "content differs";
        EXPECT_TRUE(Names(encrypt.in).empty());
        EXPECT_TRUE(Names(encrypt.out).empty());
        EXPECT_TRUE(Names(encrypt.error).empty());
        EXPECT_TRUE(Names(decrypt.error).empty());
        return;
    }
    const std::string encrypted = std::string(kName) + ".zip.p7e";
    const fs::path in = c.failingRule == 1 ? encrypt.in / kName : decrypt.in / encrypted;
    const fs::path out = c.failingRule == 1 ? encrypt.out / encrypted : decrypt.out / kName;
    const std::string expected = Replaced(
        Replaced(std::string("<time> | ") + c.record, "{in}", in.string()), "{out}", out.string());
    EXPECT_NE(errors.find(expected), std::string::npos) << "expected\n"
                                                        << expected << "\nin\n"
                                                        << errors;
    // Nothing lost, nothing half-written: the input whole in the failing rule's error folder,
    // no output.
    if (c.failingRule == 1) {
        ASSERT_EQ(Names(encrypt.error), std::vector<std::string>{kName});
        EXPECT_TRUE(ReadBytes(encrypt.error / kName) == original);
        EXPECT_TRUE(Names(encrypt.out).empty()) << Names(encrypt.out).size();
    } else {
        EXPECT_EQ(Names(decrypt.error), std::vector<std::string>{encrypted});
    }
    EXPECT_TRUE(Names(encrypt.in).empty());
    EXPECT_TRUE(Names(decrypt.out).empty()) << Names(decrypt.out).size();
}

// Counting in the folder named: the private temporary folder holds the packed archive first
// (written by ENCR) and then the decrypted one (written by the library for DECR).
INSTANTIATE_TEST_SUITE_P(
    CryptChain, SystemErrorRecords,
    ::testing::Values(
        Case{"ENOSPC at the write of the temporary archive", Where::Temporary, "write:1:ENOSPC", 1,
             "Error 0x70 - There is not enough space on the disk. Rule 1. Archiving file '{in}'"},
        Case{"An errno without a Windows number keeps the system's own text", Where::Temporary,
             "write:1:EFBIG", 1, "Error 0x1F - File too large. Rule 1. Archiving file '{in}'"},
        // The unpacked output is staged once, as every output: made durable and named as the
        // encrypted one is, and told alike.
        Case{"EIO at the sync of the unpacked output", Where::DecryptedOut, "sync:1:EIO", 2,
             "Error 0x45D - The request could not be performed because of an I/O device "
             "error. Rule 2. Create file {out}"},
        Case{"EACCES at the link of the unpacked output", Where::DecryptedOut, "link:1:EACCES", 2,
             "Error 0x5 - Access is denied. Rule 2. Create file {out}"},
        Case{"EXDEV at the link of the unpacked output", Where::DecryptedOut, "link:1:EXDEV", 2,
             "Error 0x11 - The system cannot move the file to a different disk drive. Rule 2. "
             "Create file {out}"},
        Case{"EIO at the sync of the encrypted output", Where::EncryptedOut, "sync:1:EIO", 1,
             "Error 0x45D - The request could not be performed because of an I/O device "
             "error. Rule 1. Create file {out}"},
        Case{"EACCES at the rename that names the encrypted output", Where::EncryptedOut,
             "rename:1:EACCES", 1, "Error 0x5 - Access is denied. Rule 1. Create file {out}"},
        Case{"ENOSPC at the write of the unpacked output", Where::DecryptedOut, "write:1:ENOSPC", 2,
             "Error 0x70 - There is not enough space on the disk. Rule 2. Unarchiving file '{in}'"},
        // The removal of a temporary archive once it has served: ENCR's after encrypting,
        // DECR's after unpacking. A file that cannot be removed is no failure of the file.
        Case{"EACCES at the removal of the packed archive", Where::Temporary, "unlink:1:EACCES", 0,
             ""},
        Case{"EACCES at the removal of the decrypted archive", Where::Temporary, "unlink:2:EACCES",
             0, ""}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p))) {
                name += *p;
            }
        }
        return name;
    });

}  // namespace
}  // namespace daskel::e2e
