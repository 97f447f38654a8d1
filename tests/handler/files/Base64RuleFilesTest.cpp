// B64E and B64D as the worker calls them: the text form next to the base64 tool, output
// names, conflicts, and what a bad input leaves behind.
#include "FilesTestSupport.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Encodes and decodes files through the rule's folders and compares the results with the base64
// tool, the expected names and the log records. Encode and Decode call the worker's entry points
// for rule index 0 with the extension "b64"; Decode can also take a list of further extensions to
// drop. A test puts files into the input folder, makes the call and then checks that each file has
// left it, either as a result in the output folder or unchanged in the error folder.
class Base64OpsTest : public FileOpsTest {
  protected:
    uint32_t Encode(std::vector<std::string> files) {
        return Base64EncodeRuleFiles(files, 0, profile, logs, profileName, "b64");
    }
    uint32_t Decode(std::vector<std::string> files, const std::vector<std::string>& extExt = {}) {
        return Base64DecodeRuleFiles(files, 0, profile, logs, profileName, "b64", extExt);
    }
};

// The layout: a line feed after every 76 characters, none after a shorter last line; the
// base64 tool writes the same lines and always ends with a line feed.
TEST_F(Base64OpsTest, EncodesAsTheBase64ToolAndDecodesBack) {
    // The sizes sit around the line length: 57 bytes give exactly one full line of 76 characters,
    // 58 start a second line, and 0 gives an empty file. The larger ones span many lines.
    for (const size_t size : {0, 1, 57, 58, 30000, 30001, 90001}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        const std::string data = test::MakeData(size, static_cast<uint32_t>(size));
        Write(in / name, data);
        ASSERT_EQ(Encode({name}), 0u);
        const fs::path encoded = out / (name + ".b64");
        ASSERT_TRUE(Exists(encoded)) << ErrorsLog();
        EXPECT_FALSE(Exists(in / name));

        Write(Dir() / "plain", data);
        ASSERT_EQ(Shell("base64 -w 76 " + Quote(Dir() / "plain") + " > " + Quote(Dir() / "tool")),
                  0);
        // The tool's lines without its last line feed, unless that line is a full one.
        std::string expected = Read(Dir() / "tool");
        // For empty input the tool writes nothing, so there is no line feed to take off.
        if (!expected.empty()) {
            expected.pop_back();
            // With no line feed left, rfind returns npos and adding 1 wraps to 0, so the whole
            // text counts as the last line. For 57 bytes that line has 76 characters and gets its
            // line feed back, 77 in all; for 58 it has 81 - 77 = 4 and the text stays at 81.
            const size_t lastLine = expected.size() - (expected.rfind('\n') + 1);
            if (lastLine == 76) {
                expected += '\n';
            }
        }
        EXPECT_TRUE(test::SameBytes(Read(encoded), expected));
        ASSERT_EQ(Shell("base64 -d " + Quote(encoded) + " > " + Quote(Dir() / "back")), 0);
        EXPECT_TRUE(test::SameBytes(Read(Dir() / "back"), data));

        // The encoded file is moved back as input, so decoding works on the worker's own output
        // and the output folder is free for the result.
        fs::rename(encoded, in / (name + ".b64"));
        ASSERT_EQ(Decode({name + ".b64"}), 0u);
        EXPECT_TRUE(test::SameBytes(Read(out / name), data));
        EXPECT_THAT(Names(in), IsEmpty());
        fs::remove(out / name);
    }
    EXPECT_THAT(Names(err), IsEmpty());
    const auto records = Records();
    // Seven sizes with one record for encoding and one for decoding make 14. Size 58 is the
    // fourth, so its pair stands at indexes 6 and 7.
    ASSERT_EQ(records.size(), 14u);
    EXPECT_THAT(records[6], HasSubstr("| Success | Rule 1. Base64 encode file " +
                                      (in / "f58.bin").string() + " (size: 58) into file " +
                                      (out / "f58.bin.b64").string() + " (size: 81)"));
    EXPECT_THAT(records[7], HasSubstr("| Success | Rule 1. Base64 decode file " +
                                      (in / "f58.bin.b64").string() + " (size: 81) into file " +
                                      (out / "f58.bin").string() + " (size: 58)"));
}

TEST_F(Base64OpsTest, DecodedNamesDropTheExtensionOrTheFurtherOnesInListOrder) {
    const std::string text = "aGk=";  // "hi"
    // The further extensions are tried once each, in list order: "b.txt.p7s.p7e" loses p7e and
    // then p7s, but "c.txt.p7e.p7s" loses only p7s, because p7e was tried while it was not yet
    // last. The b64 extension is not tried again after them, and case counts, so "E.B64" keeps its
    // name.
    struct Case {
        std::string name;
        std::string output;
    } cases[] = {
        {"a.txt.b64", "a.txt"},         {"b.txt.p7s.p7e", "b.txt"}, {"c.txt.p7e.p7s", "c.txt.p7e"},
        {"d.txt.b64.p7e", "d.txt.b64"}, {"E.B64", "E.B64"},         {"notes", "notes"},
    };
    for (const auto& c : cases) {
        Write(in / c.name, text);
        ASSERT_EQ(Decode({c.name}, {"p7e", "p7s"}), 0u);
        EXPECT_EQ(Read(out / c.output), "hi") << c.name;
    }
}

TEST_F(Base64OpsTest, BadTextGoesToTheErrorFolderAndLeavesNoOutput) {
    // The texts hold a space inside a line, an empty line between two lines, and one padding
    // character too many. The last two share a description, so the code is what tells them apart.
    struct Case {
        std::string text;
        std::string code;
        std::string description;
    } cases[] = {
        {"aGk gaGk=", "QCERT error 0xFFFFFFFE", "Illegal Base64 symbol"},
        {"aGlh\r\n\r\naGlh", "QCERT error 0xFFFFFFFD", "Illegal Base64 format"},
        {"aGk===", "QCERT error 0xFFFFFFFA", "Illegal Base64 format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Write(in / "bad.b64", c.text);
        ASSERT_EQ(Decode({"bad.b64"}), 0u);
        EXPECT_EQ(Read(err / "bad.b64"), c.text);
        EXPECT_THAT(Names(out), IsEmpty());
        EXPECT_THAT(Names(in), IsEmpty());
        EXPECT_THAT(ErrorsLog(), HasSubstr(c.code + " - " + c.description + ". Rule 1. \r\n"));
        EXPECT_THAT(OperationsLog(),
                    HasSubstr("(size: 0). File moved to error directory with name " +
                              (err / "bad.b64").string()));
        // Every case uses the same file name, so the error folder has to be free again before the
        // next one.
        fs::remove(err / "bad.b64");
    }
}

TEST_F(Base64OpsTest, OccupiedOutputFailsOrTakesAConflictFreeName) {
    Write(out / "x.txt.b64", "old");
    Write(in / "x.txt", "hi");
    // A file that cannot be written does not fail the call: the old output keeps its content, and
    // the input moves to the error folder.
    ASSERT_EQ(Encode({"x.txt"}), 0u);
    EXPECT_EQ(Read(out / "x.txt.b64"), "old");
    EXPECT_EQ(Read(err / "x.txt"), "hi");
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0x50 - "));
    EXPECT_THAT(ErrorsLog(), HasSubstr("Rule 1. Create file " + (out / "x.txt.b64").string()));

    // A name that is the extension alone leaves the output folder itself as the output's
    // name, and that is taken.
    Write(in / ".b64", "aGk=");
    ASSERT_EQ(Decode({".b64"}), 0u);
    EXPECT_EQ(Read(err / ".b64"), "aGk=");
    EXPECT_EQ(Names(out), std::vector<std::string>{"x.txt.b64"});
    EXPECT_THAT(ErrorsLog(), HasSubstr("Rule 1. Create file " + (out / "").string() + "\r\n"));

    profile.RenameConfFiles = 1;
    // The fixed random value appears in hexadecimal in the new name, placed before ".txt" rather
    // than before the added ".b64".
    ScopedRandom random({0x9c1f03a2});
    Write(in / "x.txt", "hi");
    ASSERT_EQ(Encode({"x.txt"}), 0u);
    EXPECT_EQ(Read(out / "x~9c1f03a2.txt.b64"), "aGk=");
}

TEST_F(Base64OpsTest, RussianRecordsAndEmptyList) {
    platform::SetEdition(platform::Edition::Russian);
    // An empty list is no error and leaves no record, so the log checked further down holds just
    // the one file's entry.
    ASSERT_EQ(Encode({}), 0u);
    EXPECT_EQ(OperationsLog(), "");
    Write(in / "r", "hi");
    ASSERT_EQ(Encode({"r"}), 0u);
    // Two bytes encode to four characters, and a line shorter than 76 gets no line feed, hence the
    // size 4.
    EXPECT_THAT(OperationsLog(),
                HasSubstr("| Успех | Правило 1. Кодирование в Base64 файла " + (in / "r").string() +
                          " (размер: 2) в файл " + (out / "r.b64").string() + " (размер: 4)"));
}

}  // namespace
}  // namespace daskel::handler::testing
