/*
 * Checks the texts and commands behind the rule list without opening a window. The tests build
 * RuleSettings values with a small helper, hand them to free functions and compare the returned
 * text, indexes or order. One group covers what a cell and its details show, another which rules
 * pass the filter and which masks are suggested, and the last how commands reorder a vector of
 * rules in place. Rows and indexes count from zero throughout, while the number a user sees counts
 * from one.
 */
#include <gtest/gtest.h>

#include "configuration/core/RuleList.h"
#include "tests/configuration/support/ConfigTestSupport.h"

namespace daskel::configuration {
namespace {

class RuleListTest : public handler::testing::HandlerTest {};

// Every other field keeps its default, so a case sets just what its expected text depends on.
RuleSettings Rule(const std::string& operation) {
    RuleSettings r;
    r.Operation = operation;
    return r;
}

// Each rule comes from a lambda that is called on the spot, so the table holds finished values.
// ExtraText and the Extra column of RuleCellText have to agree on every case.
TEST_F(RuleListTest, TheExtraCellFollowsTheOperation) {
    struct Case {
        const char* what;
        RuleSettings rule;
        std::string extra;
    } cases[] = {
        {"encrypt, two recipients, GZIP",
         [] {
             auto r = Rule("ENCR");
             // Two recipients give the leading "2", and the parts are joined with "; ".
             r.Recipients = {"CN=A", "CN=B"};
             r.ZipFile = 2;
             return r;
         }(),
         "2; GZIP archivation"},
        {"decrypt, ZIP only",
         [] {
             // Without recipients there is no "0; " in front: an empty part is left out.
             auto r = Rule("DECR");
             r.ZipFile = 1;
             return r;
         }(),
         "ZIP archivation"},
        {"verify, lists counted, recipients not",
         [] {
             auto r = Rule("CHCK");
             // The lists are counted even though they hold no signers, giving "3". The recipient
             // set below adds nothing for this operation.
             r.SignerLists = {{"a", {}}, {"b", {}}, {"c", {}}};
             r.Recipients = {"CN=X"};
             return r;
         }(),
         "3"},
        {"move, the set values",
         [] {
             auto r = Rule("MOVE");
             r.DelExt = "tmp";
             r.Folders = ":|YYYY|";
             return r;
         }(),
         "tmp; :|YYYY|"},
        {"resign",
         [] {
             auto r = Rule("RESG");
             // One list gives "1". InFormatDet keeps its default, which reads as attached, and
             // OutFormatDet 1 reads as detached.
             r.SignerLists = {{"a", {"CN=A"}}};
             r.ResignProfile = "New";
             r.OutFormatDet = 1;
             return r;
         }(),
         "1; New; Attached signature->Detached signature"},
        {"pack",
         [] {
             auto r = Rule("PACK");
             r.ArchCount = 10;
             // A zero is skipped like an unset value, so 10 is followed directly by the timeout 5.
             r.ArchSize = 0;
             r.ArchTimeout = 5;
             r.ArchName = "day";
             return r;
         }(),
         "10; 5; day"},
        {"execute with a timeout",
         [] {
             auto r = Rule("EXEC");
             r.ExecName = "/bin/lp $F";
             r.ExecTimeout = 5;
             return r;
         }(),
         "/bin/lp $F; 5"},
        {"execute without one",
         [] {
             auto r = Rule("EXEC");
             r.ExecName = "/bin/lp $F";
             return r;
         }(),
         "/bin/lp $F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtraText(c.rule), c.extra) << c.what;
        EXPECT_EQ(RuleCellText(c.rule, 0, kColumnExtra), c.extra) << c.what;
    }
}

TEST_F(RuleListTest, CellsShowNumbersMasksAndNamesAsTheListDoes) {
    RuleSettings r = Rule("SGEN");
    // A stored "0" in the output folder or the CS profile counts as unset, so both cells come out
    // empty below.
    r.PathOut = "0";
    r.ZCSProfile = "0";
    EXPECT_EQ(RuleCellText(r, 4, kColumnNumber), "5");
    EXPECT_EQ(RuleCellText(r, 0, kColumnRules), "Create attached signature and encrypt");
    EXPECT_EQ(RuleCellText(r, 0, kColumnOutput), "");
    EXPECT_EQ(RuleCellText(r, 0, kColumnCsProfile), "");
    // The masks cell shows a count unless there is exactly one mask: none gives "0", one gives the
    // mask itself, two give "2".
    EXPECT_EQ(RuleCellText(r, 0, kColumnMasks), "0");
    r.Masks = {"*.xml"};
    EXPECT_EQ(RuleCellText(r, 0, kColumnMasks), "*.xml");
    r.Masks = {"*.xml", "*.txt"};
    EXPECT_EQ(RuleCellText(r, 0, kColumnMasks), "2");
    EXPECT_EQ(MasksDetails(r), "\r\n*.xml\r\n*.txt");
    // An operation code without a known caption is shown as it stands.
    EXPECT_EQ(RuleCellText(Rule("XXXX"), 0, kColumnRules), "XXXX");
    // Captions follow the edition at the time of the call, so the same rule reads in Russian right
    // after the switch.
    platform::SetEdition(platform::Edition::Russian);
    EXPECT_EQ(RuleCellText(r, 0, kColumnRules), "Добавить присоединённую подпись и зашифровать");
    EXPECT_EQ(ColumnTitle(kColumnExtra), "Дополнительно");
}

TEST_F(RuleListTest, DetailsListEveryBlock) {
    // Unlike the Extra cell, the details are not limited to what the operation uses: this rule
    // also shows its resign profile, recipient and archive count. Each block ends with an empty
    // line, and a list without signers still gets its name line.
    RuleSettings r = Rule("CHCK");
    r.ResignProfile = "B";
    r.InFormatDet = 1;
    r.Recipients = {"CN=R"};
    r.SignerLists = {{"Board", {"CN=A", "CN=B"}}, {"Empty", {}}};
    r.ZipFile = 1;
    r.ExecName = "/bin/x";
    r.ArchCount = 3;
    EXPECT_EQ(ExtraDetails(r),
              "Resign to CS profile: B\r\nDetached signature->Attached signature\r\n\r\n"
              "Recipient 1:\r\nCN=R\r\n\r\n"
              "List name: Board\r\nSigner 1:\r\nCN=A\r\nSigner 2:\r\nCN=B\r\n\r\n"
              "List name: Empty\r\n\r\n"
              "ZIP archivation\r\n\r\n"
              "File count: 3\r\n\r\nExecutable file: /bin/x\r\n\r\n");
    // A second output folder stands in place of what comes before it.
    RuleSettings move = Rule("MOVE");
    // This recipient must be missing from the result, while the extension, which comes after the
    // second folder, is still listed.
    move.Recipients = {"/old"};
    move.PathOut2 = "/copy";
    move.DelExt = "tmp";
    EXPECT_EQ(ExtraDetails(move),
              "Second Output folder : /copy\r\n\r\nDelete extension: tmp\r\n\r\n");
}

TEST_F(RuleListTest, TheFilterFindsDescriptionsWhateverTheLetterCase) {
    ProfileSettings p;
    for (const char* description : {"Outgoing PAYMENTS", "", "Входящие платежи", "hidden"}) {
        // The description "hidden" goes with an empty operation. Such a rule is not shown, so
        // index 3 is missing even with an empty filter and with the matching "hid".
        RuleSettings r = Rule(std::string(description) == "hidden" ? "" : "ENCR");
        r.Descryption = description;
        p.Rules.push_back(r);
    }
    EXPECT_EQ(ShownRules(p, ""), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(ShownRules(p, "payment"), (std::vector<size_t>{0}));
    EXPECT_EQ(ShownRules(p, "ПЛАТЕЖ"), (std::vector<size_t>{2}));
    EXPECT_EQ(ShownRules(p, "hid"), (std::vector<size_t>{}));
}

TEST_F(RuleListTest, MaskSuggestionsKeepEachMaskOnceAtItsLastPlace) {
    ProfileSettings p;
    RuleSettings a = Rule("ENCR");
    // The full sequence is these five masks, then the built-in ones, then "*.sig". "*.p7e" moves
    // to its built-in place and the first "*.doc" gives way to the second, but "*.txt" and "*.TXT"
    // both stay, since letter case counts here.
    a.Masks = {"*.txt", "*.p7e", "*.doc"};
    RuleSettings b = Rule("DECR");
    b.Masks = {"*.doc", "*.TXT"};
    p.Rules = {a, b};
    ExtensionSet e;
    e.ExtExt = {"sig"};
    EXPECT_EQ(MaskSuggestions(p, e),
              (std::vector<std::string>{"*.txt", "*.doc", "*.TXT", "*.p7s", "*.p7d", "*.p7e",
                                        "*.b64", "*.hsh", "*.vrf", "*.sig"}));
}

TEST_F(RuleListTest, CommandsMoveCopyAndDeleteRules) {
    std::vector<RuleSettings> rules;
    for (const char* op : {"A", "B", "C", "D"}) {
        rules.push_back(Rule(op));
    }
    const auto order = [&rules] {
        std::string text;
        for (const auto& r : rules) {
            text += r.Operation;
        }
        return text;
    };
    // The copy goes right behind its source, and its own index is returned.
    EXPECT_EQ(CopyRule(rules, 1), 2u);
    EXPECT_EQ(order(), "ABBCD");
    // Index 1 is given twice but must count once. Taking it out twice would remove both B's and
    // leave "AC".
    DeleteRules(rules, {4, 1, 1});
    EXPECT_EQ(order(), "ABC");
    EXPECT_EQ(MakeRuleLast(rules, 0), 2u);
    EXPECT_EQ(order(), "BCA");
    EXPECT_EQ(MakeRuleFirst(rules, 2), 0u);
    EXPECT_EQ(order(), "ABC");
    EXPECT_FALSE(MoveRuleUp(rules, 0));
    EXPECT_FALSE(MoveRuleDown(rules, 2));
    // Down from 0 turns ABC into BAC, then up from 2 turns that into BCA.
    EXPECT_TRUE(MoveRuleDown(rules, 0));
    EXPECT_TRUE(MoveRuleUp(rules, 2));
    EXPECT_EQ(order(), "BCA");
}

}  // namespace
}  // namespace daskel::configuration
