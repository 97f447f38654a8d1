// Entries of more than 4 GiB through every writer and reader of ZIP archives: PACK to UNPK,
// ARCH to UNAR, Info-ZIP's zip to UNPK, and ENCR packing into ZIP to DECR. The input is a
// sparse file of zeros, so that the archives stay small; each case still deflates and
// inflates 4 GiB and writes the restored file, which costs about a minute of one core and
// 4 GiB of disk for a moment (hence the label these tests carry, see CMakeLists.txt).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "handler/common/codecs/ZipKit.h"
#include "handler/ops/files/FileOperations.h"
#include "tests/handler/encryption/EncryptionTestSupport.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::testing {
namespace {

constexpr uint64_t kLarge = 0x100000000ull + 12345;  // past every 32-bit size field

class LargeEntriesTest : public EncryptionOpsTest {
  protected:
    // A sparse file of kLarge zero bytes.
    static void MakeLarge(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLarge)), 0);
        ::close(fd);
    }

    // The restored file is kLarge zero bytes; it is removed at once either way.
    static void ExpectLargeAndRemove(const fs::path& path) {
        std::error_code ec;
        EXPECT_EQ(fs::file_size(path, ec), kLarge) << path;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) {
            std::vector<char> buffer(1 << 20);
            const std::vector<char> zeros(buffer.size(), '\0');
            uint64_t total = 0;
            bool zero = true;
            for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                zero =
                    zero && std::memcmp(buffer.data(), zeros.data(), static_cast<size_t>(n)) == 0;
                total += static_cast<uint64_t>(n);
            }
            ::close(fd);
            EXPECT_EQ(total, kLarge);
            EXPECT_TRUE(zero) << "the restored bytes are not the zeros packed";
        }
        fs::remove(path, ec);
    }

    // The stored size of every entry of an archive, as Python's zipfile reads them.
    std::string PythonSizes(const fs::path& zip) {
        EXPECT_EQ(test::Python(dir_,
                               "import zipfile\n"
                               "with zipfile.ZipFile(" +
                                   test::Quote(zip) +
                                   ") as z:\n"
                                   "    sizes = [str(i.file_size) for i in z.infolist()]\n"
                                   "open('sizes.txt', 'w').write(' '.join(sizes))\n"),
                  0);
        return ReadBytes(dir_ / "sizes.txt");
    }

    // Moves every file of the output folder into the input folder, for the next rule.
    void OutputsBecomeInputs() {
        for (const auto& name : Names(Out())) {
            fs::rename(Out() / name, In() / name);
        }
    }

    void ExpectNoFailure() {
        EXPECT_EQ(ErrorsLog(), "");
        EXPECT_TRUE(Names(Err()).empty());
        EXPECT_TRUE(Names(In()).empty());
    }
};

TEST_F(LargeEntriesTest, PackThenUnpack) {
    MakeLarge(In() / "large");
    WriteBytes(In() / "after.txt", "the entry after the large one");
    ProfileSettings profile = Profile("PACK", 0, "rsa-both");
    profile.Rules[0].ArchName = "batch";
    uint64_t lastPackTime = 0;
    std::vector<std::string> files = {"after.txt", "large"};
    ASSERT_EQ(PackRuleFiles(files, 0, profile, Logs(), "alpha", "zip", &lastPackTime), 0u);
    ASSERT_EQ(Names(Out()), std::vector<std::string>{"batch.zip"}) << ErrorsLog();
    EXPECT_EQ(PythonSizes(Out() / "batch.zip"), "29 " + std::to_string(kLarge));
    ExpectNoFailure();

    OutputsBecomeInputs();
    files = {"batch.zip"};
    ASSERT_EQ(UnpackRuleFiles(files, 0, profile, Logs(), "alpha"), 0u);
    ExpectNoFailure();
    EXPECT_EQ(ReadBytes(Out() / "after.txt"), "the entry after the large one");
    ExpectLargeAndRemove(Out() / "large");
}

TEST_F(LargeEntriesTest, ArchiveThenUnarchive) {
    MakeLarge(In() / "large");
    ProfileSettings profile = Profile("ARCH", 1, "rsa-both");
    std::vector<std::string> files = {"large"};
    ASSERT_EQ(ArchiveRuleFiles(files, 0, profile, Logs(), "alpha", "zip"), 0u);
    ASSERT_EQ(Names(Out()), std::vector<std::string>{"large.zip"}) << ErrorsLog();
    EXPECT_EQ(PythonSizes(Out() / "large.zip"), std::to_string(kLarge));
    ExpectNoFailure();

    OutputsBecomeInputs();
    files = {"large.zip"};
    ASSERT_EQ(UnarchiveRuleFiles(files, 0, profile, Logs(), "alpha", "zip"), 0u);
    ExpectNoFailure();
    ExpectLargeAndRemove(Out() / "large");
}

// Info-ZIP's zip writes its own ZIP64 records (and a Unix host); UNPK reads them.
TEST_F(LargeEntriesTest, ZipThenUnpack) {
    MakeLarge(dir_ / "large");
    ASSERT_EQ(test::Shell("cd " + test::Quote(dir_) + " && zip -q -1 " +
                          test::Quote(In() / "theirs.zip") + " large"),
              0);
    fs::remove(dir_ / "large");
    ProfileSettings profile = Profile("UNPK", 0, "rsa-both");
    std::vector<std::string> files = {"theirs.zip"};
    ASSERT_EQ(UnpackRuleFiles(files, 0, profile, Logs(), "alpha"), 0u);
    ExpectNoFailure();
    ExpectLargeAndRemove(Out() / "large");
}

TEST_F(LargeEntriesTest, EncryptPackedThenDecrypt) {
    MakeLarge(In() / "large");
    const ProfileSettings profile = Profile("ENCR", 1, "rsa-both");
    const auto recipients = Certificates(ContextOf("rsa-both"), {"rsa-both"});
    ASSERT_EQ(Encrypt({"large"}, profile, recipients), 0u);
    ASSERT_EQ(Names(Out()), std::vector<std::string>{"large.zip.p7e"}) << ErrorsLog();
    ExpectNoFailure();

    OutputsBecomeInputs();
    ASSERT_EQ(Decrypt({"large.zip.p7e"}, Profile("DECR", 1, "rsa-both")), 0u);
    ExpectNoFailure();
    EXPECT_TRUE(TemporaryFiles().empty());
    ExpectLargeAndRemove(Out() / "large");
}

}  // namespace
}  // namespace daskel::handler::testing
