#include <fcntl.h>

#include "handler/common/codecs/ArchiveErrors.h"
#include "handler/common/codecs/GzipCodec.h"
#include "platform/Clock.h"
#include "platform/OpenFiles.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::test {
namespace {

class GzipTest : public TempDirTest {};

class GzipRoundTrip : public GzipTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(GzipRoundTrip, FileIsAcceptedByGzipAndComesBackByteForByte) {
    const Bytes data = MakeData(GetParam());
    WriteBytes(Path("in.bin"), data);
    std::string error;
    ASSERT_EQ(GzipFile(Path("in.bin"), Path("in.bin.gz"), "in.bin", error), 0u) << error;
    EXPECT_EQ(Shell("gzip -t " + Quote(Path("in.bin.gz"))), 0);
    ASSERT_EQ(Shell("gzip -dc " + Quote(Path("in.bin.gz")) + " > " + Quote(Path("by-gzip"))), 0);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("by-gzip")), data));

    ASSERT_EQ(GunzipFile(Path("in.bin.gz"), Path("out.bin"), error), 0u) << error;
    EXPECT_TRUE(SameBytes(ReadBytes(Path("out.bin")), data));
    EXPECT_TRUE(error.empty());
}

TEST_P(GzipRoundTrip, BufferIsAcceptedByGzipAndComesBackByteForByte) {
    Bytes data = MakeData(GetParam());
    HeapBlock packed;
    std::string error;
    const MemoryBlock input{static_cast<uint32_t>(data.size()),
                            reinterpret_cast<uint8_t*>(data.data())};
    ASSERT_EQ(GzipBuffer(input, packed, "block", error), 0u) << error;
    WriteBytes(Path("block.gz"), Bytes(reinterpret_cast<char*>(packed.Data()), packed.Size()));
    EXPECT_EQ(Shell("gzip -t " + Quote(Path("block.gz"))), 0);

    HeapBlock unpacked;
    ASSERT_EQ(GunzipBuffer(packed.View(), unpacked, error), 0u) << error;
    EXPECT_TRUE(SameBytes(Bytes(reinterpret_cast<char*>(unpacked.Data()), unpacked.Size()), data));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GzipRoundTrip,
                         ::testing::Values(1, 524288, 524289, 1048576, 3 * 524288 + 17));

TEST_F(GzipTest, HeaderCarriesTextFlagNameTimeAndOsZero) {
    WriteBytes(Path("src"), MakeData(1000));
    const std::time_t when = LocalMoment(2024, 3, 5, 9, 7, 2);
    SetModified(Path("src"), when);
    std::string error;
    ASSERT_EQ(GzipFile(Path("src"), Path("src.gz"), "отчёт.txt", error), 0u);
    const Bytes gz = ReadBytes(Path("src.gz"));
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1F);
    EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8B);
    EXPECT_EQ(gz[3], 0x01 | 0x08);  // FTEXT and FNAME only
    uint32_t mtime = 0;
    for (int i = 0; i < 4; ++i) {
        mtime |= static_cast<uint32_t>(static_cast<uint8_t>(gz[4 + i])) << (8 * i);
    }
    EXPECT_EQ(mtime, static_cast<uint32_t>(when));
    EXPECT_EQ(gz[9], 0);
    EXPECT_EQ(gz.substr(10, gz.find('\0', 10) - 10), "отчёт.txt");
}

TEST_F(GzipTest, BufferHeaderCarriesTheCurrentTime) {
    const auto now = std::chrono::system_clock::from_time_t(1709629622);
    platform::FixedClock clock(now);
    platform::SetClock(&clock);
    Bytes data = "abc";
    HeapBlock packed;
    std::string error;
    const uint32_t rc =
        GzipBuffer({3, reinterpret_cast<uint8_t*>(data.data())}, packed, "n", error);
    platform::SetClock(nullptr);
    ASSERT_EQ(rc, 0u);
    const uint8_t* p = packed.Data();
    EXPECT_EQ(p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24, 1709629622u);
}

TEST_F(GzipTest, GzipMadeArchivesAreReadIncludingConcatenatedMembers) {
    WriteBytes(Path("a"), MakeData(70000, 1));
    WriteBytes(Path("b"), MakeData(5000, 2));
    ASSERT_EQ(Shell("cd " + Quote(Dir()) + " && gzip -k a b && cat a.gz b.gz > ab.gz"), 0);
    std::string error;
    ASSERT_EQ(GunzipFile(Path("a.gz"), Path("a.out"), error), 0u) << error;
    EXPECT_TRUE(SameBytes(ReadBytes(Path("a.out")), ReadBytes(Path("a"))));
    ASSERT_EQ(GunzipFile(Path("ab.gz"), Path("ab.out"), error), 0u) << error;
    EXPECT_TRUE(SameBytes(ReadBytes(Path("ab.out")), ReadBytes(Path("a")) + ReadBytes(Path("b"))));

    Bytes gz = ReadBytes(Path("a.gz"));
    HeapBlock out;
    ASSERT_EQ(
        GunzipBuffer({static_cast<uint32_t>(gz.size()), reinterpret_cast<uint8_t*>(gz.data())}, out,
                     error),
        0u);
    EXPECT_TRUE(
        SameBytes(Bytes(reinterpret_cast<char*>(out.Data()), out.Size()), ReadBytes(Path("a"))));
}

// A gzip file is every member of it, as gunzip reads it (and as `gzip -t` judges it): the
// content whole, or a refusal that says why, with nothing written.
TEST_F(GzipTest, AFileIsAllItsMembersAndNothingElse) {
    for (const auto& input : GzipInputs(MakeData(30000, 1), MakeData(20000, 2))) {
        SCOPED_TRACE(input.what);
        WriteBytes(Path("in.gz"), input.bytes);
        EXPECT_EQ(Shell("gzip -t " + Quote(Path("in.gz"))) == 0, input.why.empty());
        std::string error;
        const uint32_t rc = GunzipFile(Path("in.gz"), Path("out"), error);
        const std::string why = ArchiveRefusalText();
        Bytes copy = input.bytes;
        HeapBlock block;
        std::string blockError;
        const uint32_t blockRc = GunzipBuffer(
            {static_cast<uint32_t>(copy.size()), reinterpret_cast<uint8_t*>(copy.data())}, block,
            blockError);
        if (input.why.empty()) {
            ASSERT_EQ(rc, 0u) << error;
            EXPECT_TRUE(SameBytes(ReadBytes(Path("out")), input.content));
            ASSERT_EQ(blockRc, 0u) << blockError;
            EXPECT_TRUE(SameBytes(Bytes(reinterpret_cast<char*>(block.Data()), block.Size()),
                                  input.content));
            fs::remove(Path("out"));
            continue;
        }
        EXPECT_NE(rc, 0u);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(why, input.why);
        EXPECT_FALSE(fs::exists(Path("out")));
        EXPECT_NE(blockRc, 0u);
        EXPECT_EQ(ArchiveRefusalText(), input.why);
        EXPECT_TRUE(block.Empty());
    }
}

// zlib would copy such data through unchanged; both readers refuse it and leave nothing.
TEST_F(GzipTest, DataWithoutAGzipHeaderIsRefusedByBothReaders) {
    Bytes packed;
    {
        WriteBytes(Path("src"), MakeData(5000));
        std::string error;
        ASSERT_EQ(GzipFile(Path("src"), Path("src.gz"), "src", error), 0u);
        packed = ReadBytes(Path("src.gz"));
    }
    const Bytes damagedMagic = Bytes("\x1f\x8c") + packed.substr(2);
    const Bytes cases[] = {"plain text, not gzip\n", "x", damagedMagic};
    for (const Bytes& data : cases) {
        SCOPED_TRACE(data.substr(0, 8));
        WriteBytes(Path("plain"), data);
        std::string error;
        EXPECT_EQ(GunzipFile(Path("plain"), Path("copy"), error), kGzipHeaderNotRead);
        EXPECT_EQ(error, "Unable to get gzip file header");
        EXPECT_FALSE(fs::exists(Path("copy")));

        Bytes copy = data;
        HeapBlock out;
        error = "earlier text";
        EXPECT_EQ(GunzipBuffer(
                      {static_cast<uint32_t>(copy.size()), reinterpret_cast<uint8_t*>(copy.data())},
                      out, error),
                  data.size() == 1 ? kArcNoEndOfData : kArcUnpackFailed);
        EXPECT_FALSE(error.empty());  // zlib's own message replaces the text
        EXPECT_NE(error, "earlier text");
        EXPECT_TRUE(out.Empty());
    }
}

// Damaged gzip files: zlib's number and message, and no output left behind.
struct Damage {
    const char* name;
    void (*apply)(Bytes&);
};

class GzipDamage : public GzipTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(GzipDamage, IsReportedAndLeavesNoOutput) {
    WriteBytes(Path("src"), MakeData(200000));
    std::string error;
    ASSERT_EQ(GzipFile(Path("src"), Path("src.gz"), "src", error), 0u);
    Bytes gz = ReadBytes(Path("src.gz"));
    GetParam().apply(gz);
    WriteBytes(Path("bad.gz"), gz);

    error.clear();
    const uint32_t rc = GunzipFile(Path("bad.gz"), Path("out"), error);
    EXPECT_LT(static_cast<int32_t>(rc), 0) << std::hex << rc;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("<fd:"), std::string::npos) << error;  // zlib's own stream name
    EXPECT_FALSE(fs::exists(Path("out")));
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"bad.gz", "src", "src.gz"}));

    HeapBlock out;
    error.clear();
    const uint32_t brc = GunzipBuffer(
        {static_cast<uint32_t>(gz.size()), reinterpret_cast<uint8_t*>(gz.data())}, out, error);
    EXPECT_TRUE(brc == kArcUnpackFailed || brc == kArcNoEndOfData) << std::hex << brc;
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(out.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GzipDamage,
    ::testing::Values(Damage{"FlippedDataByte", [](Bytes& b) { b[b.size() / 2] ^= 0x55; }},
                      Damage{"WrongChecksum", [](Bytes& b) { b[b.size() - 8] ^= 0x01; }},
                      Damage{"WrongLength", [](Bytes& b) { b[b.size() - 4] ^= 0x01; }},
                      Damage{"TruncatedTrailer", [](Bytes& b) { b.resize(b.size() - 3); }},
                      Damage{"TruncatedData", [](Bytes& b) { b.resize(b.size() / 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GzipTest, TruncatedBufferFailsAsUnfinishedStream) {
    Bytes data = MakeData(100000);
    HeapBlock packed;
    std::string error;
    ASSERT_EQ(
        GzipBuffer({static_cast<uint32_t>(data.size()), reinterpret_cast<uint8_t*>(data.data())},
                   packed, "x", error),
        0u);
    HeapBlock out;
    EXPECT_EQ(GunzipBuffer({static_cast<uint32_t>(packed.Size() - 10), packed.Data()}, out, error),
              kArcNoEndOfData);
    EXPECT_EQ(error, "Unable to define end of archived data");
}

TEST_F(GzipTest, EmptyInputsAreRefusedWithTheirCodes) {
    WriteBytes(Path("empty"), "");
    std::string error;
    EXPECT_EQ(GzipFile(Path("empty"), Path("empty.gz"), "empty", error), kArcUnarchivedEmpty);
    EXPECT_EQ(error, "Unarchived data file size is zero");
    EXPECT_FALSE(fs::exists(Path("empty.gz")));
    error.clear();
    EXPECT_EQ(GunzipFile(Path("empty"), Path("out"), error), kArcArchivedEmpty);
    EXPECT_FALSE(fs::exists(Path("out")));
    HeapBlock out;
    EXPECT_EQ(GzipBuffer({}, out, "n", error), kArcArchivedEmpty);
    EXPECT_EQ(GunzipBuffer({}, out, error), kArcArchivedEmpty);
}

TEST_F(GzipTest, EarlierErrorTextSurvivesAndRussianTextsAreUsed) {
    std::string error = "set by the caller";
    EXPECT_EQ(GzipFile(Path("missing"), Path("m.gz"), "m", error), kArcUnarchivedOpenFailed);
    EXPECT_EQ(error, "set by the caller");
    platform::SetEdition(platform::Edition::Russian);
    error.clear();
    EXPECT_EQ(GunzipFile(Path("missing.gz"), Path("m"), error), kArcArchivedOpenFailed);
    EXPECT_EQ(error, "Ошибка открытия файла с сжатыми данными");
}

TEST_F(GzipTest, ExistingOutputIsNeverReplaced) {
    WriteBytes(Path("src"), "content");
    WriteBytes(Path("src.gz"), "someone else's file");
    std::string error;
    EXPECT_EQ(GzipFile(Path("src"), Path("src.gz"), "src", error), kArcArchivedCreateFailed);
    EXPECT_EQ(ReadBytes(Path("src.gz")), "someone else's file");
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"src", "src.gz"}));
}

TEST_F(GzipTest, PacksIntoADescriptorTheCallerOwns) {
    const Bytes data = MakeData(600000);
    WriteBytes(Path("src"), data);
    const int fd = ::open(Path("owned.gz").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    platform::UniqueFd owned(fd);
    std::string error;
    ASSERT_EQ(GzipFileToDescriptor(Path("src"), owned.Get(), "src", error), 0u);
    owned.Reset();
    std::string out;
    ASSERT_EQ(GunzipFile(Path("owned.gz"), Path("back"), out), 0u);
    EXPECT_TRUE(SameBytes(ReadBytes(Path("back")), data));
}

}  // namespace
}  // namespace daskel::handler::test

namespace daskel::handler {
namespace {

TEST(ArchiveErrorTextTest, GivesTheTableInBothEditions) {
    using platform::Edition;
    EXPECT_EQ(ArchiveErrorText(0x40001, Edition::English), "Not enough memory");
    EXPECT_EQ(ArchiveErrorText(0x40001, Edition::Russian), "Не достаточно оперативной памяти");
    EXPECT_EQ(ArchiveErrorText(0x40028, Edition::English), "Unable to define end of archived data");
    EXPECT_EQ(ArchiveErrorText(0xE1718008, Edition::Russian),
              "Не удалось задать гаголовок gzip файла с сжатыми данными");
    EXPECT_EQ(ArchiveErrorText(0xE1718006, Edition::English), "Error description not found");
    EXPECT_EQ(ArchiveErrorText(0x40017, Edition::Russian), "Описание ошибки не найдено");
    EXPECT_EQ(NotOneFileText(Edition::Russian),
              "Поддерживаются только архивы, содержащие один файл");
}

}  // namespace
}  // namespace daskel::handler
