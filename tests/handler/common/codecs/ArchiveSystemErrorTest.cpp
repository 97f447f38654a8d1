// The system's error behind a failure of the compression helpers and the ZIP kit. A write
// past the file-size limit fails as on a full disk, with EFBIG, which has no Windows number:
// the record then carries 31 and the system's own text instead of the helper's code. A
// failure of the data itself carries none, whatever failed before it on the thread.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "handler/common/codecs/SingleFileZip.h"
#include "handler/common/codecs/ZipKit.h"
#include "platform/OpenFiles.h"
#include "tests/handler/support/ArchiveTestSupport.h"
#include "tests/platform/FileSizeLimit.h"

namespace daskel::handler::test {
namespace {

using daskel::testing::FileSizeLimit;

constexpr rlim_t kLimit = 16 * 1024;

class ArchiveSystemErrorTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Mostly random bytes: every packed form is larger than the limit.
        WriteBytes(Path("in.bin"), MakeData(200 * 1024));
        std::string error;
        ASSERT_EQ(GzipFile(Path("in.bin"), Path("in.gz"), "in.bin", error), 0u) << error;
        ASSERT_EQ(ZipSingleFile(Path("in.bin"), Path("in.zip"), "in.bin", error), 0u) << error;
    }
};

struct Helper {
    const char* name;
    uint32_t code;  // the helper's own code for the failed write
    std::function<uint32_t(const fs::path& dir, std::string& error)> run;
};

void PrintTo(const Helper& helper, std::ostream* os) {
    *os << helper.name;
}

class HelperWrites : public ArchiveSystemErrorTest, public ::testing::WithParamInterface<Helper> {};

TEST_P(HelperWrites, AFailedWriteIsToldByTheSystemsError) {
    const Helper& helper = GetParam();
    std::string description;
    uint32_t rc = 0;
    {
        FileSizeLimit limit(kLimit);
        rc = helper.run(Dir(), description);
    }
    EXPECT_EQ(rc, helper.code);
    EXPECT_EQ(ArchiveSystemError(), platform::kErrorGenFailure);
    EXPECT_EQ(ArchiveFailure(rc, description), platform::kErrorGenFailure);
    EXPECT_EQ(description, "File too large");
    EXPECT_FALSE(fs::exists(Path("out"))) << "a half-written output was left";
}

// Damaged data is the data's fault: the helper's own code and text stay, even right after a
// failed write on the same thread.
TEST_F(ArchiveSystemErrorTest, ADamagedArchiveHasNoSystemError) {
    {
        FileSizeLimit limit(kLimit);
        std::string error;
        ASSERT_NE(GzipFile(Path("in.bin"), Path("out"), "in.bin", error), 0u);
        ASSERT_NE(ArchiveSystemError(), 0u);
    }
    Bytes damaged = ReadBytes(Path("in.gz"));
    damaged.resize(damaged.size() / 2);
    WriteBytes(Path("damaged.gz"), damaged);
    std::string description;
    const uint32_t rc = GunzipFile(Path("damaged.gz"), Path("out"), description);
    ASSERT_NE(rc, 0u);
    EXPECT_EQ(ArchiveSystemError(), 0u);
    const std::string before = description;
    EXPECT_EQ(ArchiveFailure(rc, description), rc);
    EXPECT_EQ(description, before);

    uint32_t open = 0;
    ZipReaderPtr reader = ZipReaderOpen(Path("damaged.gz"), open);
    EXPECT_EQ(open, kZipCorrupt);
    EXPECT_EQ(ArchiveSystemError(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, HelperWrites,
    ::testing::Values(
        Helper{"GzipFile", kArcArchivedWriteFailed,
               [](const fs::path& dir, std::string& e) {
                   return GzipFile(dir / "in.bin", dir / "out", "in.bin", e);
               }},
        Helper{"GunzipFile", kArcUnarchivedWriteFailed,
               [](const fs::path& dir, std::string& e) {
                   return GunzipFile(dir / "in.gz", dir / "out", e);
               }},
        Helper{"ZipSingleFile", kArcArchivedWriteFailed,
               [](const fs::path& dir, std::string& e) {
                   return ZipSingleFile(dir / "in.bin", dir / "out", "in.bin", e);
               }},
        Helper{"UnzipSingleFile", kArcUnarchivedWriteFailed,
               [](const fs::path& dir, std::string& e) {
                   return UnzipSingleFile(dir / "in.zip", dir / "out", e);
               }},
        Helper{"GzipFileToDescriptor", kArcArchivedWriteFailed,
               [](const fs::path& dir, std::string& e) {
                   const platform::UniqueFd fd(
                       ::open((dir / "descriptor").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
                   return GzipFileToDescriptor(dir / "in.bin", fd.Get(), "in.bin", e);
               }},
        // The kit keeps the cause of a failed entry for the closing that reports it again.
        Helper{"ZipWriterAddEntryThenClose", kZipWriteError,
               [](const fs::path& dir, std::string& e) {
                   ZipWriterPtr writer = ZipWriterCreate(dir / "out");
                   if (!writer) {
                       return 0u;
                   }
                   ZipWriterAddEntry(*writer, "in.bin", dir / "in.bin");
                   const uint32_t rc = ZipWriterClose(std::move(writer));
                   e = ZipResultText(rc);
                   return rc;
               }},
        Helper{"ZipReaderExtractToFile", kZipWriteError,
               [](const fs::path& dir, std::string& e) {
                   uint32_t rc = 0;
                   ZipReaderPtr reader = ZipReaderOpen(dir / "in.zip", rc);
                   if (!reader) {
                       return rc;
                   }
                   rc = ZipReaderExtractToFile(*reader, 0, dir / "out");
                   ZipReaderClose(std::move(reader));
                   e = ZipResultText(rc);
                   return rc;
               }}),
    [](const ::testing::TestParamInfo<Helper>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace daskel::handler::test
