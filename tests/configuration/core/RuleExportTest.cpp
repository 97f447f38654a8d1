/*
 * Checks the text format in which rules are exported and imported, the refusal of rules the store
 * could not hold, and the files an export leaves on disk. ExportRulesText turns rules into
 * records, ParseRulesText turns records back into rules with their numbers and the refusals, and
 * ImportSummary makes the text shown to the user from that result. TwoRules feeds the export
 * tests, while the parser tests build records by hand to reach its edge cases. The fixture
 * installs the configuration program's reporting for the time of each test, because the message
 * boxes depend on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "configuration/core/KeyReports.h"
#include "configuration/core/RuleExport.h"
#include "tests/configuration/support/ConfigTestSupport.h"
#include "tests/platform/PermissionsHonoured.h"

namespace daskel::configuration {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, not an error, so a missing data file
    // shows up as a failed comparison.
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path Data(const char* name) {
    return fs::path(DASKEL_SOURCE_DIR) / "tests/configuration/data" / name;
}

// The first rule covers masks, recipients and Cyrillic text; the second has a negative count, the
// largest 32-bit number and a signer list without signers.
std::vector<RuleSettings> TwoRules() {
    RuleSettings encrypt;
    encrypt.Operation = "ENCR";
    encrypt.PathIn = "/srv/in";
    encrypt.PathOut = "/srv/out";
    encrypt.PathError = "/srv/err";
    encrypt.Masks = {"*.txt", "*.doc"};
    encrypt.Recipients = {"CN=Иванов Иван,O=Alpha,C=RU", "CN=Bob,C=RU"};
    encrypt.IsOn = 1;
    encrypt.ZCSProfile = "Основной";
    encrypt.Descryption = "Исходящие";
    encrypt.ZipFile = 2;
    RuleSettings resign;
    resign.Operation = "RESG";
    resign.PathIn = "/a";
    resign.PathOut = "/b";
    resign.PathError = "/c";
    resign.ZCSProfile = "A";
    resign.InFormatDet = 1;
    resign.ResignProfile = "B";
    resign.SignerLists = {{"Board", {"CN=Chief"}}, {"Empty", {}}};
    resign.Folders = ":|YYYY|";
    resign.ArchCount = -5;
    resign.ArchSize = 2147483647;
    resign.ArchName = "n";
    resign.ExecName = "/bin/echo $IN";
    resign.ExecTimeout = 7;
    return {encrypt, resign};
}

class RuleExportTest : public handler::testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        handler::SetReportingProgram(ConfigurationReporting());
    }
    void TearDown() override {
        // The reporting setup outlives the test object, so it is reset here, before the base class
        // takes down its own part.
        handler::SetReportingProgram({});
        HandlerTest::TearDown();
    }
};

TEST_F(RuleExportTest, ExportWritesTheRecordsByteForByte) {
    const auto rules = TwoRules();
    EXPECT_EQ(ExportRulesText(rules), ReadFile(Data("two-rules.prx")));

    const fs::path file = Dir() / "profile.prx";
    ASSERT_TRUE(ExportRulesFile(file, rules, nullptr));
    EXPECT_EQ(ReadFile(file), ReadFile(Data("two-rules.prx")));
    // A NUL would end the text for the parser, so the exported file must not contain one.
    EXPECT_EQ(ReadFile(Data("two-rules.prx")).find('\0'), std::string::npos);
}

TEST_F(RuleExportTest, ImportGivesTheExportedRulesBack) {
    const auto rules = TwoRules();
    const ImportedRules imported = ParseRulesText(ExportRulesText(rules));
    EXPECT_EQ(imported.records, 2u);
    ASSERT_EQ(imported.rules.size(), 2u);
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(testing::Persisted(imported.rules[i]), testing::Persisted(rules[i]));
    }
    EXPECT_TRUE(imported.refused.empty());
}

TEST_F(RuleExportTest, ImportReadsAFileOfTheOtherPlatformInItsCodePage) {
    // The edition selects the code page, so it has to be set before the bytes are turned into
    // text; the Cyrillic fields below depend on it.
    platform::SetEdition(platform::Edition::Russian);
    std::string bytes;
    ASSERT_TRUE(ReadRulesFile(Data("windows-cp1251.prx"), bytes, nullptr));
    const ImportedRules imported = ParseRulesText(bytes);
    // Three records end with LF CR; the fourth lacks its end and is no record.
    EXPECT_EQ(imported.records, 3u);
    // Records and rules are counted apart: a record with fewer than twelve fields counts as a
    // record but yields no rule.
    ASSERT_EQ(imported.rules.size(), 2u) << "the record of 11 fields is skipped";
    const RuleSettings& decrypt = imported.rules[0];
    EXPECT_EQ(decrypt.Operation, "DECR");
    EXPECT_EQ(decrypt.PathIn, "C:\\in");
    EXPECT_EQ(decrypt.ZCSProfile, "Профиль");
    EXPECT_EQ(decrypt.Descryption, "Входящие из банка");
    ASSERT_EQ(decrypt.SignerLists.size(), 1u);
    EXPECT_EQ(decrypt.SignerLists[0].ListName, "Подписи");
    EXPECT_EQ(decrypt.SignerLists[0].Signers, (std::vector<std::string>{"CN=Петров Пётр,C=RU"}));
    EXPECT_EQ(decrypt.ZipFile, 1);
    // Twelve fields: the rest keeps its construction values, an UNAR archive is ZIP.
    const RuleSettings& unar = imported.rules[1];
    EXPECT_EQ(unar.Operation, "UNAR");
    EXPECT_EQ(unar.Masks, (std::vector<std::string>{"*.zip"}));
    EXPECT_TRUE(unar.Descryption.empty() && unar.SignerLists.empty() && unar.ExecName.empty());
    EXPECT_EQ(unar.ZipFile, 1);
    EXPECT_EQ(unar.ArchCount + unar.ArchSize + unar.ArchTimeout + unar.ExecTimeout, 0);
}

TEST_F(RuleExportTest, RecordsAreCutOnlyAtLineFeedCarriageReturn) {
    // Twelve fields, each ended by a line feed. The last line feed is also the first half of the
    // record end, so adding "\r" completes the record.
    const std::string twelve = "ENCR\n/i\n/o\n/e\n*\n0\n1\nA\n0\n0\n\n\n";
    struct Case {
        const char* what;
        std::string text;
        size_t records;
        size_t rules;
    } cases[] = {
        {"empty file", "", 0, 0},
        {"lines ended by CR LF only", "ENCR\r\n/i\r\n/o\r\n", 0, 0},
        {"a NUL ends the text", twelve + "\r" + std::string(1, '\0') + twelve + "\r", 1, 1},
        {"an empty record and one without a line feed", "\n\rabc\n\r" + twelve + "\r", 1, 1},
        {"numbers that do not fit",
         "ENCR\n/i\n/o\n/e\n*\n0\n99999999999\nA\n-99999999999\n0\n\n\n\r", 1, 1},
    };
    // In the second case each line feed is followed by a letter, a slash or the end, so no record
    // is found. In the fourth, the empty record and "abc" are not counted, and the parser goes on
    // to the complete one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ImportedRules imported = ParseRulesText(c.text);
        EXPECT_EQ(imported.records, c.records);
        EXPECT_EQ(imported.rules.size(), c.rules);
    }
    // Index 4 is the case with the oversized numbers; a case inserted before it shifts the index.
    // 99999999999 stands in field seven, IsOn, and -99999999999 in field nine, InFormatDet. Both
    // are clamped to the nearest 32-bit limit instead of wrapping.
    const auto clamped = ParseRulesText(cases[4].text).rules.at(0);
    EXPECT_EQ(clamped.IsOn, 2147483647);
    EXPECT_EQ(clamped.InFormatDet, -2147483647 - 1);
}

TEST_F(RuleExportTest, SignerListNamesThatCannotBeKeysAreRefused) {
    // Thirteen fields, the last an empty description, so the text added by the lambda becomes
    // field fourteen, the signer lists.
    const std::string head = "CHCK\n/i\n/o\n/e\n*\n0\n1\nA\n0\n0\n\n\n\n";
    const auto refused = [&](const std::string& lists) {
        return ParseRulesText(head + lists + "\n\r").refused;
    };
    // Two semicolons separate a list's name from its signers, and a backslash between semicolons
    // separates two lists.
    EXPECT_TRUE(refused("Board;;CN=A;\\;Staff;;CN=B").empty());
    // The names become registry keys, which explains the refusals: a slash, two names equal but
    // for case, a name of dots, and an empty name.
    for (const char* lists : {"a/b;;CN=A", "Board;;CN=A;\\;BOARD;;CN=B", "..", ";;CN=A"}) {
        SCOPED_TRACE(lists);
        const auto why = refused(lists);
        ASSERT_EQ(why.size(), 1u);
        // rfind with position 0 matches at the start alone, so this is a prefix test.
        EXPECT_EQ(why[0].rfind("Not imported, rule 1: signer list name '", 0), 0u) << why[0];
    }
}

// A field the store could not hold back (more than 4095 characters) refuses its rule, with
// a message naming the rule and the field; 4095 characters, also outside ASCII, are taken.
// Added and refused rules are numbered alike, by their place in the file.
TEST_F(RuleExportTest, AFieldTooLongForTheStoreRefusesItsRule) {
    // The three parameters are fields five, thirteen and fourteen, the ones this test varies. A
    // "0" in the last stands for no signer lists.
    const auto record = [](const std::string& mask, const std::string& description,
                           const std::string& lists) {
        return "CHCK\n/i\n/o\n/e\n" + mask + "\n0\n1\nA\n0\n0\n\n\n" + description + "\n" + lists +
               "\n\r";
    };
    std::string longest;
    for (int i = 0; i < 4095; ++i) {
        // This letter takes two bytes in UTF-8, so the text has 4095 characters in 8190 bytes.
        // Accepting it proves that the limit counts characters.
        longest += "Ж";
    }
    const std::string tooLong(4096, 'd');
    const std::string text = record("*", longest, "0") + record("*", tooLong, "0") +
                             record("*", "fine", "Board;;CN=A") + record(tooLong, "", "0") +
                             record("*", "", "Board;;CN=A;;" + tooLong) +
                             record("*", "", tooLong + ";;CN=A");
    const ImportedRules imported = ParseRulesText(text);
    EXPECT_EQ(imported.records, 6u);
    ASSERT_EQ(imported.rules.size(), 2u);
    EXPECT_EQ(imported.rules[0].Descryption, longest);
    // Runs parallel to rules and keeps the place in the file: the second accepted rule is the
    // third record.
    EXPECT_EQ(imported.numbers, (std::vector<size_t>{1, 3}));
    ASSERT_EQ(imported.refused.size(), 4u);
    EXPECT_EQ(imported.refused[0],
              "Not imported, rule 2: 'Descryption' is longer than 4095 characters");
    EXPECT_EQ(imported.refused[1], "Not imported, rule 4: 'M0' is longer than 4095 characters");
    // Reports name the stored value, counted from zero, so S1 is the second signer, just as M0
    // above is the first mask.
    EXPECT_EQ(imported.refused[2],
              "Not imported, rule 5: 'S1' of signer list 'Board' is longer than 4095 characters");
    // An overlong list name is refused as a name, with the wording used for other bad names,
    // because it would be a key and not a value.
    EXPECT_EQ(imported.refused[3].rfind("Not imported, rule 6: signer list name 'ddd", 0), 0u);
    const std::string summary = ImportSummary("/tmp/x.prx", "main", imported);
    EXPECT_NE(summary.find("\nRule 1: Verify attached signature (CHCK)"), std::string::npos);
    EXPECT_NE(summary.find("\nRule 3: Verify attached signature (CHCK) - fine"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("\nRule 2:"), std::string::npos) << "a refused rule is not listed";
}

TEST_F(RuleExportTest, TheSummaryNamesOperationsFoldersAndCommandLines) {
    RuleSettings exec;
    exec.Operation = "EXEC";
    exec.PathIn = "/in";
    exec.PathOut = "/out";
    exec.PathError = "/err";
    exec.ExecName = "/usr/bin/lp $F";
    exec.Descryption = "print";
    ImportedRules imported;
    imported.rules = {exec};
    // Filled by hand, since ImportSummary takes the rule numbers from here and not from the
    // position in the list.
    imported.numbers = {1};
    imported.refused = {"Not imported, rule 2: signer list name 'a/b' is not allowed"};
    EXPECT_EQ(ImportSummary("/tmp/x.prx", "main", imported),
              "The file /tmp/x.prx adds 1 rule(s) to profile 'main'. Check what they will do "
              "before importing them:\n\nRule 1: Execute (EXEC) - print\n    Input folder: /in\n"
              "    Output folder: /out\n    Error folder: /err\n    Command line: /usr/bin/lp $F"
              "\n\nNot imported, rule 2: signer list name 'a/b' is not allowed");
}

TEST_F(RuleExportTest, AnExportIntoAMissingFolderReportsOnce) {
    const fs::path file = Dir() / "missing" / "rules.prx";
    EXPECT_FALSE(ExportRulesFile(file, TwoRules(), nullptr));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              "Creating file " + file.string() +
                  ".\r\nError 0x3 - The system cannot find the path specified.");
    // The export reports the missing folder and does not create it.
    EXPECT_FALSE(fs::exists(Dir() / "missing"));
}

TEST_F(RuleExportTest, AFailedExportReportsOnceAndLeavesTheFormerFile) {
    const fs::path folder = Dir() / "locked";
    fs::create_directories(folder);
    const fs::path file = folder / "rules.prx";
    { std::ofstream(file) << "former"; }
    ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
    {
        const daskel::testing::PermissionsHonoured asAnyUser;
        // Confirms the premise: if the folder were still writable, the failed export below would
        // prove nothing.
        ASSERT_NE(faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS), 0);
        EXPECT_FALSE(ExportRulesFile(file, TwoRules(), nullptr));
    }
    chmod(folder.c_str(), 0700);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    // The prefix ends at the error number, so the system's wording after it is left open.
    EXPECT_EQ(boxes.Boxes()[0].text.rfind("Creating file " + file.string() + ".\r\nError 0x5", 0),
              0u);
    EXPECT_EQ(ReadFile(file), "former");
}

TEST_F(RuleExportTest, ExportReplacesAFileTheUserChoseToOverwrite) {
    const fs::path file = Dir() / "rules.prx";
    { std::ofstream(file) << "former"; }
    ASSERT_TRUE(ExportRulesFile(file, TwoRules(), nullptr));
    EXPECT_EQ(ReadFile(file), ExportRulesText(TwoRules()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) {
        names.push_back(e.path().filename());
    }
    // The former file is gone and no working file is left beside the new one. This holds because
    // the test's folder starts out empty.
    EXPECT_EQ(names, (std::vector<std::string>{"rules.prx"}));
}

}  // namespace
}  // namespace daskel::configuration
