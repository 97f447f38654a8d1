// The signature operations through the running handler, with the openssl command as an
// independent peer: it verifies every signature the handler writes, and makes the signed
// files the handler verifies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "HandlerSandbox.h"
#include "HttpTestServer.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"
#include "TestTsa.h"
#include "zorp1/zorp1.h"

namespace daskel::e2e {
namespace {

using zorp1test::TestPki;

// Gives the tests a fixture identity by its id, certificate authorities included. Expected texts
// take subjects and serial numbers from it, so they follow the certificates in use.
const zorp1test::PkiIdentity& Who(const std::string& id) {
    return TestPki::Get().Identity(id);
}

// The errors log holds one failure only: DSIG's record of the signature file that was taken
// along with its data file before its own turn came.
void ExpectOnlyTakenPartnerRecord(const HandlerSandbox& box, const fs::path& signature) {
    // The whole list is compared, so any further failure in the log breaks the test as well. The
    // path is the one in the input folder, where the handler looked for the file.
    EXPECT_EQ(
        box.FailureRecords(),
        std::vector<std::string>{"<time> | QCERT error 0xE171800B - File '" + signature.string() +
                                 "' was selected for handling but was not found. \n"});
}

// The signer certificates' subjects of a signature, in file order, as openssl prints them.
size_t OpensslSignerCount(const fs::path& signature, const fs::path& work) {
    // The count comes from the text openssl prints for the structure: each signer's entry has one
    // "signatureAlgorithm:" field, so a co-signed file with two signers gives 2. The signers'
    // names are not looked at.
    std::vector<std::string> args = {"-cmsout", "-print",           "-inform", "DER",
                                     "-in",     signature.string(), "-noout"};
    if (OpensslCms(args, work) != 0) {
        // Zero matches none of the counts the tests expect, so a file openssl cannot read fails
        // the comparison.
        return 0;
    }
    const std::string printed = ReadBytes(work / "openssl.txt");
    size_t count = 0;
    // Each search starts one character after the previous hit, so no field is counted twice and
    // the loop ends when nothing more is found.
    for (size_t at = printed.find("signatureAlgorithm:"); at != std::string::npos;
         at = printed.find("signatureAlgorithm:", at + 1)) {
        ++count;
    }
    return count;
}

// Writes one named list for a rule: the count under "Signer Num" and the entries under S0, S1 and
// so on, from zero. Two signers give Signer Num 2 with S0 and S1, and the count has to agree with
// the entries.
void AddSignerList(HandlerSandbox& box, int rule, const std::string& list,
                   const std::vector<std::string>& signers) {
    box.SetRuleDword(rule, "Signer Num", static_cast<uint32_t>(signers.size()), list);
    for (size_t i = 0; i < signers.size(); ++i) {
        box.SetRuleString(rule, "S" + std::to_string(i), signers[i], list);
    }
}

// The handler's private temporary folder, below the sandbox's cache folder.
fs::path PrivateTemporaryFolder(const HandlerSandbox& box) {
    return box.Root() / "cache" / "daskel" / "tmp";
}

std::vector<std::string> PrivateTemporaryFiles(const HandlerSandbox& box) {
    return box.TemporaryFiles();
}

// Every operation's output names, and openssl verifying every signature the handler wrote.
TEST(SignatureEndToEnd, OutputNamesOfEveryOperationAndOpensslVerifiesThem) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    const fs::path work = box.Root();
    const std::string data = Pattern(70000, 1);
    // Lies outside every rule's folders, so the handler does not take it. openssl signs this copy,
    // and all expected contents are compared with the same bytes.
    WriteBytes(work / "data", data);

    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "E2E RSA"});
    WriteBytes(sign.in / "report.txt", data);
    // Plain data under an upper-case .P7S name. It is signed like any other file and gets a second
    // extension, while theirs.txt.p7s below already is a signature, gains a signer and keeps its
    // name.
    WriteBytes(sign.in / "a.txt.P7S", data);
    OpensslSign(work / "data", sign.in / "theirs.txt.p7s", "gost-sign", false, work);

    const RuleFolders detach = box.AddRule({.operation = "CDSG", .csProfile = "E2E GOST"});
    WriteBytes(detach.in / "report.txt", data);
    // The same for detached signatures: the name ends in .p7d but the file is data, so the result
    // is x.p7d with x.p7d.p7d beside it.
    WriteBytes(detach.in / "x.p7d", data);

    const RuleFolders add = box.AddRule({.operation = "DSIG", .csProfile = "E2E RSA"});
    WriteBytes(add.in / "d.txt", data);
    // DSIG gets a data file with an existing detached signature and adds its own to it, so two
    // signers are expected at the end.
    OpensslSign(work / "data", add.in / "d.txt.p7d", "gost-sign", true, work);

    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA"});
    OpensslSign(work / "data", check.in / "c.txt.p7s", "rsa-sign", false, work);
    // The rule has the RSA profile and still has to accept a GOST signature, as the strip and pair
    // rules below accept the algorithm that is not their own.
    OpensslSign(work / "data", check.in / "g.txt.p7s", "gost-sign", false, work);
    OpensslSign(work / "data", check.in / "n.txt.p7s", "rsa-sign", false, work, false);

    const RuleFolders strip = box.AddRule({.operation = "CHKX", .csProfile = "E2E GOST"});
    OpensslSign(work / "data", strip.in / "x.txt.p7s", "gost-sign", false, work);
    // A signature without the .p7s extension has nothing to cut from its name, so the stripped
    // content is expected under the same name, x.sig.
    OpensslSign(work / "data", strip.in / "x.sig", "rsa-sign", false, work);

    const RuleFolders pairs = box.AddRule({.operation = "DCHK", .csProfile = "E2E RSA"});
    for (const auto& [name, id] : {std::pair{"u.txt", "rsa-sign"}, {"v.txt", "gost-sign"}}) {
        WriteBytes(pairs.in / name, data);
        OpensslSign(pairs.in / name, pairs.in / (std::string(name) + ".p7d"), id, true, work);
    }
    WriteBytes(pairs.in / "w.txt", data);  // its signature has not come yet

    const RuleFolders unsign = box.AddRule({.operation = "DELS", .csProfile = "E2E RSA"});
    OpensslSign(work / "data", unsign.in / "s.txt.p7s", "rsa-sign", false, work);
    // Only the last extension goes: s2.p7s.p7s must become s2.p7s and not s2.
    OpensslSign(work / "data", unsign.in / "s2.p7s.p7s", "gost-sign", false, work);

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(15)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    using Names_ = std::vector<std::string>;
    EXPECT_EQ(Names(sign.out), (Names_{"a.txt.P7S.p7s", "report.txt.p7s", "theirs.txt.p7s"}))
        << box.OperationsLog();
    EXPECT_EQ(Names(detach.out), (Names_{"report.txt", "report.txt.p7d", "x.p7d", "x.p7d.p7d"}));
    EXPECT_EQ(Names(add.out), (Names_{"d.txt", "d.txt.p7d"}));
    EXPECT_EQ(Names(check.out), (Names_{"c.txt.p7s", "g.txt.p7s", "n.txt.p7s"}));
    EXPECT_EQ(Names(strip.out), (Names_{"x.sig", "x.txt"}));
    EXPECT_EQ(Names(pairs.out), (Names_{"u.txt", "u.txt.p7d", "v.txt", "v.txt.p7d"}));
    // A data file without its signature is neither an error nor a result. It stays where it is,
    // which is why the pair rule is missing from the loop over empty input folders below.
    EXPECT_EQ(Names(pairs.in), Names_{"w.txt"});
    EXPECT_EQ(Names(unsign.out), (Names_{"s.txt", "s2.p7s"}));
    for (const auto* folders : {&sign, &detach, &add, &check, &strip, &unsign}) {
        EXPECT_TRUE(Names(folders->in).empty());
        EXPECT_TRUE(Names(folders->error).empty());
    }
    // The log is compared as a whole, so this also shows that no other rule failed, the pair rule
    // and its waiting file included.
    ExpectOnlyTakenPartnerRecord(box, add.in / "d.txt.p7d");
    // DELS threw its signatures away there.
    EXPECT_TRUE(fs::is_directory(PrivateTemporaryFolder(box)));
    EXPECT_TRUE(PrivateTemporaryFiles(box).empty());

    // What the handler wrote, openssl verifies; what it stripped or kept is the content.
    for (const auto& name : {"a.txt.P7S.p7s", "report.txt.p7s", "theirs.txt.p7s"}) {
        EXPECT_EQ(OpensslVerify(sign.out / name, work), data) << name;
    }
    // One signer is openssl's and the other was added by the handler, so the signature that was
    // there is kept.
    EXPECT_EQ(OpensslSignerCount(sign.out / "theirs.txt.p7s", work), 2u);
    for (const auto& name : {"report.txt", "x.p7d"}) {
        EXPECT_EQ(ReadBytes(detach.out / name), data);
        // The data file goes in with its detached signature. "<refused>" is the result that stands
        // for a failed verification, so anything else passes.
        EXPECT_NE(OpensslVerify(detach.out / (std::string(name) + ".p7d"), work, detach.out / name),
                  "<refused>")
            << name;
    }
    EXPECT_NE(OpensslVerify(add.out / "d.txt.p7d", work, add.out / "d.txt"), "<refused>");
    EXPECT_EQ(OpensslSignerCount(add.out / "d.txt.p7d", work), 2u);
    EXPECT_EQ(ReadBytes(strip.out / "x.txt"), data);
    EXPECT_EQ(ReadBytes(strip.out / "x.sig"), data);
    EXPECT_EQ(ReadBytes(unsign.out / "s.txt"), data);
    EXPECT_EQ(ReadBytes(unsign.out / "s2.p7s"), data);
}

// The output names of every operation when its names are taken and conflicts are renamed:
// every output of one file shares one conflict-free base, the reports included, and what
// was there before stays untouched.
TEST(SignatureEndToEnd, ConflictFreeNamesOfEveryOperation) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.SetProfileDword("Rename conf files", 1);
    // Each switch adds a .vrf report to one kind of check. CHCK, CHKX and DCHK below all expect
    // one, which puts the reports into the naming test too.
    for (const char* report : {"Verify File", "Verify x file", "Verify det file"}) {
        box.SetProfileDword(report, 1);
    }
    const fs::path work = box.Root();
    const std::string data = Pattern(5000, 3);
    WriteBytes(work / "data", data);

    // One operation with its own rule. Only one of its output names is taken in advance, yet all
    // of its outputs must move to the new base: for DSIG only d.txt.p7d is there, and d.txt still
    // has to be renamed.
    struct Case {
        std::string operation;
        std::vector<std::string> inputs;      // made here; *.p7s signed, *.p7d detached
        std::vector<std::string> taken;       // already in the output folder
        std::string base;                     // of the conflict-free name
        std::vector<std::string> newOutputs;  // "<base>~HEX" + each
    };
    // The order matters: rules are kept in the same order and the checks at the end address them
    // by position, so a new case belongs at the end. The new outputs are listed in the order Names
    // returns them, .txt before .txt.p7d before .txt.vrf.
    const std::vector<Case> cases = {
        {"SIGN", {"a.txt"}, {"a.txt.p7s"}, "a", {".txt.p7s"}},
        {"CDSG", {"a.txt"}, {"a.txt"}, "a", {".txt", ".txt.p7d"}},
        {"DSIG", {"d.txt", "d.txt.p7d"}, {"d.txt.p7d"}, "d", {".txt", ".txt.p7d"}},
        {"CHCK", {"c.txt.p7s"}, {"c.txt.p7s.vrf"}, "c", {".txt.p7s", ".txt.p7s.vrf"}},
        {"CHKX", {"x.txt.p7s"}, {"x.txt"}, "x", {".txt", ".txt.vrf"}},
        {"DCHK", {"u.txt", "u.txt.p7d"}, {"u.txt.vrf"}, "u", {".txt", ".txt.p7d", ".txt.vrf"}},
        {"DELS", {"s.txt.p7s"}, {"s.txt"}, "s", {".txt"}},
    };
    std::vector<RuleFolders> rules;
    for (const auto& c : cases) {
        rules.push_back(box.AddRule({.operation = c.operation, .csProfile = "E2E RSA"}));
        // Refers into the vector and is valid only until the next rule is pushed, so it must not
        // be used beyond this pass.
        const RuleFolders& rule = rules.back();
        for (const auto& name : c.inputs) {
            // The extension decides how an input is made: .p7s is an attached signature, .p7d a
            // detached one, and everything else is the data itself. The detached ones sign an
            // equal copy of the data, so they match the file beside them.
            const std::string ext = fs::path(name).extension().string();
            if (ext == ".p7s" || ext == ".p7d") {
                OpensslSign(work / "data", rule.in / name, "rsa-sign", ext == ".p7d", work);
            } else {
                WriteBytes(rule.in / name, data);
            }
        }
        for (const auto& name : c.taken) {
            // Differs from every content the handler could write, so an overwritten file shows at
            // once.
            WriteBytes(rule.out / name, "taken before");
        }
    }

    box.Start();
    // DSIG's second name finds its file taken with the first, and says so: one record more.
    ASSERT_TRUE(box.WaitForRecords(cases.size() + 1)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    ExpectOnlyTakenPartnerRecord(box, rules[2].in / "d.txt.p7d");  // DSIG's rule

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const RuleFolders& rule = rules[i];
        SCOPED_TRACE(c.operation);
        EXPECT_TRUE(Names(rule.in).empty());
        EXPECT_TRUE(Names(rule.error).empty());
        std::vector<std::string> fresh;
        for (const auto& name : Names(rule.out)) {
            // Separates what was there from what is new. A taken name must still hold its old
            // text, and all other names are checked as outputs.
            if (std::find(c.taken.begin(), c.taken.end(), name) != c.taken.end()) {
                EXPECT_EQ(ReadBytes(rule.out / name), "taken before") << name;
            } else {
                fresh.push_back(name);
            }
        }
        // Stops the test on a wrong number, since the first name is read next and an empty list
        // has none.
        ASSERT_EQ(fresh.size(), c.newOutputs.size()) << box.OperationsLog();
        std::smatch hex;
        // Takes the added part from the first name, tilde included: a~1f.txt would give "~1f". The
        // match points into fresh[0], so that string must stay unchanged while the loop below uses
        // it.
        ASSERT_TRUE(std::regex_search(fresh[0], hex, std::regex("^" + c.base + "(~[0-9a-f]+)\\.")))
            << fresh[0];
        for (size_t k = 0; k < fresh.size(); ++k) {
            // The added part from the first name is required in all the others, which proves that
            // the data, signature and report of one file share a base.
            EXPECT_EQ(fresh[k], c.base + hex[1].str() + c.newOutputs[k]);
        }
    }
    // The new signatures verify, and the stripped and copied data are the data.
    const auto named = [&](size_t rule, size_t k) {
        // Finds the k-th new output of a case. The tilde rules out the names taken before, and the
        // text from the first dot on is compared with the expected ending, so a~1f.txt.p7d is
        // found by .txt.p7d.
        const fs::path out = rules[rule].out;
        for (const auto& name : Names(out)) {
            if (name.find('~') != std::string::npos &&
                name.substr(name.find('.')) == cases[rule].newOutputs[k]) {
                return out / name;
            }
        }
        // No such file exists, so a missing output makes the check that uses it fail.
        return out / "<none>";
    };
    // The first number is the position in the case table and the second the position among its new
    // outputs: (1, 1) is CDSG's detached signature and (1, 0) the data it belongs to.
    EXPECT_EQ(OpensslVerify(named(0, 0), work), data);
    EXPECT_EQ(ReadBytes(named(1, 0)), data);
    EXPECT_NE(OpensslVerify(named(1, 1), work, named(1, 0)), "<refused>");
    EXPECT_EQ(OpensslSignerCount(named(2, 1), work), 2u);
    EXPECT_NE(OpensslVerify(named(2, 1), work, named(2, 0)), "<refused>");
    EXPECT_EQ(OpensslVerify(named(3, 0), work), data);
    EXPECT_EQ(ReadBytes(named(4, 0)), data);
    EXPECT_EQ(ReadBytes(named(5, 0)), data);
    EXPECT_EQ(ReadBytes(named(6, 0)), data);
}

// SIGN's output stripped by CHKX in the same cycle, with the signer lists passing and
// failing; CDSG's pair verified by DCHK.
TEST(SignatureEndToEnd, SignThenVerifyRoundTripsWithSignerLists) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    const std::string data = Pattern(12345, 2);

    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "E2E GOST"});
    const RuleFolders strip =
        box.AddRule({.operation = "CHKX", .csProfile = "E2E RSA", .in = sign.out});
    // One match per list is enough: the file has a single signer, and this list also holds a name
    // that signed nothing. Both lists contain the real signer, so the file passes.
    AddSignerList(box, strip.index, "ours", {"CN=Nobody", Who("gost-both").subject});
    AddSignerList(box, strip.index, "anyone", {Who("gost-both").subject});
    const RuleFolders signAgain = box.AddRule({.operation = "SIGN", .csProfile = "E2E RSA"});
    const RuleFolders refuse = box.AddRule(
        {.operation = "CHCK", .csProfile = "E2E RSA", .description = "lists", .in = signAgain.out});
    // The entry is written in lower case without spaces after the commas. The rule is expected to
    // refuse the rsa-both signature, so a subject has to be listed as the certificate gives it.
    AddSignerList(box, refuse.index, "auditors", {"cn=rsa both,o=daskel test,c=ru"});
    const RuleFolders detach = box.AddRule({.operation = "CDSG", .csProfile = "E2E RSA"});
    const RuleFolders pair =
        box.AddRule({.operation = "DCHK", .csProfile = "E2E GOST", .in = detach.out});
    // Only the first rule of each chain gets a file. The second one reads the output folder of the
    // first, so three files passing two rules each make the six records awaited below.
    for (const auto* folders : {&sign, &signAgain, &detach}) {
        WriteBytes(folders->in / "doc.txt", data);
    }

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(6)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_EQ(Names(strip.out), std::vector<std::string>{"doc.txt"}) << box.OperationsLog();
    EXPECT_EQ(ReadBytes(strip.out / "doc.txt"), data);
    EXPECT_TRUE(Names(refuse.out).empty());
    EXPECT_EQ(Names(refuse.error), std::vector<std::string>{"doc.txt.p7s"});
    EXPECT_EQ(Names(pair.out), (std::vector<std::string>{"doc.txt", "doc.txt.p7d"}));
    EXPECT_EQ(ReadBytes(pair.out / "doc.txt"), data);
    const std::string errors = box.ErrorsLog();
    // Rules are numbered from 1 in the order they are added, which makes this one the fourth, and
    // its description follows in brackets. Adding a rule before it changes the expected text.
    EXPECT_NE(errors.find("| QCERT error 0xE1718001 - Could not find signers in signature from "
                          "following signers lists: 'auditors'. Rule 4 ('lists'). Check signers "
                          "of signature\r\n"),
              std::string::npos)
        << errors;
}

// The verification report, byte for byte, in both editions (signer with a Cyrillic name).
TEST(SignatureEndToEnd, VerificationReportInBothEditions) {
    for (const std::string edition : {"en", "ru"}) {
        SCOPED_TRACE(edition);
        // Each edition gets a sandbox of its own, so the report of one run cannot be mistaken for
        // that of the other.
        HandlerSandbox box;
        box.AddCsProfile("E2E GOST", "gost-both");
        box.SetProfileDword("Verify File", 1);
        const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "E2E GOST"});
        WriteBytes(box.Root() / "data", "report me");
        OpensslSign(box.Root() / "data", check.in / "r.txt.p7s", "gost-both", false, box.Root());
        box.Start(edition);
        ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog();
        ASSERT_EQ(box.Stop(), 0);

        const bool ru = edition == "ru";
        // Matches times such as 09.05.30 01/02/2024. The signing and verification times differ
        // from run to run, so both are replaced by <t> before the comparison.
        const std::string time = "\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d/\\d\\d/\\d{4}";
        const std::string expected =
            std::string(ru ? "Количество ЭП: 1\r\nЭП №: 1\r\nВладелец: "
                           : "Number of signs: 1\r\nSign №: 1\r\nSubject: ") +
            Who("gost-both").subject +
            (ru ? "\r\nСерийный номер сертификата: " : "\r\nCertificate serial number: ") +
            Who("gost-both").serial + (ru ? "\r\nИздатель: " : "\r\nIssuer: ") +
            Who("gost-ca").subject + (ru ? "\r\nВремя подписи: " : "\r\nSign time: ") + "<t>" +
            (ru ? "\r\nВремя проверки: " : "\r\nVerification time: ") + "<t>\r\n";
        const std::string report = ReadBytes(check.out / "r.txt.p7s.vrf");
        EXPECT_EQ(std::regex_replace(report, std::regex(time), "<t>"), expected) << report;
        // The expected text above depends on how this source file is encoded. The bytes spelled
        // out here pin the report itself to UTF-8 in both editions.
        EXPECT_NE(report.find("\xE2\x84\x96: 1\r\n"), std::string::npos);  // "№" in UTF-8
        EXPECT_EQ(Names(check.out), (std::vector<std::string>{"r.txt.p7s", "r.txt.p7s.vrf"}));
    }
}

// Bad input: what each case records, where its files go, and that nothing else is left.
TEST(SignatureEndToEnd, BadInputsAndTheirRecords) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.SetProfileDword("Verify File", 1);
    const fs::path work = box.Root();
    WriteBytes(work / "data", "the signed data");
    // One attached and one detached signature of the same text, from which most of the bad inputs
    // below are made.
    OpensslSign(work / "data", work / "signed.p7s", "rsa-sign", false, work);
    OpensslSign(work / "data", work / "detached.p7d", "rsa-sign", true, work);
    const std::string signedBytes = ReadBytes(work / "signed.p7s");

    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA"});
    // The digit in front of each name tells the checks below which rule the file belongs to. This
    // text is 17 bytes long, the size the expected log row gives.
    WriteBytes(check.in / "1-unsigned.p7s", "no signature here");
    WriteBytes(check.in / "2-truncated.p7s", signedBytes.substr(0, signedBytes.size() / 2));
    // A sound detached signature under the name of an attached one, so it is the type that is
    // refused and not the signature.
    WriteBytes(check.in / "3-detached.p7s", ReadBytes(work / "detached.p7d"));
    const RuleFolders strip = box.AddRule({.operation = "CHKX", .csProfile = "E2E RSA"});
    std::string tampered = signedBytes;
    // An attached signature holds its content as plain bytes, so one letter can be changed in
    // place. The length stays the same and the structure can still be read, but the content no
    // longer fits its digest.
    tampered[tampered.find("signed data")] = 'S';
    WriteBytes(strip.in / "4-tampered.p7s", tampered);
    const RuleFolders pairs = box.AddRule({.operation = "DCHK", .csProfile = "E2E RSA"});
    // As long as the signed text and different only in its last character.
    WriteBytes(pairs.in / "5-changed.txt", "the signed dat4");
    WriteBytes(pairs.in / "5-changed.txt.p7d", ReadBytes(work / "detached.p7d"));
    WriteBytes(pairs.in / "6-attached.txt", "the signed data");
    WriteBytes(pairs.in / "6-attached.txt.p7d", signedBytes);
    // This signature has no data file. It is expected to wait in the input folder without any
    // record.
    WriteBytes(pairs.in / "7-alone.txt.p7d", ReadBytes(work / "detached.p7d"));
    const RuleFolders lists =
        box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA", .description = "lists"});
    AddSignerList(box, lists.index, "auditors", {"CN=Nobody"});
    WriteBytes(lists.in / "8-signed.p7s", signedBytes);
    // An output folder so deep that the output's name fits but the report's does not.
    const RuleFolders report = box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA"});
    fs::path deep = report.out;
    // Adds folder names of at most 200 characters until the path is exactly 4080 long, counting
    // one for the separator: at 4000 the last name gets 79. Linux allows 4095 characters, so
    // /9-report.p7s ends at 4093 and fits, while its .vrf would end at 4097.
    while (deep.string().size() < 4080) {
        deep /= std::string(std::min<size_t>(200, 4080 - deep.string().size() - 1), 'd');
    }
    fs::create_directories(deep);
    ASSERT_EQ(deep.string().size(), 4080u);
    // The rule now writes to the deep folder and no longer to the one the sandbox made for it, so
    // only the deep one is checked for leftovers.
    box.SetRuleString(report.index, "Path Out", deep.string());
    WriteBytes(report.in / "9-report.p7s", signedBytes);

    // Remembers every input by name before the handler can move it. The names are unique across
    // the rules, so one map is enough.
    std::map<std::string, std::string> inputs;
    for (const auto* folders : {&check, &strip, &pairs, &lists, &report}) {
        for (const auto& name : Names(folders->in)) {
            inputs[name] = ReadBytes(folders->in / name);
        }
    }

    box.Start();
    // Nine files and pairs went in, but the lone signature leaves no record, so eight are awaited.
    ASSERT_TRUE(box.WaitForRecords(8)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    // Every input whole in its error folder (the pairs together), no output, no report.
    for (const auto& [name, bytes] : inputs) {
        // Compares the leading digit as a character: 1 to 3 belong to the check rule, 4 to strip,
        // 5 to 7 to the pairs, 8 to the lists and 9 to the report rule.
        const RuleFolders& folders = name[0] <= '3'   ? check
                                     : name[0] == '4' ? strip
                                     : name[0] <= '7' ? pairs
                                     : name[0] == '8' ? lists
                                                      : report;
        const fs::path where = name[0] == '7' ? folders.in / name : folders.error / name;
        EXPECT_EQ(ReadBytes(where), bytes) << name;
    }
    for (const auto* folders : {&check, &strip, &pairs, &lists}) {
        EXPECT_TRUE(Names(folders->out).empty());
    }
    // The signature itself would have fitted here, but when its report cannot be written the
    // output must not stay either.
    EXPECT_TRUE(Names(deep).empty());
    EXPECT_EQ(Names(pairs.in), std::vector<std::string>{"7-alone.txt.p7d"});
    EXPECT_TRUE(PrivateTemporaryFiles(box).empty());

    const std::string errors = box.ErrorsLog();
    // Codes, rule numbers and steps are fixed, while library messages are matched as any text up
    // to the line end. Each row is searched for on its own, so the order in the log does not
    // matter.
    const std::string rows[] = {
        "QCERT error 0xE070001A - [^\r]+\\. Rule 1\\. Getting signature information of file "
        "\\S+/1-unsigned.p7s \\(size: 17\\)\r\nQCERT stek",
        "QCERT error 0xE070[0-9A-F]{4} - [^\r]+\\. Rule 1\\. Getting signature information of "
        "file \\S+/2-truncated.p7s",
        "QCERT error 0xE1718002 - Bad signature type\\. Rule 1\\. Get signed information of file "
        "\\S+/3-detached.p7s \\(size: \\d+\\)\\. File \\S+/3-detached.p7s \\(size: \\d+\\) "
        "contains detached signature instead of attached\r\n",
        "QCERT error 0xE0700022 - [^\r]+\\. Rule 2\\. \r\nSign №: 1\r\n",
        "QCERT error 0xE0700022 - [^\r]+\\. Rule 3\\. \r\nSign №: 1\r\n",
        "QCERT error 0xE1718002 - Bad signature type\\. Rule 3\\. Get signed information of file "
        "\\S+/6-attached.txt.p7d \\(size: \\d+\\)\\. File \\S+ \\(size: \\d+\\) contains "
        "attached signature instead of detached\r\n",
        "QCERT error 0xE1718001 - Could not find signers in signature from following signers "
        "lists: 'auditors'\\. Rule 4 \\('lists'\\)\\. Check signers of signature\r\n",
        "Error 0xCE - [^\r]+\\. Rule 5\\. (Open|Write into) file \\S+/9-report.p7s.vrf "
        "\\(size: 0\\)\r\n",
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(std::regex_search(errors, std::regex("<time> \\| " + row))) << row << "\n"
                                                                                << errors;
    }
    EXPECT_EQ(box.OperationsLog().find("7-alone"), std::string::npos);
}

// Co-signed twice, each new signature stamped by the time-stamp authority on 127.0.0.1; a
// check that requires every signature to be stamped refuses the first one; a server that is
// down leaves the file in the error folder.
TEST(SignatureEndToEnd, TimeStampsOfCoSignaturesAndTheirChecks) {
    zorp1test::TestTsa tsa;
    std::string downUrl;
    {
        // The server lives only inside this block. Its address is kept after it has closed, which
        // gives a URL where nothing answers.
        zorp1test::HttpTestServer gone;
        downUrl = gone.Url("/tsa");
    }
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    box.AddCsProfile("E2E Down", "rsa-both");
    // Each of these settings has one value per CS profile, in the order the profiles were added:
    // RSA, GOST, Down. The third server is therefore the closed one, and the trailing backslash in
    // the second must not keep the handler from reaching the authority.
    box.SetProfileStrings("AutoUseTSP", {"1", "1", "1"});
    box.SetProfileStrings("ServerTSP", {tsa.Url(), tsa.Url() + "\\", downUrl});
    box.SetProfileStrings("AutoVerifyTSP", {"1", "1", "1"});
    box.SetProfileStrings("NoTSPisError", {"1", "1", "1"});
    box.SetProfileDword("Verify File", 1);
    const fs::path work = box.Root();
    WriteBytes(work / "data", "stamped twice");
    const RuleFolders first = box.AddRule({.operation = "SIGN", .csProfile = "E2E GOST"});
    // openssl makes the first signature without a stamp. The GOST rule adds a second and the RSA
    // rule a third, both stamped, and the strict check then meets all three in one file.
    OpensslSign(work / "data", first.in / "x.txt.p7s", "rsa-sign", false, work);
    const RuleFolders second =
        box.AddRule({.operation = "SIGN", .csProfile = "E2E RSA", .in = first.out});
    const RuleFolders strict =
        box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA", .in = second.out});
    const RuleFolders down = box.AddRule({.operation = "SIGN", .csProfile = "E2E Down"});
    WriteBytes(down.in / "y.txt", "never stamped");
    const RuleFolders fresh = box.AddRule({.operation = "SIGN", .csProfile = "E2E RSA"});
    WriteBytes(fresh.in / "z.txt", "stamped once");
    const RuleFolders check =
        box.AddRule({.operation = "CHCK", .csProfile = "E2E RSA", .in = fresh.out});

    box.Start();
    // One record for each rule: three along the co-signed chain, one for the server that is down,
    // and two for signing and checking z.txt.
    ASSERT_TRUE(box.WaitForRecords(6)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    // The stamps are on the signatures the handler added, not on the one that was there.
    const fs::path cosigned = strict.error / "x.txt.p7s";
    ASSERT_TRUE(fs::exists(cosigned)) << box.OperationsLog() << box.ErrorsLog();
    // openssl's signer, the GOST one and the RSA one.
    EXPECT_EQ(OpensslSignerCount(cosigned, work), 3u);
    // Stamped signatures are still signatures any peer verifies.
    EXPECT_EQ(OpensslVerify(cosigned, work), "stamped twice");
    EXPECT_EQ(OpensslVerify(check.out / "z.txt.p7s", work), "stamped once");
    QCERT_CTX ctx = nullptr;
    // Asks the library directly about each signature, since the handler's check stops at the first
    // one and says nothing about the other two.
    ASSERT_EQ(QCERT_Initialize("E2E RSA", QCERT_INIT_OWN_KEY, &ctx), 0u);
    for (uint32_t index : {0u, 1u, 2u}) {
        TspVerifyRequest request{};
        request.SignatureIndex = index;
        request.Checks = QCERT_TSP_VERIFY_CHECKS;
        TspVerifyResult result{};
        // Index 0 is the signature that openssl made and must be reported as having no stamp.
        // Indexes 1 and 2 are the handler's and must pass.
        EXPECT_EQ(QCERT_TspVerifyPkcs7File(ctx, &request, cosigned.c_str(), &result),
                  index == 0 ? QCERT_E_NO_TIMESTAMP : 0u)
            << index;
        // The result is released after every call, the failing one included, and before the
        // context it was obtained with is closed.
        QCERT_TspFreeVerifyResult(ctx, &result);
    }
    QCERT_Uninitialize(ctx);
    // Two requests for the co-signatures of x.txt and one for z.txt. Checking a stamp sends none,
    // and the file for the closed server never gets here.
    EXPECT_EQ(tsa.Requests(), 3);

    const std::string errors = box.ErrorsLog();
    // After the error of signature 1 no other "Sign" line may follow, so the two stamped
    // signatures must not be reported. Rule 3 is the strict check.
    EXPECT_TRUE(std::regex_search(
        errors, std::regex("\\| QCERT error 0xE0700106 - [^\r]+\\. Rule 3\\. TSP verification of "
                           "signatures in file \\S+/x.txt.p7s \\(size: \\d+\\)\r\n\r\nSign "
                           "№: 1\r\nQCERT error 0xE0700106 - [^\r]+\r\n(?!Sign)")))
        << errors;
    EXPECT_TRUE(Names(down.out).empty());
    // The file comes back as it was put in. A signature that could not be stamped is not
    // delivered, so the output folder is empty.
    EXPECT_EQ(ReadBytes(down.error / "y.txt"), "never stamped");
    // Searched for as plain text, because the URL and the path contain characters that mean
    // something else in a regular expression.
    EXPECT_NE(errors.find(". Rule 4. Setting TSP from server " + downUrl +
                          " to the last signature of file " + (down.in / "y.txt").string()),
              std::string::npos)
        << errors;
    EXPECT_EQ(Names(check.out), (std::vector<std::string>{"z.txt.p7s", "z.txt.p7s.vrf"}));
    const std::string report = ReadBytes(check.out / "z.txt.p7s.vrf");
    // The report on a stamped signature also describes the stamp, with the issuer and serial
    // number of the authority's certificate and the time it gave.
    EXPECT_TRUE(std::regex_search(
        report,
        std::regex("TSP server certificate:\r\nIssuer: " + Who("rsa-ca").subject +
                   "\r\nCertificate serial number: " + tsa.Authority().serial +
                   "\r\nTimestamp time: \\d\\d\\.\\d\\d\\.\\d\\d \\d\\d/\\d\\d/\\d{4}\r\n$")))
        << report;
    EXPECT_TRUE(PrivateTemporaryFiles(box).empty());
}

}  // namespace
}  // namespace daskel::e2e
