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
    uint32_t stage = 0;
    HeapBlock block;
    ASSERT_EQ(ReadWholeFile(Path("f"), stage, block), 0u);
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
        uint32_t stage;
    };
    for (const Case& c :
         {Case{"empty", kBadWholeFileSize, kStageSize}, Case{"huge", kBadWholeFileSize, kStageSize},
          Case{"missing", 2, kStageOpen}}) {
        uint32_t stage = 0;
        HeapBlock block;
        EXPECT_EQ(ReadWholeFile(Path(c.name), stage, block), c.code) << c.name;
        EXPECT_EQ(stage, c.stage) << c.name;
        EXPECT_TRUE(block.Empty());
    }
    uint32_t stage = 0;
    HeapBlock block;
    EXPECT_NE(ReadWholeFile(Path("folder"), stage, block), 0u);
    EXPECT_EQ(stage, kStageOpen);
}

TEST_F(WholeFileTest, FileHeldOpenByAnotherProcessIsBusyAtTheOpen) {
    WriteBytes(Path("held"), "still being written");
    uint32_t stage = 0;
    HeapBlock block;
    uint32_t rc = 0;
    {
        handler::testing::FileHolder holder(Path("held"), O_WRONLY | O_APPEND);
        rc = ReadWholeFile(Path("held"), stage, block);
    }
    EXPECT_EQ(rc, 32u);
    EXPECT_EQ(stage, kStageOpen);
    EXPECT_TRUE(block.Empty());
    EXPECT_EQ(ReadWholeFile(Path("held"), stage, block), 0u);  // free again
}

TEST_F(WholeFileTest, WritesANewFileAndNeverReplacesOne) {
    Bytes data = MakeData(100000);
    const MemoryBlock block{static_cast<uint32_t>(data.size()),
                            reinterpret_cast<uint8_t*>(data.data())};
    uint32_t stage = 0;
    ASSERT_EQ(WriteWholeFile(Path("out"), stage, block), 0u);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("out")), data));

    WriteBytes(Path("taken"), "keep");
    EXPECT_EQ(WriteWholeFile(Path("taken"), stage, block), 80u);
    EXPECT_EQ(stage, kStageOpen);
    EXPECT_EQ(ReadBytes(Path("taken")), "keep");

    EXPECT_EQ(WriteWholeFile(Path("no-folder/out"), stage, block), 3u);
    EXPECT_EQ(stage, kStageOpen);
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"out", "taken"}));
}

}  // namespace
}  // namespace daskel::handler::test
