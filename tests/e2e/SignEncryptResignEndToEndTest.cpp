// Sign and encrypt, decrypt and verify, and re-sign through the running handler, with the
// openssl command as an independent peer: it opens what SGEN seals, seals what DCCX opens,
// and verifies every signature RESG makes.
#include <gtest/gtest.h>

#include "HandlerSandbox.h"
#include "OpensslPeer.h"
#include "PkiFixture.h"

namespace daskel::e2e {
namespace {

using zorp1test::TestPki;

// Rules name recipients and signers by certificate subject, so the tests read it from the fixture
// and never spell it out.
std::string Subject(const std::string& id) {
    return TestPki::Get().Identity(id).subject;
}

// SGEN for RSA and GOST recipients with every packing, and a DCCX rule reading each SGEN
// rule's output folder: every content comes back under its own name with its report.
TEST(SignEncryptResignEndToEnd, SignAndEncryptThenDecryptAndVerify) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    box.SetProfileDword("Verify x file", 1);
    struct Sealing {
        std::string id;
        int zipFile;
        RuleFolders seal;
        RuleFolders open;
    };
    std::vector<Sealing> rules;
    // Only the first pair is typed, which fixes the element type for the second. Two identities
    // times three packings give six SGEN rules and six DCCX rules.
    for (const auto& [id, cs] : {std::pair{"rsa-both", "E2E RSA"}, {"gost-both", "E2E GOST"}}) {
        for (const int zipFile : {0, 1, 2}) {
            Sealing rule{id, zipFile, {}, {}};
            rule.seal = box.AddRule({.operation = "SGEN",
                                     .csProfile = cs,
                                     .zipFile = zipFile,
                                     .recipients = {Subject(id)}});
            // This rule reads the folder that the SGEN rule writes, so the sealing rule has to be
            // added first. Both get the same packing number.
            rule.open = box.AddRule(
                {.operation = "DCCX", .csProfile = cs, .zipFile = zipFile, .in = rule.seal.out});
            rules.push_back(rule);
        }
    }
    for (const auto& rule : rules) {
        // The packing number also selects the content, so files of different packings can be told
        // apart. The check below must build its Pattern from the same two values.
        WriteBytes(rule.seal.in / "report.txt", Pattern(50000, rule.zipFile));
    }

    box.Start();
    // Each file leaves one record when it is sealed and another when it is opened, so six pairs of
    // rules make 12.
    ASSERT_TRUE(box.WaitForRecords(rules.size() * 2)) << box.OperationsLog() << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    // Indexed by the packing number: 0 packs nothing, 1 adds .zip and 2 adds .gz between the
    // signature and the envelope.
    const std::string suffixes[] = {".p7s.p7e", ".p7s.zip.p7e", ".p7s.gz.p7e"};
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.id + " " + std::to_string(rule.zipFile));
        const std::string content = Pattern(50000, rule.zipFile);
        const std::string sealed = "report.txt" + suffixes[rule.zipFile];
        // The report is named after the sealed file and not after the content, so packing 2 gives
        // report.txt.p7s.gz.p7e.vrf. Comparing the whole list also shows that no intermediate .p7s
        // or archive is left behind.
        EXPECT_EQ(Names(rule.open.out), (std::vector<std::string>{"report.txt", sealed + ".vrf"}))
            << box.ErrorsLog();
        EXPECT_EQ(ReadBytes(rule.open.out / "report.txt"), content);
        EXPECT_TRUE(Names(rule.seal.in).empty());
        EXPECT_TRUE(Names(rule.open.error).empty());
    }
}

// What SGEN writes openssl decrypts, unpacks and verifies; GOST only unpacked, within what
// the gost engine decrypts right.
TEST(SignEncryptResignEndToEnd, SignAndEncryptOpenedByOpenssl) {
    HandlerSandbox peer;
    peer.AddCsProfile("E2E RSA", "rsa-both");
    peer.AddCsProfile("E2E GOST", "gost-both");
    struct Sealing {
        std::string id;
        int zipFile;
        RuleFolders folders;
    };
    std::vector<Sealing> sealed;
    // GOST runs with packing 0 only and, further down, with 600 bytes of content in place of
    // 50000.
    for (const auto& [id, zipFile] :
         {std::pair{"rsa-both", 0}, {"rsa-both", 1}, {"rsa-both", 2}, {"gost-both", 0}}) {
        const RuleFolders folders =
            peer.AddRule({.operation = "SGEN",
                          .csProfile = std::string(id) == "gost-both" ? "E2E GOST" : "E2E RSA",
                          .zipFile = zipFile,
                          .recipients = {Subject(id)}});
        WriteBytes(folders.in / "r.txt",
                   std::string(id) == "gost-both" ? Pattern(600, 4) : Pattern(50000, 4));
        sealed.push_back({id, zipFile, folders});
    }
    peer.Start();
    ASSERT_TRUE(peer.WaitForRecords(sealed.size())) << peer.ErrorsLog();
    ASSERT_EQ(peer.Stop(), 0);
    const std::string suffixes[] = {".p7s.p7e", ".p7s.zip.p7e", ".p7s.gz.p7e"};
    for (const auto& [id, zipFile, folders] : sealed) {
        SCOPED_TRACE(id + " " + std::to_string(zipFile));
        const std::string name = "r.txt" + suffixes[zipFile];
        ASSERT_EQ(Names(folders.out), std::vector<std::string>{name}) << peer.ErrorsLog();
        // The layers come off in the reverse order of the suffixes: first the envelope, then the
        // archive if there is one, then the signature. With packing 0 the decrypted bytes are
        // already the signed file.
        const std::string inner = OpensslDecrypt(folders.out / name, id, peer.Root());
        std::string signedFile = inner;
        if (zipFile == 1) {
            WriteBytes(peer.Root() / "inner.zip", inner);
            const auto [entry, bytes] = OnlyZipEntry(peer.Root() / "inner.zip", peer.Root());
            // The name stored in the archive must be that of the signed file, without the .zip or
            // .gz that the outer name carries.
            EXPECT_EQ(entry, "r.txt.p7s");
            signedFile = bytes;
        } else if (zipFile == 2) {
            WriteBytes(peer.Root() / "inner.gz", inner);
            const auto [entry, bytes] = Gunzipped(peer.Root() / "inner.gz", peer.Root());
            EXPECT_EQ(entry, "r.txt.p7s");
            signedFile = bytes;
        }
        WriteBytes(peer.Root() / "signed.p7s", signedFile);
        // For an attached signature the helper returns the content openssl took out of it, so one
        // comparison covers both the signature and the data. The expression must match the one
        // that wrote the input.
        EXPECT_EQ(OpensslVerify(peer.Root() / "signed.p7s", peer.Root()),
                  id == "gost-both" ? Pattern(600, 4) : Pattern(50000, 4));
    }
}
// What `openssl cms -sign | openssl cms -encrypt` made, RSA and GOST, DCCX opens and verifies.
TEST(SignEncryptResignEndToEnd, DecryptAndVerifyWhatOpensslSignedAndEncrypted) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    const RuleFolders rsa = box.AddRule({.operation = "DCCX", .csProfile = "E2E RSA"});
    const RuleFolders gost = box.AddRule({.operation = "DCCX", .csProfile = "E2E GOST"});
    const fs::path work = box.Root();
    const std::string content = Pattern(1500, 8);
    WriteBytes(work / "data", content);
    // The content is signed first and the signed file is then encrypted, which is the nesting that
    // .p7s.p7e stands for. Every file is in place before the handler starts.
    OpensslSign(work / "data", work / "rsa.p7s", "rsa-sign", false, work);
    OpensslEncrypt(work / "rsa.p7s", rsa.in / "a.txt.p7s.p7e", "rsa-both", false, work);
    // Wraps the same signed file as a.txt and differs only in the flag before the work folder, so
    // both forms must open to the same content.
    OpensslEncrypt(work / "rsa.p7s", rsa.in / "b.txt.p7s.p7e", "rsa-both", true, work);
    OpensslSign(work / "data", work / "gost.p7s", "gost-sign", false, work);
    OpensslEncrypt(work / "gost.p7s", gost.in / "g.txt.p7s.p7e", "gost-both", false, work);

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(3)) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    // This test does not switch on "Verify x file", so the exact lists hold the contents alone,
    // with no .vrf beside them.
    EXPECT_EQ(Names(rsa.out), (std::vector<std::string>{"a.txt", "b.txt"})) << box.ErrorsLog();
    EXPECT_EQ(ReadBytes(rsa.out / "a.txt"), content);
    EXPECT_EQ(ReadBytes(rsa.out / "b.txt"), content);
    EXPECT_EQ(Names(gost.out), std::vector<std::string>{"g.txt"});
    EXPECT_EQ(ReadBytes(gost.out / "g.txt"), content);
    EXPECT_TRUE(Names(rsa.error).empty());
    EXPECT_TRUE(Names(gost.error).empty());
}

// RESG in its four modes, verifying with the RSA CS profile and signing with the GOST one:
// openssl verifies every new signature, and a signer outside the rule's list gets none.
TEST(SignEncryptResignEndToEnd, ResignInFourModesVerifiedByOpenssl) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    box.AddCsProfile("E2E GOST", "gost-both");
    box.SetProfileDword("Verify resign file", 1);
    const fs::path work = box.Root();
    const std::string content = Pattern(30000, 6);
    WriteBytes(work / "data", content);
    struct Mode {
        int in;
        int out;
        RuleFolders folders;
    };
    std::vector<Mode> modes;
    for (const int in : {0, 1}) {
        for (const int out : {0, 1}) {
            // In both numbers 0 means an attached .p7s and 1 a detached .p7d with its data file
            // beside it. The four rules cover every combination.
            Mode mode{in, out, box.AddRule({.operation = "RESG", .csProfile = "E2E RSA"})};
            box.SetRuleString(mode.folders.index, "ResignProfile", "E2E GOST");
            box.SetRuleDword(mode.folders.index, "In format det", in);
            box.SetRuleDword(mode.folders.index, "Out format det", out);
            // The two input forms also have different signers, RSA for the detached one and GOST
            // for the attached one. The report check at the end relies on this to tell which
            // signature was verified.
            if (in != 0) {
                WriteBytes(mode.folders.in / "a.txt", content);
                OpensslSign(work / "data", mode.folders.in / "a.txt.p7d", "rsa-sign", true, work);
            } else {
                OpensslSign(work / "data", mode.folders.in / "a.txt.p7s", "gost-sign", false, work);
            }
            modes.push_back(mode);
        }
    }
    // A signer outside the list: refused before anything is signed.
    const RuleFolders listed = box.AddRule({.operation = "RESG", .csProfile = "E2E RSA"});
    box.SetRuleString(listed.index, "ResignProfile", "E2E GOST");
    // The list "auditors" has one entry, S0, naming rsa-both, while the file below is signed by
    // rsa-sign. The signature comes from another identity than the listed one, so the rule has to
    // refuse it.
    box.SetRuleDword(listed.index, "Signer Num", 1, "auditors");
    box.SetRuleString(listed.index, "S0", Subject("rsa-both"), "auditors");
    OpensslSign(work / "data", listed.in / "x.txt.p7s", "rsa-sign", false, work);

    box.Start();
    // A detached pair counts as one record, so four modes and the refused file make five.
    ASSERT_TRUE(box.WaitForRecords(modes.size() + 1)) << box.ErrorsLog();
    ASSERT_EQ(box.Stop(), 0);

    for (const auto& mode : modes) {
        SCOPED_TRACE(std::to_string(mode.in) + std::to_string(mode.out));
        const auto& out = mode.folders.out;
        EXPECT_TRUE(Names(mode.folders.in).empty());
        if (mode.out != 0) {
            // A detached result is of use only with its data, so a.txt is delivered too. The
            // report is called a.txt.vrf in both output forms, without the signature's extension.
            EXPECT_EQ(Names(out), (std::vector<std::string>{"a.txt", "a.txt.p7d", "a.txt.vrf"}))
                << box.ErrorsLog();
            // A detached signature carries no content, so the delivered data file is passed along
            // for openssl to check it against.
            EXPECT_EQ(OpensslVerify(out / "a.txt.p7d", work, out / "a.txt"), content);
        } else {
            EXPECT_EQ(Names(out), (std::vector<std::string>{"a.txt.p7s", "a.txt.vrf"}))
                << box.ErrorsLog();
            EXPECT_EQ(OpensslVerify(out / "a.txt.p7s", work), content);
        }
        const std::string report = ReadBytes(out / "a.txt.vrf");
        // The report describes the signature that came in and not the new one. For mode 10 it
        // names rsa-sign, although the output is signed with the GOST profile.
        EXPECT_NE(report.find("Subject: " + Subject(mode.in ? "rsa-sign" : "gost-sign")),
                  std::string::npos)
            << report;
    }
    // A refused file produces no output at all and goes to the error folder under its own name.
    EXPECT_TRUE(Names(listed.out).empty());
    EXPECT_EQ(Names(listed.error), std::vector<std::string>{"x.txt.p7s"});
    EXPECT_NE(box.ErrorsLog().find("Could not find signers in signature from following signers "
                                   "lists: 'auditors'"),
              std::string::npos)
        << box.ErrorsLog();
}

}  // namespace
}  // namespace daskel::e2e
