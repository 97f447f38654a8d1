#include <fcntl.h>
#include <unistd.h>

#include "handler/common/types/WholeFile.h"
#include "tests/handler/support/ArchiveTestSupport.h"
#include "tests/handler/support/FileHolder.h"

namespace daskel::handler::test {
namespace {

class WholeFileTest : public TempDirTest {};

TEST_F(WholeFileTest, ReadsTheWholeFileFollowedByAZeroByte) {
    const Bytes data = MakeData(700000);
    WriteBytes(Path("f"), data);
    uint32_t step = 0;
    HeapBlock block;
    ASSERT_EQ(ReadWholeFile(Path("f"), step, block), 0u);
    ASSERT_EQ(block.Size(), data.size());
    EXPECT_TRUE(SameBytes(Bytes(reinterpret_cast<char*>(block.Data()), block.Size()), data));
    EXPECT_EQ(block.Data()[block.Size()], 0);
    EXPECT_EQ(block.View().length, data.size());
}

TEST_F(WholeFileTest, RefusalsNameTheirStage) {
    WriteBytes(Path("empty"), "");
    // One byte over the bound, without writing two gigabytes.
    {
        const int fd = ::open(Path("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxWholeFile + 1)), 0);
        ::close(fd);
    }
    fs::create_directory(Path("folder"));
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t step;
    };
    for (const Case& c :
         {Case{"empty", kBadWholeFileSize, kStepSize}, Case{"huge", kBadWholeFileSize, kStepSize},
          Case{"missing", 2, kStepOpen}}) {
        uint32_t step = 0;
        HeapBlock block;
        EXPECT_EQ(ReadWholeFile(Path(c.name), step, block), c.code) << c.name;
        EXPECT_EQ(step, c.step) << c.name;
        EXPECT_TRUE(block.Empty());
    }
    uint32_t step = 0;
    HeapBlock block;
    EXPECT_NE(ReadWholeFile(Path("folder"), step, block), 0u);
    EXPECT_EQ(step, kStepOpen);
}

TEST_F(WholeFileTest, FileHeldOpenByAnotherProcessIsBusyAtTheOpen) {
    WriteBytes(Path("held"), "still being written");
    uint32_t step = 0;
    HeapBlock block;
    uint32_t rc = 0;
    {
        handler::testing::FileHolder holder(Path("held"), O_WRONLY | O_APPEND);
        rc = ReadWholeFile(Path("held"), step, block);
    }
    EXPECT_EQ(rc, 32u);
    EXPECT_EQ(step, kStepOpen);
    EXPECT_TRUE(block.Empty());
    EXPECT_EQ(ReadWholeFile(Path("held"), step, block), 0u);  // free again
}

TEST_F(WholeFileTest, WritesANewFileAndNeverReplacesOne) {
    Bytes data = MakeData(100000);
    const MemoryBlock block{static_cast<uint32_t>(data.size()),
                            reinterpret_cast<uint8_t*>(data.data())};
    uint32_t step = 0;
    ASSERT_EQ(WriteWholeFile(Path("out"), step, block), 0u);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("out")), data));

    WriteBytes(Path("taken"), "keep");
    EXPECT_EQ(WriteWholeFile(Path("taken"), step, block), 80u);
    EXPECT_EQ(step, kStepOpen);
    EXPECT_EQ(ReadBytes(Path("taken")), "keep");

    EXPECT_EQ(WriteWholeFile(Path("no-folder/out"), step, block), 3u);
    EXPECT_EQ(step, kStepOpen);
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"out", "taken"}));
}

}  // namespace
}  // namespace daskel::handler::test
