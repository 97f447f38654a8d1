// Trust in a two-level PKI through the running handler: a root it trusts, an issuing CA kept
// in the store or fetched by AIA, people whose certificates name their lists and issuers on a
// server on 127.0.0.1, a time-stamp authority under the issuing CA. The openssl command is the
// other side: it signs as partners do, and checks what the handler writes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "HandlerSandbox.h"
#include "HttpTestServer.h"
#include "TestTsa.h"
#include "TwoLevelPki.h"
#include "zorp1/zorp1.h"

namespace daskel::e2e {
namespace {

using namespace std::chrono_literals;
using zorp1test::TwoLevelPki;

constexpr time_t kDay = 86400;

// The openssl command with the gost engine when the PKI needs it.
std::vector<std::string> Openssl(const TwoLevelPki& pki, std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    if (pki.Gost()) {
        args.insert(args.begin() + 3, {"-engine", "gost"});
    }
    return args;
}

// A signature by a person of the PKI as a partner's openssl makes it (signing time now), with
// `more` arguments (-certfile ...).
void OpensslSigned(const TwoLevelPki& pki, const std::string& id, const fs::path& data,
                   const fs::path& out, bool detached = false,
                   const std::vector<std::string>& more = {}) {
    const zorp1test::PkiIdentity& who = pki.Identity(id);
    std::vector<std::string> args = {"cms",
                                     "-sign",
                                     "-binary",
                                     "-outform",
                                     "DER",
                                     "-in",
                                     data.string(),
                                     "-signer",
                                     who.certificate.string(),
                                     "-inkey",
                                     who.privateKey.string(),
                                     "-out",
                                     out.string()};
    if (!detached) {
        args.push_back("-nodetach");
    }
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_EQ(RunProgram(Openssl(pki, args)), 0) << id;
}

// The root and the issuing CA in one file, for -CAfile (openssl cms has no intermediates of
// its own).
fs::path CaFile(const TwoLevelPki& pki, const fs::path& work) {
    const fs::path file = work / "cas.pem";
    WriteBytes(file, ReadBytes(pki.RootFile()) + ReadBytes(pki.IssuingCaFile()));
    return file;
}

// What `openssl cms -verify` gives of an attached signature, or "<refused>".
std::string OpensslVerified(const TwoLevelPki& pki, const fs::path& signature,
                            const fs::path& work) {
    const fs::path out = work / "verified.out";
    fs::remove(out);
    const int rc = RunProgram(
        Openssl(pki, {"cms", "-verify", "-binary", "-inform", "DER", "-in", signature.string(),
                      "-CAfile", CaFile(pki, work).string(), "-out", out.string()}),
        work / "openssl.txt");
    return rc == 0 ? ReadBytes(out) : "<refused>";
}

// What `openssl cms -decrypt` gives with a person's key, or "<refused>".
std::string OpensslDecrypted(const TwoLevelPki& pki, const std::string& id,
                             const fs::path& encrypted, const fs::path& work) {
    const zorp1test::PkiIdentity& who = pki.Identity(id);
    const fs::path out = work / "decrypted.out";
    fs::remove(out);
    const int rc =
        RunProgram(Openssl(pki, {"cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                 encrypted.string(), "-recip", who.certificate.string(), "-inkey",
                                 who.privateKey.string(), "-out", out.string()}),
                   work / "openssl.txt");
    return rc == 0 ? ReadBytes(out) : "<refused>";
}

// `openssl cms -encrypt` of a file for a person of the PKI.
void OpensslEncrypted(const TwoLevelPki& pki, const std::string& id, const fs::path& plain,
                      const fs::path& encrypted) {
    std::vector<std::string> args = {"cms",
                                     "-encrypt",
                                     "-binary",
                                     "-outform",
                                     "DER",
                                     "-in",
                                     plain.string(),
                                     "-out",
                                     encrypted.string(),
                                     pki.Gost() ? "-kuznyechik-ctr-acpkm" : "-aes256",
                                     pki.Identity(id).certificate.string()};
    ASSERT_EQ(RunProgram(Openssl(pki, args)), 0) << id;
}

// The CS profile over the PKI with `own`'s key, downloading lists once a day.
void AddTrustProfile(HandlerSandbox& box, const TwoLevelPki& pki, const std::string& name,
                     const std::string& own) {
    box.AddCsProfile(pki.Spec(name, own));
}
void DownloadListsDaily(HandlerSandbox& box, size_t csProfiles) {
    box.SetProfileStrings("NotLoadCrl", std::vector<std::string>(csProfiles, "0"));
    box.SetProfileStrings("CrlUpdatePeriod", std::vector<std::string>(csProfiles, "24"));
}

// The revocation lists of a CRL folder, without the points kept beside them.
std::vector<std::string> Lists(const fs::path& folder) {
    std::vector<std::string> lists;
    for (auto& name : Names(folder)) {
        if (fs::path(name).extension() != ".point") {
            lists.push_back(name);
        }
    }
    return lists;
}

bool Has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// A CS profile whose transfers may take an hour: a stop that did not end a transfer would
// leave the handler running past any wait for its end.
void AddPatientProfile(HandlerSandbox& box, const TwoLevelPki& pki, const std::string& name,
                       const std::string& own) {
    zorp1test::ProfileSpec spec = pki.Spec(name, own);
    spec.networkTimeout = 3600;
    box.AddCsProfile(spec);
}

// Starts the handler and stops it half a second into the first request that `asked` counts:
// the handler must end at once (recorded as stop_ms).
void StopWhileAsked(HandlerSandbox& box, const std::function<int()>& asked) {
    box.Start();
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (asked() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(asked(), 0) << box.OperationsLog() << box.HandlerStderr();
    std::this_thread::sleep_for(500ms);  // well inside the transfer
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(box.Stop(), 0) << box.HandlerStderr();
    const auto took = std::chrono::steady_clock::now() - stopAt;
    ::testing::Test::RecordProperty(
        "stop_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

class TrustEndToEnd : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Keys, TrustEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gost" : "rsa"; });

// A partner's signatures are judged at first sight, with the lists fetched from their chains'
// distribution points once for all files: a signer long expired whose signing time claims
// otherwise, a revoked signer, a signer under a revoked CA. Verifying, extracting, re-signing,
// co-signing, detached checks, decrypting with verification and signer lists refuse alike, and
// nothing of the partner is copied to the store.
TEST_P(TrustEndToEnd, PartnersSignaturesAreJudgedAtFirstSight) {
    TwoLevelPki pki(GetParam());
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Trust", "operator");
    DownloadListsDaily(box, 1);
    box.SetProfileStrings("NotCopyToLocal", {"1"});
    const fs::path work = box.Root();
    const fs::path data = work / "data.txt";
    WriteBytes(data, "partner's data");
    const time_t then = std::time(nullptr) - 150 * kDay;

    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "Trust"});
    OpensslSigned(pki, "partner", data, check.in / "partner.p7s");
    pki.SignAt(data, check.in / "expired.p7s", "expired", then);
    OpensslSigned(pki, "revoked", data, check.in / "revoked.p7s");
    OpensslSigned(pki, "orphan", data, check.in / "orphan.p7s");
    const RuleFolders resign = box.AddRule({.operation = "RESG", .csProfile = "Trust"});
    box.SetRuleString(resign.index, "ResignProfile", "Trust");
    pki.SignAt(data, resign.in / "expired.p7s", "expired", then);
    const RuleFolders cosign = box.AddRule({.operation = "SIGN", .csProfile = "Trust"});
    pki.SignAt(data, cosign.in / "expired.txt.p7s", "expired", then);
    const RuleFolders detached =
        box.AddRule({.operation = "DCHK", .csProfile = "Trust", .mask = "*.p7d"});
    WriteBytes(detached.in / "data.txt", "partner's data");
    pki.SignAt(data, detached.in / "data.txt.p7d", "expired", then, true);
    const RuleFolders dccx = box.AddRule({.operation = "DCCX", .csProfile = "Trust"});
    pki.SignAt(data, work / "expired.p7s", "expired", then);
    OpensslEncrypted(pki, "operator", work / "expired.p7s", dccx.in / "expired.p7s.p7e");
    const RuleFolders strip = box.AddRule({.operation = "CHKX", .csProfile = "Trust"});
    pki.SignAt(data, strip.in / "expired.p7s", "expired", then);
    // A signer list that names the expired signer passes nothing the chain refuses.
    const RuleFolders listed = box.AddRule({.operation = "CHCK", .csProfile = "Trust"});
    box.SetRuleDword(listed.index, "Signer Num", 1, "partners");
    box.SetRuleString(listed.index, "S0", pki.Identity("expired").subject, "partners");
    pki.SignAt(data, listed.in / "expired.p7s", "expired", then);

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(10)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_EQ(Names(check.out), std::vector<std::string>{"partner.p7s"}) << box.OperationsLog();
    EXPECT_EQ(OpensslVerified(pki, check.out / "partner.p7s", work), "partner's data");
    EXPECT_EQ(Names(check.error),
              (std::vector<std::string>{"expired.p7s", "orphan.p7s", "revoked.p7s"}));
    // openssl refuses the expired signer too.
    EXPECT_EQ(OpensslVerified(pki, check.error / "expired.p7s", work), "<refused>");
    EXPECT_NE(ReadBytes(work / "openssl.txt").find("certificate has expired"), std::string::npos);
    EXPECT_TRUE(Names(resign.out).empty());
    EXPECT_EQ(Names(resign.error), std::vector<std::string>{"expired.p7s"});
    EXPECT_TRUE(Names(cosign.out).empty());
    EXPECT_EQ(Names(cosign.error), std::vector<std::string>{"expired.txt.p7s"});
    EXPECT_TRUE(Names(detached.out).empty());
    EXPECT_EQ(Names(detached.error), (std::vector<std::string>{"data.txt", "data.txt.p7d"}));
    EXPECT_TRUE(Names(dccx.out).empty());
    EXPECT_EQ(Names(dccx.error), std::vector<std::string>{"expired.p7s.p7e"});
    for (const RuleFolders* rule : {&strip, &listed}) {
        EXPECT_TRUE(Names(rule->out).empty()) << rule->index;
        EXPECT_EQ(Names(rule->error), std::vector<std::string>{"expired.p7s"}) << rule->index;
    }

    // Each record names the signer and why; the re-signing and co-signing rules refuse
    // before they sign.
    const std::string errors = box.ErrorsLog();
    auto refused = [&](const char* code, int rule, const std::string& who, const std::string& why) {
        return Has(errors, std::string(R"(\| QCERT error )") + code + R"( - [^\n]+\. Rule )" +
                               std::to_string(rule) + R"(\. [^<]*Data: signature 1 of 1, )" +
                               pki.Identity(who).subject + R"( \(serial [0-9A-F]+\): )" + why);
    };
    EXPECT_TRUE(refused("0xE0700024", 1, "expired", "certificate has expired")) << errors;
    EXPECT_TRUE(refused("0xE0700025", 1, "revoked", "certificate revoked")) << errors;
    EXPECT_TRUE(refused("0xE0700025", 1, "orphan",
                        "certificate revoked: " + pki.Identity("revoked-ca").subject))
        << errors;
    for (int rule : {2, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(refused("0xE0700024", rule, "expired", "certificate has expired"))
            << rule << errors;
    }
    // One download per list for the whole run, however many files needed it; the revoked
    // CA's own list is not needed, the root's tells enough.
    EXPECT_EQ(pki.ListRequests("issuing-ca"), 1);
    EXPECT_EQ(pki.ListRequests("root"), 1);
    EXPECT_EQ(pki.ListRequests("revoked-ca"), 0);
    EXPECT_EQ(Names(pki.StoreFolder()),
              (std::vector<std::string>{"issuing-ca.pem", "revoked-ca.pem"}));
}

// A CS profile whose own certificate is expired or revoked signs nothing, in any operation
// that signs, and every record says why.
TEST_P(TrustEndToEnd, OwnExpiredOrRevokedCertificateSignsNothing) {
    TwoLevelPki pki(GetParam());
    fs::copy_file(pki.Identity("partner").certificate, pki.StoreFolder() / "partner.pem");
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Expired", "expired");
    AddTrustProfile(box, pki, "Revoked", "revoked");
    AddTrustProfile(box, pki, "Own", "operator");
    DownloadListsDaily(box, 3);
    const fs::path work = box.Root();
    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "Expired"});
    WriteBytes(sign.in / "a.txt", "a");
    const RuleFolders cdsg = box.AddRule({.operation = "CDSG", .csProfile = "Expired"});
    WriteBytes(cdsg.in / "b.txt", "b");
    const RuleFolders dsig =
        box.AddRule({.operation = "DSIG", .csProfile = "Expired", .mask = "*.p7d"});
    WriteBytes(dsig.in / "c.txt", "c");
    OpensslSigned(pki, "partner", dsig.in / "c.txt", dsig.in / "c.txt.p7d", true);
    const RuleFolders sgen = box.AddRule({.operation = "SGEN",
                                          .csProfile = "Expired",
                                          .recipients = {pki.Identity("partner").subject}});
    WriteBytes(sgen.in / "d.txt", "d");
    const RuleFolders resg = box.AddRule({.operation = "RESG", .csProfile = "Own"});
    box.SetRuleString(resg.index, "ResignProfile", "Expired");
    WriteBytes(work / "e", "e");
    OpensslSigned(pki, "partner", work / "e", resg.in / "e.p7s");
    const RuleFolders revoked = box.AddRule({.operation = "SIGN", .csProfile = "Revoked"});
    WriteBytes(revoked.in / "f.txt", "f");

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(6)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    for (const RuleFolders* rule : {&sign, &cdsg, &dsig, &sgen, &resg, &revoked}) {
        SCOPED_TRACE(rule->index);
        EXPECT_TRUE(Names(rule->out).empty()) << box.OperationsLog();
        EXPECT_FALSE(Names(rule->error).empty());
        EXPECT_TRUE(Names(rule->in).empty());
    }
    const std::vector<std::string> failures = box.FailureRecords();
    ASSERT_EQ(failures.size(), 6u) << box.ErrorsLog();
    const std::string expiredOwn = "own certificate " + pki.Identity("expired").subject +
                                   " \\(serial [0-9A-F]+\\) of CS "
                                   "profile 'Expired': expired on ";
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(Has(failures[i], "^<time> \\| QCERT error 0xE0700024 - ")) << failures[i];
        EXPECT_TRUE(Has(failures[i], expiredOwn)) << failures[i];
    }
    EXPECT_TRUE(Has(failures[5], "^<time> \\| QCERT error 0xE0700025 - ")) << failures[5];
    EXPECT_TRUE(Has(failures[5], "own certificate " + pki.Identity("revoked").subject +
                                     " \\(serial [0-9A-F]+\\) of CS profile 'Revoked': "
                                     "certificate revoked"))
        << failures[5];
}

// Recipients under a partner's issuing CA are found through the store, without AIA: ENCR
// and SGEN write what the partner's openssl decrypts.
TEST_P(TrustEndToEnd, RecipientsUnderAPartnersIssuingCaComeThroughTheStore) {
    TwoLevelPki pki(GetParam());
    fs::copy_file(pki.Identity("partner").certificate, pki.StoreFolder() / "partner.pem");
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Own", "operator");
    DownloadListsDaily(box, 1);
    const std::string partner = pki.Identity("partner").subject;
    const RuleFolders encr =
        box.AddRule({.operation = "ENCR", .csProfile = "Own", .recipients = {partner}});
    WriteBytes(encr.in / "plain.txt", "for the partner");
    const RuleFolders sgen =
        box.AddRule({.operation = "SGEN", .csProfile = "Own", .recipients = {partner}});
    WriteBytes(sgen.in / "signed.txt", "signed for the partner");

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_EQ(box.FailureRecords(), std::vector<std::string>{}) << box.ErrorsLog();
    const fs::path work = box.Root();
    EXPECT_EQ(OpensslDecrypted(pki, "partner", encr.out / "plain.txt.p7e", work),
              "for the partner");
    const std::string signedFile =
        OpensslDecrypted(pki, "partner", sgen.out / "signed.txt.p7s.p7e", work);
    WriteBytes(work / "inner.p7s", signedFile);
    EXPECT_EQ(OpensslVerified(pki, work / "inner.p7s", work), "signed for the partner");
}

// The organisation's issuing CA is known only by AIA: the first refresh takes its list, and
// the first stamp of an authority under it is taken.
TEST(TrustEndToEndRsa, IssuingCaByAiaServesTheFirstRefreshAndTheFirstStamp) {
    TwoLevelPki pki(false);
    fs::remove(pki.StoreFolder() / "issuing-ca.pem");
    fs::remove(pki.StoreFolder() / "revoked-ca.pem");
    zorp1test::TestTsa tsa;
    tsa.SetAuthority(&pki.Identity("tsa"));
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Own", "operator");
    DownloadListsDaily(box, 1);
    box.SetProfileStrings("UseAIA", {"1"});
    box.SetProfileStrings("NotCopyToLocal", {"1"});
    box.SetProfileStrings("AutoUseTSP", {"1"});
    box.SetProfileStrings("ServerTSP", {tsa.Url()});
    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "Own"});
    WriteBytes(sign.in / "a.txt", "stamped");
    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "Own"});
    const fs::path work = box.Root();
    WriteBytes(work / "data", "revoked's");
    OpensslSigned(pki, "revoked", work / "data", check.in / "revoked.p7s");

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    const std::string operations = box.OperationsLog();
    EXPECT_TRUE(Has(operations,
                    "Success \\| CS profile : 'Own' \\| Update CRL's from CRL "
                    "distribution point"))
        << operations;
    // The refresh's list of the issuing CA, and the root's, fetched by the first chain.
    EXPECT_EQ(Lists(pki.CrlFolder()).size(), 2u);
    EXPECT_EQ(Names(sign.out), std::vector<std::string>{"a.txt.p7s"}) << box.ErrorsLog();
    EXPECT_EQ(OpensslVerified(pki, sign.out / "a.txt.p7s", work), "stamped");
    EXPECT_EQ(tsa.Requests(), 1);
    EXPECT_EQ(Names(check.error), std::vector<std::string>{"revoked.p7s"});
    EXPECT_TRUE(Has(box.ErrorsLog(), "QCERT error 0xE0700025")) << box.ErrorsLog();
    EXPECT_EQ(pki.ListRequests("issuing-ca"), 1);
}

// A stop while a distribution point that never answers is being asked ends the handler at
// once, where each such point used to hold it for a minute.
TEST(TrustEndToEndRsa, StopEndsARefreshOfPointsThatNeverAnswer) {
    TwoLevelPki pki(false);
    zorp1test::HttpTestServer dead;
    for (int i = 1; i <= 4; ++i) {
        const std::string path = "/p" + std::to_string(i) + ".crl";
        dead.SetFault(path, zorp1test::HttpTestServer::Fault::Hang);
        const zorp1test::PkiIdentity holder =
            pki.IssuePerson("holder-" + std::to_string(i), "issuing-ca", -3600, 365 * kDay,
                            "URI:" + dead.Url(path));
        fs::copy_file(holder.certificate, pki.StoreFolder() / (holder.id + ".pem"));
    }
    fs::remove(pki.StoreFolder() / "issuing-ca.pem");  // only the dead points are asked
    fs::remove(pki.StoreFolder() / "revoked-ca.pem");
    HandlerSandbox box;
    AddPatientProfile(box, pki, "Own", "operator");
    DownloadListsDaily(box, 1);
    box.AddRule({.operation = "CHCK", .csProfile = "Own"});
    auto asked = [&dead] {
        int n = 0;
        for (int i = 1; i <= 4; ++i) {
            n += dead.Requests("/p" + std::to_string(i) + ".crl");
        }
        return n;
    };

    StopWhileAsked(box, asked);
    EXPECT_EQ(asked(), 1);
    const std::string operations = box.OperationsLog();
    EXPECT_EQ(operations.find("Update CRL's"), std::string::npos) << operations;
    EXPECT_NE(operations.find("Uninitialization"), std::string::npos) << operations;
}

// A partner organisation whose issuing CA only its signatures carry: the refresh of the next
// start renews the list its first signatures fetched, with the CA kept in the store, and
// writes no error record; the revoked signer stays refused.
TEST(TrustEndToEndRsa, PartnerCaKnownOnlyFromSignaturesRefreshesWithoutErrors) {
    TwoLevelPki pki(false);
    pki.IssueCa("partner-ca");
    pki.IssuePerson("partner-person", "partner-ca");
    pki.IssuePerson("partner-revoked", "partner-ca");
    pki.Revoke("partner-ca", "partner-revoked");
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Trust", "operator");
    DownloadListsDaily(box, 1);
    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "Trust"});
    const fs::path work = box.Root();
    WriteBytes(work / "data", "partner's");
    const std::vector<std::string> carried = {"-certfile",
                                              pki.Identity("partner-ca").certificate.string()};

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::string n = std::to_string(run);
        OpensslSigned(pki, "partner-person", work / "data", check.in / ("good-" + n + ".p7s"),
                      false, carried);
        OpensslSigned(pki, "partner-revoked", work / "data", check.in / ("revoked-" + n + ".p7s"),
                      false, carried);
        box.SetRootStrings("LastCrlUpdate", {});  // each start refreshes
        box.Start();
        ASSERT_TRUE(box.WaitForRecords(2 * run)) << box.OperationsLog() << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_EQ(pki.ListRequests("partner-ca"), run);  // the first chain's, then the refresh's
    }
    const std::string operations = box.OperationsLog();
    EXPECT_TRUE(Has(operations,
                    "Success \\| CS profile : 'Trust' \\| Update CRL's from CRL "
                    "distribution point"))
        << operations;
    EXPECT_FALSE(Has(operations, "Error \\| CS profile : 'Trust' \\| Update CRL's")) << operations;
    const std::string errors = box.ErrorsLog();
    EXPECT_FALSE(Has(errors, "CRL distribution point")) << errors;
    EXPECT_EQ(Names(check.out), (std::vector<std::string>{"good-1.p7s", "good-2.p7s"})) << errors;
    EXPECT_EQ(Names(check.error), (std::vector<std::string>{"revoked-1.p7s", "revoked-2.p7s"}));
    EXPECT_TRUE(Has(errors, "QCERT error 0xE0700025")) << errors;
}

// A stop while a chain check waits for a distribution point that never answers ends the
// handler at once, where the point used to hold it for a minute; the file is not lost, and
// the check the stop cut says nothing: no record, no alert.
TEST(TrustEndToEndRsa, StopEndsAChainCheckWaitingForAPointThatNeverAnswers) {
    TwoLevelPki pki(false);
    zorp1test::HttpTestServer dead;
    dead.SetFault("/p.crl", zorp1test::HttpTestServer::Fault::Hang);
    // Under a CA of its own, whose list only that point serves: the refresh has none of it.
    pki.IssueCa("far-ca");
    pki.IssuePerson("dead-point", "far-ca", -3600, 365 * kDay, "URI:" + dead.Url("/p.crl"));
    HandlerSandbox box;
    AddPatientProfile(box, pki, "Own", "operator");
    DownloadListsDaily(box, 1);
    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "Own"});
    const fs::path work = box.Root();
    WriteBytes(work / "data", "held");
    OpensslSigned(pki, "dead-point", work / "data", check.in / "held.p7s", false,
                  {"-certfile", pki.Identity("far-ca").certificate.string()});

    StopWhileAsked(box, [&dead] { return dead.Requests("/p.crl"); });
    EXPECT_EQ(dead.Requests("/p.crl"), 1);
    EXPECT_NE(box.OperationsLog().find("Uninitialization"), std::string::npos)
        << box.OperationsLog();
    EXPECT_TRUE(Names(check.out).empty());
    // The check said nothing of the file: it waits under its own name for the next run.
    EXPECT_EQ(Names(check.in), std::vector<std::string>{"held.p7s"}) << box.ErrorsLog();
    EXPECT_TRUE(Names(check.error).empty());
    EXPECT_EQ(box.FailureRecords(), std::vector<std::string>{}) << box.ErrorsLog();
    EXPECT_FALSE(Has(box.OperationsLog(), "\\| Error \\|")) << box.OperationsLog();
}

// How often `text` holds `part`.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A list past its nextUpdate whose point is gone says nothing about now. A CS profile that
// downloads lists refuses what needs it: the check, the recipient and its own signature fail
// with "Revocation status of a certificate cannot be checked", naming the list and the day it
// ran out. One that keeps to its folder takes it for a missing list, tells once a period that
// it has run out, and a serial it lists stays revoked.
TEST_P(TrustEndToEnd, StaleListWithADeadPointRefusesOrTellsItHasRunOut) {
    TwoLevelPki pki(GetParam());
    zorp1test::CrlSpec stale;
    stale.revoked = {&pki.Identity("revoked")};
    stale.lastUpdate = -207 * kDay;
    stale.nextUpdate = -200 * kDay;
    zorp1test::TestPki::Get().WriteCrl(pki.CrlFolder() / "issuing.crl", pki.Identity("issuing-ca"),
                                       stale);
    pki.Server().SetFault("/issuing.crl", zorp1test::HttpTestServer::Fault::Missing);
    fs::copy_file(pki.Identity("partner").certificate, pki.StoreFolder() / "partner.pem");
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Fetching", "operator");
    AddTrustProfile(box, pki, "Folder", "operator");
    box.SetProfileStrings("NotLoadCrl", {"0", "1"});
    box.SetProfileStrings("CrlUpdatePeriod", {"24", "24"});
    const fs::path work = box.Root();
    WriteBytes(work / "data", "partner's data");
    const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "Fetching"});
    OpensslSigned(pki, "partner", work / "data", check.in / "partner.p7s");
    const RuleFolders encr = box.AddRule({.operation = "ENCR",
                                          .csProfile = "Fetching",
                                          .recipients = {pki.Identity("partner").subject}});
    WriteBytes(encr.in / "plain.txt", "for the partner");
    const RuleFolders sign = box.AddRule({.operation = "SIGN", .csProfile = "Fetching"});
    WriteBytes(sign.in / "own.txt", "ours");
    const RuleFolders folder = box.AddRule({.operation = "CHCK", .csProfile = "Folder"});
    OpensslSigned(pki, "partner", work / "data", folder.in / "partner.p7s");
    OpensslSigned(pki, "revoked", work / "data", folder.in / "revoked.p7s");

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(5)) << box.OperationsLog() << box.HandlerStderr();
    // A later cycle says nothing more of the run-out list.
    OpensslSigned(pki, "partner", work / "data", folder.in / "later.p7s");
    ASSERT_TRUE(box.WaitForRecords(6)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_EQ(Names(check.error), std::vector<std::string>{"partner.p7s"}) << box.ErrorsLog();
    EXPECT_EQ(Names(encr.error), std::vector<std::string>{"plain.txt"});
    EXPECT_EQ(Names(sign.error), std::vector<std::string>{"own.txt"});
    EXPECT_TRUE(Names(check.out).empty() && Names(encr.out).empty() && Names(sign.out).empty());
    EXPECT_EQ(Names(folder.out), (std::vector<std::string>{"later.p7s", "partner.p7s"}));
    EXPECT_EQ(Names(folder.error), std::vector<std::string>{"revoked.p7s"});

    const std::string errors = box.ErrorsLog();
    const std::string unknown =
        "QCERT error 0xE0700028 - Revocation status of a certificate cannot be checked";
    const std::string runOut =
        "the list of " + pki.Identity("issuing-ca").subject + " \\(issuing.crl\\) expired on ";
    EXPECT_TRUE(Has(errors, unknown + "[^\n]+Rule 1\\.[^<]*" + runOut)) << errors;
    EXPECT_TRUE(Has(errors, unknown + "\\. [^\n]*Searching for certificate '" +
                                pki.Identity("partner").subject))
        << errors;
    EXPECT_TRUE(Has(errors, unknown + "[^\n]+Rule 3\\.[^<]*own certificate")) << errors;
    EXPECT_TRUE(Has(errors, "QCERT error 0xE0700025")) << errors;
    const std::string told = "CS profile : 'Folder' | CRL's of the CRL folder have expired";
    EXPECT_EQ(Count(box.OperationsLog(), told), 1u) << box.OperationsLog();
    EXPECT_TRUE(Has(errors, "QCERT error 0xE0700055 - Revocation list has expired\\. the list of " +
                                pki.Identity("issuing-ca").subject +
                                " in [^\n]*issuing.crl expired on "))
        << errors;
}

// A partner revokes a signer after its list was first fetched; the handler starts again an
// hour later, in a new period: its refresh renews the partner's list, whatever NotCopyToLocal
// says, and the revoked signer is refused.
TEST(TrustEndToEndRsa, PartnersListIsRenewedAfterARestartInANewPeriod) {
    for (const char* copy : {"0", "1"}) {
        SCOPED_TRACE(std::string("NotCopyToLocal ") + copy);
        TwoLevelPki pki(false);
        pki.IssueCa("partner-ca");
        pki.IssuePerson("partner-signer", "partner-ca");
        HandlerSandbox box;
        AddTrustProfile(box, pki, "Trust", "operator");
        box.SetProfileStrings("NotLoadCrl", {"0"});
        box.SetProfileStrings("CrlUpdatePeriod", {"1"});
        box.SetProfileStrings("NotCopyToLocal", {copy});
        const RuleFolders check = box.AddRule({.operation = "CHCK", .csProfile = "Trust"});
        const fs::path work = box.Root();
        WriteBytes(work / "data", "partner's");
        const std::vector<std::string> carried = {"-certfile",
                                                  pki.Identity("partner-ca").certificate.string()};
        OpensslSigned(pki, "partner-signer", work / "data", check.in / "before.p7s", false,
                      carried);
        box.Start();
        ASSERT_TRUE(box.WaitForRecords(1)) << box.OperationsLog() << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_EQ(Names(check.out), std::vector<std::string>{"before.p7s"}) << box.ErrorsLog();
        EXPECT_EQ(pki.ListRequests("partner-ca"), 1);

        pki.Revoke("partner-ca", "partner-signer");
        OpensslSigned(pki, "partner-signer", work / "data", check.in / "after.p7s", false, carried);
        // The last refresh 65 minutes ago: the start is in a new period.
        box.SetRootStrings("LastCrlUpdate",
                           {"Trust;;" + std::to_string(std::time(nullptr) - 65 * 60)});
        box.Start();
        ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
        ASSERT_EQ(box.Stop(), 0);
        EXPECT_EQ(Names(check.error), std::vector<std::string>{"after.p7s"}) << box.ErrorsLog();
        EXPECT_TRUE(Has(box.ErrorsLog(), "QCERT error 0xE0700025")) << box.ErrorsLog();
        EXPECT_EQ(pki.ListRequests("partner-ca"), 2);
        EXPECT_FALSE(Has(box.OperationsLog(), "Error \\| CS profile : 'Trust' \\| Update CRL's"))
            << box.OperationsLog();
    }
}

// One kind of revocation list in a CS profile's folder, for the table below.
struct ListKind {
    const char* name;
    // Writes the kind's lists into the folder; `revoked` are the signers it should revoke.
    std::function<void(const TwoLevelPki&, const fs::path&,
                       const std::vector<const zorp1test::PkiIdentity*>&)>
        write;
    // What the record of a list that cannot be used says, or nothing for a usable kind.
    const char* unusable;
    bool deltas = false;  // openssl is asked with -extended_crl -use_deltas
};

// The current list of the issuing CA, revoking `revoked`, changed as `change` says, written
// to `file`.
void WriteIssuingList(const TwoLevelPki& pki, const fs::path& file,
                      const std::vector<const zorp1test::PkiIdentity*>& revoked,
                      const std::function<void(zorp1test::CrlSpec&)>& change = {}) {
    zorp1test::CrlSpec spec;
    spec.revoked = revoked;
    if (change) {
        change(spec);
    }
    zorp1test::TestPki::Get().WriteCrl(file, pki.Identity("issuing-ca"), spec);
}

std::vector<ListKind> ListKinds() {
    using Revoked = std::vector<const zorp1test::PkiIdentity*>;
    auto changed = [](std::function<void(zorp1test::CrlSpec&)> change) {
        return [change](const TwoLevelPki& pki, const fs::path& folder, const Revoked& revoked) {
            WriteIssuingList(pki, folder / "issuing.crl", revoked, change);
        };
    };
    auto damaged = [](std::function<void(std::string&)> damage) {
        return [damage](const TwoLevelPki& pki, const fs::path& folder, const Revoked& revoked) {
            WriteIssuingList(pki, folder / "issuing.crl", revoked);
            std::string bytes = ReadBytes(folder / "issuing.crl");
            damage(bytes);
            WriteBytes(folder / "issuing.crl", bytes);
        };
    };
    return {
        {"cut short", damaged([](std::string& b) { b.resize(b.size() * 2 / 3); }),
         "cannot be used: no revocation list"},
        {"one bit changed", damaged([](std::string& b) { b[b.size() - 9] ^= 0x10; }),
         "cannot be used: its signature \\(key [0-9A-F]+\\) does not verify with the key of "
         "its issuer"},
        {"another key",
         [](const TwoLevelPki& pki, const fs::path& folder, const Revoked&) {
             WriteIssuingList(pki, folder / "issuing.crl", {}, [&pki](zorp1test::CrlSpec& s) {
                 s.signer = &pki.Identity("revoked-ca");
             });
         },
         "cannot be used: its signature \\(key [0-9A-F]+\\) does not verify with the key of "
         "its issuer"},
        {"algorithm fields differ",
         changed([](zorp1test::CrlSpec& s) { s.otherOuterAlgorithm = true; }),
         "cannot be used: its signature algorithm fields differ"},
        {"serial not minimal", changed([](zorp1test::CrlSpec& s) { s.paddedSerial = true; }),
         "cannot be used: entry 1 has a serial number that is not minimally encoded"},
        {"some reasons", changed([](zorp1test::CrlSpec& s) { s.someReasons = true; }),
         "cannot be used: it covers some revocation reasons only"},
        {"indirect", changed([](zorp1test::CrlSpec& s) { s.indirect = true; }),
         "cannot be used: it is an indirect list"},
        {"dated ahead", changed([](zorp1test::CrlSpec& s) {
             s.revoked = {};
             s.lastUpdate = 2 * kDay;
             s.nextUpdate = 9 * kDay;
         }),
         "cannot be used: its thisUpdate [^\\n]+ lies [0-9]+ minutes ahead of the local clock"},
        {"BER", changed([](zorp1test::CrlSpec& s) { s.ber = true; }), nullptr},
        {"delta over its base",
         [](const TwoLevelPki& pki, const fs::path& folder, const Revoked& revoked) {
             WriteIssuingList(pki, folder / "issuing.crl", {}, [](zorp1test::CrlSpec& s) {
                 s.number = 5;
                 s.lastUpdate = -2 * kDay;
                 s.freshestUri = "http://127.0.0.1:9/delta.crl";
             });
             WriteIssuingList(pki, folder / "issuing-delta.crl", revoked,
                              [](zorp1test::CrlSpec& s) {
                                  s.number = 6;
                                  s.deltaOf = 5;
                              });
         },
         nullptr, true},
        {"partition of another point", changed([](zorp1test::CrlSpec& s) {
             s.revoked = {};
             s.scopeUri = "http://127.0.0.1:9/other-part.crl";
         }),
         nullptr},
    };
}

// Every kind of list a CS profile's folder may hold, with lists fetched (NotLoadCrl 0) or not
// (1), checked by CHCK for signers with and without a distribution point, revoked or not:
// each decision is openssl's (`verify -crl_check_all` with the lists the folder holds after
// the run), or stricter where a list there cannot be used: the status of what it could speak
// of is unknown even where openssl finds another list to use. Never does a revoked signer
// pass. The errors log names each list that cannot be used and why, at the start, once in the
// run, and again at the next start.
TEST(TrustEndToEndRsa, EveryKindOfListDecidesAsOpensslOrStricter) {
    TwoLevelPki pki(false);
    pki.IssuePerson("revoked-nodp", "issuing-ca", -3600, 365 * kDay, TwoLevelPki::kNoPoint);
    pki.IssuePerson("good-nodp", "issuing-ca", -3600, 365 * kDay, TwoLevelPki::kNoPoint);
    pki.Revoke("issuing-ca", "revoked-nodp");
    const std::vector<const zorp1test::PkiIdentity*> revoked = {&pki.Identity("revoked"),
                                                                &pki.Identity("revoked-nodp")};
    const std::vector<ListKind> kinds = ListKinds();
    const std::vector<std::string> signers = {"revoked", "revoked-nodp", "partner", "good-nodp"};

    HandlerSandbox box;
    const fs::path work = box.Root();
    WriteBytes(work / "data", "signed data");
    std::vector<std::string> notLoadCrl;
    struct Case {
        const ListKind* kind;
        bool fetches;
        std::string csProfile;
        fs::path crls;
        RuleFolders rule;
    };
    std::vector<Case> cases;
    for (const ListKind& kind : kinds) {
        for (const bool fetches : {true, false}) {
            Case c{&kind, fetches, "P" + std::to_string(cases.size()), {}, {}};
            zorp1test::ProfileSpec spec = pki.Spec(c.csProfile, "operator");
            c.crls = work / ("crl-" + c.csProfile);
            spec.crlFolder = c.crls;
            fs::create_directories(c.crls);
            zorp1test::CrlSpec root;
            root.revoked = {&pki.Identity("revoked-ca")};
            zorp1test::TestPki::Get().WriteCrl(c.crls / "root.crl", pki.Identity("root"), root);
            kind.write(pki, c.crls, revoked);
            box.AddCsProfile(spec);
            notLoadCrl.push_back(fetches ? "0" : "1");
            c.rule = box.AddRule({.operation = "CHCK", .csProfile = c.csProfile});
            for (const auto& who : signers) {
                OpensslSigned(pki, who, work / "data", c.rule.in / (who + ".p7s"));
            }
            cases.push_back(std::move(c));
        }
    }
    box.SetProfileStrings("NotLoadCrl", notLoadCrl);
    box.SetProfileStrings("CrlUpdatePeriod", std::vector<std::string>(cases.size(), "24"));

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(cases.size() * signers.size()))
        << box.OperationsLog() << box.HandlerStderr();
    ASSERT_TRUE(box.WaitForCycles(2));  // a later cycle tells nothing again
    ASSERT_EQ(box.Stop(), 0);

    const std::string errors = box.ErrorsLog();
    const std::string operations = box.OperationsLog();
    int stricter = 0;
    for (const Case& c : cases) {
        const std::string where =
            std::string(c.kind->name) + ", NotLoadCrl " + (c.fetches ? "0" : "1");
        SCOPED_TRACE(where);
        std::vector<std::string> lists;
        for (const auto& name : Lists(c.crls)) {
            lists.push_back((c.crls / name).string());
        }
        for (const auto& who : signers) {
            SCOPED_TRACE(who);
            const bool refused = fs::exists(c.rule.error / (who + ".p7s"));
            ASSERT_NE(refused, fs::exists(c.rule.out / (who + ".p7s"))) << errors;
            std::vector<std::string> args = {"verify", "-crl_check_all"};
            if (c.kind->deltas) {
                args.insert(args.end(), {"-extended_crl", "-use_deltas"});
            }
            args.insert(args.end(), {"-CAfile", pki.RootFile().string(), "-untrusted",
                                     pki.IssuingCaFile().string()});
            for (const auto& list : lists) {
                args.insert(args.end(), {"-CRLfile", list});
            }
            args.push_back(pki.Identity(who).certificate.string());
            const bool opensslRefuses = RunProgram(Openssl(pki, args), work / "openssl.txt") != 0;
            if (who.rfind("revoked", 0) == 0) {
                EXPECT_TRUE(refused) << "a revoked signer passed\n" << errors;
            }
            if (refused == opensslRefuses) {
                continue;
            }
            // Only where a list cannot be used may the handler refuse what openssl accepts.
            EXPECT_TRUE(refused && c.kind->unusable != nullptr)
                << "the handler " << (refused ? "refused" : "accepted") << ", openssl "
                << ReadBytes(work / "openssl.txt") << "\n"
                << errors;
            ++stricter;
        }
        // Said at the start, once: with the refresh's record where lists are fetched, else with
        // the folder's own; the errors log names the file and why.
        if (c.kind->unusable != nullptr) {
            const std::string record = "| Error | CS profile : '" + c.csProfile + "' | " +
                                       (c.fetches ? "Update CRL's from CRL distribution point"
                                                  : "CRL's of the CRL folder cannot be used");
            EXPECT_EQ(Count(operations, record), 1u) << record << "\n" << operations;
            const std::string why = (c.crls / "issuing.crl").string() + ": the list of " +
                                    pki.Identity("issuing-ca").subject + " " + c.kind->unusable;
            EXPECT_TRUE(Has(errors, why)) << why << "\n" << errors;
        }
    }
    ::testing::Test::RecordProperty("decisions_stricter_than_openssl", stricter);

    // The next start, inside the period: told again, with lists fetched too.
    const size_t told = Count(box.OperationsLog(), "CRL's of the CRL folder cannot be used");
    box.Start();
    ASSERT_TRUE(box.WaitForCycles(1)) << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);
    size_t unusableKinds = 0;
    for (const ListKind& kind : kinds) {
        unusableKinds += kind.unusable != nullptr ? 2 : 0;
    }
    EXPECT_EQ(Count(box.OperationsLog(), "CRL's of the CRL folder cannot be used"),
              told + unusableKinds)
        << box.OperationsLog();
}

// A time-stamp authority whose clock is off by more than five minutes gets no stamp
// embedded: the file goes to the error folder with the authority's failure. One off by less
// is stamped as usual.
TEST(TrustEndToEndRsa, StampFarFromTheLocalClockIsNotEmbedded) {
    TwoLevelPki pki(false);
    zorp1test::TestTsa far;
    zorp1test::TestTsa near;
    for (zorp1test::TestTsa* tsa : {&far, &near}) {
        tsa->SetAuthority(&pki.Identity("tsa"));
    }
    far.SetClockOffset(90 * kDay);
    near.SetClockOffset(-4 * 60);
    HandlerSandbox box;
    AddTrustProfile(box, pki, "Far", "operator");
    AddTrustProfile(box, pki, "Near", "operator");
    DownloadListsDaily(box, 2);
    box.SetProfileStrings("AutoUseTSP", {"1", "1"});
    box.SetProfileStrings("ServerTSP", {far.Url(), near.Url()});
    const RuleFolders wrong = box.AddRule({.operation = "SIGN", .csProfile = "Far"});
    WriteBytes(wrong.in / "a.txt", "stamped far off");
    const RuleFolders right = box.AddRule({.operation = "SIGN", .csProfile = "Near"});
    WriteBytes(right.in / "b.txt", "stamped near");

    box.Start();
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.HandlerStderr();
    ASSERT_EQ(box.Stop(), 0);

    EXPECT_TRUE(Names(wrong.out).empty());
    EXPECT_EQ(Names(wrong.error), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(Has(box.ErrorsLog(),
                    "QCERT error 0xE0700104 - [^\n]+Rule 1\\.[^<]*lies 90 days "
                    "ahead of the local clock"))
        << box.ErrorsLog();
    EXPECT_EQ(Names(right.out), std::vector<std::string>{"b.txt.p7s"}) << box.ErrorsLog();
    EXPECT_EQ(OpensslVerified(pki, right.out / "b.txt.p7s", box.Root()), "stamped near");
    EXPECT_EQ(far.Requests(), 1);
    EXPECT_EQ(near.Requests(), 1);
}

}  // namespace
}  // namespace daskel::e2e
