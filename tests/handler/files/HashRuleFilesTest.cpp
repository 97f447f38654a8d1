// HASH as the worker calls it, with a GOST context of the test PKI: the hash file byte for
// byte, the input beside it, and every conflict.
#include "FilesTestSupport.h"
#include "platform/Unicode.h"
#include "tests/handler/support/LibraryContexts.h"

namespace daskel::handler::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// GOST R 34.11-2012, 256 bits: the standard's first example and the empty message, as the
// hash function outputs the bytes (and `openssl dgst -md_gost12_256` prints them).
const std::string kExample = "012345678901234567890123456789012345678901234567890123456789012";
const std::string kExampleDigest =
    "9D151EEFD8590B89DAA6BA6CB74AF9275DD051026BB149A452FD84E5E57B5500";
const std::string kEmptyDigest = "3F539A213E97C802CC229D474C6AA32A825A360B2A933A949FD925208D9CE1BB";

std::string Swapped(const std::string& hex) {
    std::string out = hex;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        std::swap(out[i], out[i + 1]);
    }
    return out;
}

std::string Reversed(const std::string& hex) {
    std::string out;
    for (size_t i = hex.size(); i >= 2; i -= 2) {
        out += hex.substr(i - 2, 2);
    }
    return out;
}

std::string HashFile(const fs::path& path, const std::string& digest,
                     const std::string& label = "File hash. Format #") {
    return path.string() + "\n" + label + "1\n" + digest + "\n" + label + "2\n" + Swapped(digest) +
           "\n" + label + "3\n" + Reversed(digest) + "\n";
}

class HashOpsTest : public FileOpsTest {
  protected:
    void SetUp() override {
        FileOpsTest::SetUp();
        contexts.emplace_back("Ops gost-both");
        contexts[0].IsInitialized = 1;
        contexts[0].LibraryContext = ContextOf("gost-both");
        Rule().ZCSProfile = "Ops gost-both";
        Rule().ContextIndex = 0;
    }
    uint32_t Hash(std::vector<std::string> files) {
        return HashRuleFiles(files, contexts, 0, profile, logs, profileName, "hsh");
    }
    std::vector<CsProfileContext> contexts;
};

TEST_F(HashOpsTest, WritesTheHashFileAndMovesTheInputBesideIt) {
    Write(in / "a.txt", kExample);
    Write(in / "empty", "");
    ASSERT_EQ(Hash({"a.txt", "empty"}), 0u);
    EXPECT_THAT(Names(in), IsEmpty());
    EXPECT_EQ(Names(out), (std::vector<std::string>{"a.txt", "a.txt.hsh", "empty", "empty.hsh"}));
    EXPECT_EQ(Read(out / "a.txt"), kExample);
    EXPECT_EQ(Read(out / "a.txt.hsh"), HashFile(out / "a.txt.hsh", kExampleDigest));
    EXPECT_EQ(Read(out / "empty.hsh"), HashFile(out / "empty.hsh", kEmptyDigest));
    // The standard writes its example with the last byte first.
    EXPECT_THAT(Read(out / "a.txt.hsh"),
                HasSubstr("\n00557BE5E584FD52A449B16B0251D05D27F94AB76CBAA6DA890B59D8EF1E159D\n"));
    EXPECT_THAT(OperationsLog(),
                HasSubstr("| Success | Rule 1. CS profile : 'Ops gost-both' | Calculate hash of "
                          "file " +
                          (in / "a.txt").string() + " (size: 63) and write outcome into file " +
                          (out / "a.txt.hsh").string() +
                          " (size: " + std::to_string(fs::file_size(out / "a.txt.hsh")) + ")\r\n"));
}

// A name that holds line breaks stays on the first line (its controls written as \xNN): the
// hash file keeps its seven lines, and no name can put a digest of its own on the third.
TEST_F(HashOpsTest, ANameWithLineBreaksCannotForgeTheHashFile) {
    const std::string forged = "x\nFile hash. Format #1\n" + std::string(64, '0') + "\r\ny";
    Write(in / forged, kExample);
    ASSERT_EQ(Hash({forged}), 0u);
    const std::string text = Read(out / (forged + ".hsh"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
    EXPECT_EQ(text, platform::EscapeControls((out / forged).string() + ".hsh") +
                        HashFile("", kExampleDigest));
    EXPECT_EQ(text.substr(0, text.find('\n')), (out / "x\\x0AFile hash. Format #1\\x0A").string() +
                                                   std::string(64, '0') + "\\x0D\\x0Ay.hsh");
    EXPECT_EQ(Read(out / forged), kExample);
}

// Bytes that are not UTF-8 and the Unicode line breaks are escaped byte by byte as well: the
// hash file and the log stay UTF-8, and a reader that splits lines at U+2028 or U+0085 still
// finds seven of them.
TEST_F(HashOpsTest, NamesThatAreNoUtf8OrBreakUnicodeLinesAreEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"cp1251 \xCF\xF0\xE8.txt", "cp1251 \\xCF\\xF0\\xE8.txt"},
        {"ls\xE2\x80\xA8nel\xC2\x85.txt", "ls\\xE2\\x80\\xA8nel\\xC2\\x85.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        Write(in / c.name, kExample);
        ASSERT_EQ(Hash({c.name}), 0u);
        const std::string text = Read(out / (c.name + ".hsh"));
        EXPECT_EQ(text, (out / c.shown).string() + ".hsh" + HashFile("", kExampleDigest));
        EXPECT_TRUE(platform::IsValidUtf8(text));
        ASSERT_EQ(test::Python(out,
                               "import os\n"
                               "for n in os.listdir(b'.'):\n"
                               "    if n.endswith(b'.hsh'):\n"
                               "        text = open(n, 'rb').read().decode('utf-8')\n"
                               "        assert len(text.splitlines()) == 7\n"),
                  0);
        EXPECT_THAT(OperationsLog(), HasSubstr(c.shown + ".hsh"));
        EXPECT_TRUE(platform::IsValidUtf8(OperationsLog()));
    }
}

TEST_F(HashOpsTest, RussianLabel) {
    platform::SetEdition(platform::Edition::Russian);
    Write(in / "r", "");
    ASSERT_EQ(Hash({"r"}), 0u);
    EXPECT_EQ(Read(out / "r.hsh"), HashFile(out / "r.hsh", kEmptyDigest, "Хэш файла. Формат №"));
}

// An occupied hash file or input name, with conflict renaming off and on.
TEST_F(HashOpsTest, ConflictsFailOrMoveThePairToOneFreshBase) {
    struct Case {
        std::string occupied;
        int rename;
        std::string code;
        std::string detail;
    } cases[] = {
        {"a.txt.hsh", 0, "Error 0x50", "Rule 1. Create file " + (out / "a.txt.hsh").string()},
        {"a.txt", 0, "Error 0xB7",
         "Rule 1. Moving file '" + (in / "a.txt").string() + "' (size: 5) into '" +
             (out / "a.txt").string() + "' (size: 3)"},
        {"a.txt.hsh", 1, "", ""},
        {"a.txt", 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.occupied + " " + std::to_string(c.rename));
        fs::remove_all(out);
        fs::remove_all(err);
        fs::remove_all(logs);
        for (const auto& folder : {out, err, logs}) {
            fs::create_directories(folder);
        }
        profile.RenameConfFiles = c.rename;
        ScopedRandom random({0x1f});
        Write(out / c.occupied, "old");
        Write(in / "a.txt", "input");
        ASSERT_EQ(Hash({"a.txt"}), 0u);
        EXPECT_EQ(Read(out / c.occupied), "old");
        if (c.rename == 0) {
            EXPECT_EQ(Names(out), std::vector<std::string>{c.occupied});
            EXPECT_EQ(Read(err / "a.txt"), "input");
            EXPECT_THAT(ErrorsLog(), HasSubstr(c.code + " - "));
            EXPECT_THAT(ErrorsLog(), HasSubstr(c.detail));
        } else {
            // The first line names the hash file where it lies.
            EXPECT_EQ(Read(out / "a~1f.txt"), "input");
            EXPECT_THAT(Read(out / "a~1f.txt.hsh"),
                        ::testing::StartsWith((out / "a~1f.txt.hsh").string() + "\n"));
            EXPECT_EQ(Names(out).size(), 3u);
            EXPECT_THAT(Names(err), IsEmpty());
        }
        EXPECT_THAT(Names(in), IsEmpty());
    }
}

TEST_F(HashOpsTest, DigestFailureLeavesNoHashFile) {
    contexts[0].LibraryContext = nullptr;  // the library refuses a call without a context
    Write(in / "a.txt", "input");
    ASSERT_EQ(Hash({"a.txt"}), 0u);
    EXPECT_THAT(Names(out), IsEmpty());
    EXPECT_EQ(Read(err / "a.txt"), "input");
    EXPECT_THAT(ErrorsLog(), HasSubstr("Error 0xFFFFFFFF - Bad parameter. Rule 1. \r\n"));
    EXPECT_THAT(
        OperationsLog(),
        HasSubstr("| Error | Rule 1. CS profile : 'Ops gost-both' | Calculate hash of file " +
                  (in / "a.txt").string() + " (size: 5) and write outcome into file " +
                  (out / "a.txt.hsh").string() +
                  " (size: 0). File moved to error directory with name " +
                  (err / "a.txt").string()));
}

}  // namespace
}  // namespace daskel::handler::testing
