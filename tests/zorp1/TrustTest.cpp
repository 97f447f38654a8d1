// Trust in a two-level PKI (root trusted, issuing CA in the store or fetched by AIA, people
// whose certificates name their distribution points and issuers on a server on 127.0.0.1),
// with RSA and GOST keys, and the openssl command as the judge of interop: the time chains
// are checked at, revoked CAs, the store's intermediates for every chain, partners' lists
// fetched when first needed, own certificates that must not sign, the deadline and the stop
// of a refresh.
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>

#include "TestTsa.h"
#include "TrustTestSupport.h"

namespace zorp1test {
namespace {

using namespace std::chrono_literals;

TspStampRequest Stamp(uint32_t index) {
    TspStampRequest r{};
    r.Flags = QCERT_TSP_STAMP_FLAGS;
    r.SignatureIndex = index;
    return r;
}

INSTANTIATE_TEST_SUITE_P(Keys, TrustTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gost" : "rsa"; });

// The time-stamp tests: the test authority signs with RSA keys.
class TrustRsaTest : public TrustTest {};
INSTANTIATE_TEST_SUITE_P(Keys, TrustRsaTest, ::testing::Values(false),
                         [](const auto&) { return "rsa"; });

// A signer whose clock was set back writes a signing time inside its long expired validity:
// the chain is checked now all the same, as openssl does. And a signing time before a
// valid certificate's start refuses nothing: it is the signer's own claim either way.
TEST_P(TrustTest, ExpiredSignerIsRefusedWhateverItsSigningTimeSays) {
    Open("operator");
    const time_t now = std::time(nullptr);
    const fs::path expired = SignedAt("expired", now - 150 * kDay);
    EXPECT_EQ(Verify(expired), QCERT_E_CERT_NOT_VALID);
    EXPECT_NE(StackText(Ctx()).find("certificate has expired"), std::string::npos)
        << StackText(Ctx());
    std::string said;
    EXPECT_FALSE(OpensslVerifies(expired, &said));
    EXPECT_NE(said.find("certificate has expired"), std::string::npos) << said;

    const fs::path claimsEarly = SignedAt("partner", now - 150 * kDay);
    EXPECT_EQ(Verify(claimsEarly), QCERT_OK) << StackText(Ctx());
    EXPECT_TRUE(OpensslVerifies(claimsEarly));
}

// A time stamp that verifies moves the check to its own time: an expired signer's signature
// stamped while its certificate was valid still holds; one stamped after its certificate
// ran out, or before it began, does not. The stamps of the past come from another program
// that embedded them then.
TEST_P(TrustRsaTest, StampedSignaturesAreCheckedAtTheTimeOfTheirStamp) {
    TestTsa tsa;
    const PkiIdentity old = pki_.IssueAuthority("old-tsa", -300 * kDay);
    tsa.SetAuthority(&old);
    Open("operator");
    const time_t now = std::time(nullptr);
    int stamps = 0;
    auto stamped = [&](const fs::path& signature, long offset) {
        const fs::path out = signature.string() + "." + std::to_string(++stamps) + ".tsp";
        EXPECT_TRUE(tsa.EmbedStamp(signature, out, offset));
        return out;
    };
    const fs::path signedThen = SignedAt("expired", now - 150 * kDay);
    EXPECT_EQ(Verify(stamped(signedThen, -150 * kDay)), QCERT_OK) << StackText(Ctx());

    EXPECT_EQ(Verify(stamped(signedThen, 0)), QCERT_E_CERT_NOT_VALID);
    EXPECT_NE(StackText(Ctx()).find("checked at the time of its time stamp"), std::string::npos)
        << StackText(Ctx());

    const fs::path beforeItsTime = OpensslSigned("partner");
    EXPECT_EQ(Verify(stamped(beforeItsTime, -150 * kDay)), QCERT_E_CERT_NOT_VALID);
}

// An authority whose clock is off stamps a time that says nothing: a token more than five
// minutes from the local clock is refused as the authority's failure and nothing is
// written; one within five minutes is embedded and verifies.
TEST_P(TrustRsaTest, StampFarFromTheLocalClockIsRefused) {
    TestTsa tsa;
    tsa.SetAuthority(&Who("tsa"));
    Open("operator");
    const fs::path signature = OpensslSigned("partner");
    const struct {
        long offset;
        const char* says;  // empty: the stamp is taken
    } cases[] = {
        {90 * kDay, "lies 90 days ahead of the local clock"},
        {-90 * kDay, "lies 90 days behind the local clock"},
        {7 * 60, "ahead of the local clock"},
        {-7 * 60, "behind the local clock"},
        {4 * 60, ""},
        {-4 * 60, ""},
        {0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        tsa.SetClockOffset(c.offset);
        const fs::path out = work_ / ("stamped-" + std::to_string(++n) + ".p7s");
        const TspStampRequest request = Stamp(0);
        const uint32_t rc = QCERT_TspUrlStampPkcs7File(Ctx(), &request, tsa.Url().c_str(),
                                                       signature.c_str(), out.c_str());
        if (*c.says != '\0') {
            EXPECT_EQ(rc, QCERT_E_TSP_MISMATCH);
            const std::string stack = StackText(Ctx());
            EXPECT_NE(stack.find(c.says), std::string::npos) << stack;
            EXPECT_NE(stack.find("more than the 5 minutes allowed"), std::string::npos) << stack;
            EXPECT_FALSE(fs::exists(out));
        } else {
            ASSERT_EQ(rc, QCERT_OK) << StackText(Ctx());
            EXPECT_EQ(Verify(out), QCERT_OK) << StackText(Ctx());
        }
    }
    // The stamp made in memory, for a file signed and stamped in one step, is held to the
    // same window.
    tsa.SetClockOffset(90 * kDay);
    const Bytes bytes = ReadBytes(signature);
    MemoryBlock in{static_cast<uint32_t>(bytes.size()), 0, const_cast<uint8_t*>(bytes.data())};
    MemoryBlock out{};
    const TspStampRequest request = Stamp(0);
    EXPECT_EQ(QCERT_TspUrlStampPkcs7Mem(Ctx(), &request, tsa.Url().c_str(), &in, &out),
              QCERT_E_TSP_MISMATCH);
    EXPECT_EQ(out.Data, nullptr);
    QCERT_FreeMem(Ctx(), out.Data);
}

// A CA revoked by the root revokes the people it issued, and its own list stays in use:
// at opening (whatever the order of the files) and at a refresh.
TEST_P(TrustTest, RevokedIssuingCaRevokesItsPeopleAndItsListStillCounts) {
    const fs::path orphan = OpensslSigned("orphan");
    // The openssl command agrees, with the lists the server gives.
    for (const char* ca : {"root", "revoked-ca", "issuing-ca"}) {
        WriteBytes(work_ / (std::string(ca) + ".crl"), [&] {
            const fs::path file = work_ / "fetched.crl";
            EXPECT_EQ(RunCommand("curl -sf -o " + Quote(file) + " " +
                                     pki_.Server().Url(TwoLevelPki::ListPath(ca)),
                                 work_ / "curl.log"),
                      0);
            return ReadBytes(file);
        }());
    }
    std::string said;
    RunCommand("openssl verify" + EngineArgs(Gost()) + " -crl_check_all -CAfile " +
                   Quote(pki_.RootFile()) + " -untrusted " + Quote(Who("revoked-ca").certificate) +
                   " -CRLfile " + Quote(work_ / "root.crl") + " -CRLfile " +
                   Quote(work_ / "revoked-ca.crl") + " " + Quote(Who("orphan").certificate),
               work_ / "openssl-crl.log");
    said = ReadText(work_ / "openssl-crl.log");
    EXPECT_NE(said.find("certificate revoked"), std::string::npos) << said;

    // Opening reads the root's list first: the revoked CA's list is still taken.
    fs::copy_file(work_ / "root.crl", pki_.CrlFolder() / "a-root.crl");
    fs::copy_file(work_ / "revoked-ca.crl", pki_.CrlFolder() / "b-revoked-ca.crl");
    fs::copy_file(work_ / "issuing-ca.crl", pki_.CrlFolder() / "c-issuing.crl");
    Open("operator", 0, 0, QCERT_INIT_OWN_KEY);
    EXPECT_EQ(Verify(orphan), QCERT_E_CERT_REVOKED);
    EXPECT_NE(StackText(Ctx()).find(Who("revoked-ca").subject), std::string::npos)
        << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("partner")), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("revoked")), QCERT_E_CERT_REVOKED);
    EXPECT_EQ(pki_.ListRequests("root") + pki_.ListRequests("issuing-ca") +
                  pki_.ListRequests("revoked-ca"),
              3);  // the ones fetched for the openssl command only

    // The refresh stores the revoked CA's list beside the others.
    ClearCrlFolder();
    fs::copy_file(Who("orphan").certificate, pki_.StoreFolder() / "orphan.pem");
    Open("operator");
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(StoredLists().size(), 3u);
    EXPECT_EQ(Verify(orphan), QCERT_E_CERT_REVOKED);
}

// The trusted root at a chain's end is trusted as configured: its own list still revokes the
// CAs it names, but a list naming the root itself revokes nothing below it.
TEST_P(TrustTest, TrustedRootIsAskedAboutInNoList) {
    TestPki::Get().WriteCrl(pki_.CrlFolder() / "root.crl", Who("root"),
                            {&Who("revoked-ca"), &Who("root")}, true);
    Open("operator");
    EXPECT_EQ(Verify(OpensslSigned("partner")), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("orphan")), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_NE(StackText(Ctx()).find(Who("revoked-ca").subject), std::string::npos)
        << StackText(Ctx());
    EXPECT_EQ(pki_.ListRequests("root"), 0);  // the folder's list of the root serves
}

// A partner's revoked signer is refused the first time its signature is seen, with the list
// fetched from the chain's distribution point then: once per list and period, not once per
// file, and without any of the partner's certificates in the store.
TEST_P(TrustTest, PartnersRevokedSignerIsRefusedAtFirstSight) {
    Open("operator", QCERT_INIT_NO_COPY_TO_LOCAL);
    EXPECT_EQ(Verify(OpensslSigned("revoked")), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    const fs::path partner = OpensslSigned("partner");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Verify(partner), QCERT_OK) << StackText(Ctx());
    }
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 1);
    EXPECT_EQ(pki_.ListRequests("root"), 1);
    EXPECT_EQ(StoredLists().size(), 2u);  // checked, then stored

    // The refresh fetches the lists the chains needed: a new period.
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 2);
    EXPECT_EQ(Verify(partner), QCERT_OK);
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 2);

    // A CS profile that keeps to its folder fetches nothing, and a list not there fails
    // nothing.
    ClearCrlFolder();
    Open("operator", QCERT_INIT_NO_CRL_FETCH);
    EXPECT_EQ(Verify(OpensslSigned("revoked")), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 2);
}

// A status that cannot be known while a distribution point names where to learn it is a
// revocation failure that says so; the point is not asked again at every file.
TEST_P(TrustTest, UnknownStatusWithAKnownPointIsARevocationFailure) {
    pki_.Server().SetFault("/issuing.crl", HttpTestServer::Fault::Drop);
    Open("operator", 0, 5);
    const fs::path partner = OpensslSigned("partner");
    EXPECT_EQ(Verify(partner), QCERT_E_REVOCATION_UNKNOWN);
    const std::string first = StackText(Ctx());
    EXPECT_NE(first.find("revocation status of " + Who("partner").subject), std::string::npos)
        << first;
    EXPECT_NE(first.find(pki_.Server().Url("/issuing.crl")), std::string::npos) << first;
    EXPECT_EQ(Verify(partner), QCERT_E_REVOCATION_UNKNOWN);
    EXPECT_NE(StackText(Ctx()).find("remembered: not asked again before"), std::string::npos)
        << StackText(Ctx());
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 1);

    Open("operator", QCERT_INIT_NO_CRL_FETCH);
    EXPECT_EQ(Verify(partner), QCERT_OK) << StackText(Ctx());
}

// A list past its nextUpdate says nothing about now. With lists fetched and its point gone,
// a check fails with the revocation error naming the list and the day it ran out, where the
// openssl command refuses with "CRL has expired"; the signature of the CS profile and the
// recipient search refuse alike. A CS profile that keeps to its folder takes it for a missing
// list and tells that it has run out. A serial it lists stays revoked either way; and a fresh
// list, once to be had, holds again.
TEST_P(TrustTest, StaleListWithADeadPointSaysNothingAboutNow) {
    CrlSpec stale;
    stale.revoked = {&Who("revoked")};
    stale.lastUpdate = -207 * kDay;
    stale.nextUpdate = -200 * kDay;
    const fs::path staleList = pki_.CrlFolder() / "issuing.crl";
    TestPki::Get().WriteCrl(staleList, Who("issuing-ca"), stale);
    const fs::path rootList = ServedList("root");
    pki_.Server().SetFault("/issuing.crl", HttpTestServer::Fault::Missing);
    fs::copy_file(Who("partner").certificate, pki_.StoreFolder() / "partner.pem");
    const fs::path partner = OpensslSigned("partner");
    const fs::path revoked = OpensslSigned("revoked");
    const std::string refusal = OpensslRefusal("partner", {staleList, rootList});
    EXPECT_NE(refusal.find("CRL has expired"), std::string::npos) << refusal;
    EXPECT_NE(OpensslRefusal("revoked", {staleList, rootList}), "");

    Open("operator");
    EXPECT_EQ(Verify(partner), QCERT_E_REVOCATION_UNKNOWN);
    const std::string stack = StackText(Ctx());
    EXPECT_NE(stack.find("the list of " + Who("issuing-ca").subject + " (issuing.crl) expired on "),
              std::string::npos)
        << stack;
    EXPECT_NE(stack.find("HTTP status 404"), std::string::npos) << stack;
    EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    FindCertRequest request = FindRequest(Who("partner").subject.c_str());
    FindCertResult found{};
    EXPECT_EQ(QCERT_FindCert(Ctx(), &request, &found), QCERT_E_REVOCATION_UNKNOWN);
    QCERT_FreeFindResult(Ctx(), &found);
    SignParams sign = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
    const fs::path signedOut = work_ / "own.p7s";
    EXPECT_EQ(QCERT_SignFile(Ctx(), &sign, data_.c_str(), nullptr, signedOut.c_str()),
              QCERT_E_REVOCATION_UNKNOWN);
    EXPECT_NE(StackText(Ctx()).find("own certificate " + Who("operator").subject),
              std::string::npos)
        << StackText(Ctx());
    EXPECT_FALSE(fs::exists(signedOut));
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 1);  // the failure is remembered for a while

    Open("operator", QCERT_INIT_NO_CRL_FETCH);
    EXPECT_EQ(Verify(partner), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    std::string text;
    EXPECT_EQ(Expired(&text), QCERT_E_CRL_EXPIRED);
    EXPECT_NE(text.find("the list of " + Who("issuing-ca").subject + " in " + staleList.string() +
                        " expired on "),
              std::string::npos)
        << text;
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 1);

    pki_.Server().SetFault("/issuing.crl", HttpTestServer::Fault::None);
    Open("operator");
    EXPECT_EQ(Verify(partner), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_EQ(Expired(&text), QCERT_OK) << text;
}

// A list taken is verified once; chain checks see only the entries of the certificate they
// ask about. Many entries in no order, the people revoked in the middle, and an unknown
// critical extension in an entry (which makes the whole list unusable) decide as the openssl
// command decides.
TEST_P(TrustTest, ListsOfManyEntriesDecideAsOpensslDoes) {
    const fs::path rootList = ServedList("root");
    fs::copy_file(rootList, pki_.CrlFolder() / "root.crl");
    const fs::path partner = OpensslSigned("partner");
    const fs::path revoked = OpensslSigned("revoked");
    for (const bool critical : {false, true}) {
        SCOPED_TRACE(critical ? "critical entry extension" : "plain");
        CrlSpec spec;
        spec.revoked = {&Who("revoked")};
        spec.filler = 20000;
        spec.criticalEntryExtension = critical;
        const fs::path list = pki_.CrlFolder() / "issuing.crl";
        TestPki::Get().WriteCrl(list, Who("issuing-ca"), spec);
        Open("operator", QCERT_INIT_NO_CRL_FETCH);
        for (const auto& [who, signature] :
             {std::pair<std::string, fs::path>{"partner", partner}, {"revoked", revoked}}) {
            SCOPED_TRACE(who);
            const std::string refusal = OpensslRefusal(who, {rootList, list});
            const uint32_t rc = Verify(signature);
            const std::string stack = StackText(Ctx());
            if (refusal.empty()) {
                EXPECT_EQ(rc, QCERT_OK) << stack;
                continue;
            }
            EXPECT_NE(rc, QCERT_OK);
            for (const char* reason : {"certificate revoked", "unhandled critical CRL extension"}) {
                EXPECT_EQ(refusal.find(reason) != std::string::npos,
                          stack.find(reason) != std::string::npos)
                    << reason << "\n"
                    << refusal << "\n"
                    << stack;
            }
        }
        EXPECT_EQ(pki_.ListRequests("issuing-ca"), 0);
    }
}

// A list of the chain's issuer's name that another key signed is refused, and the text tells
// the two keys apart.
TEST_P(TrustTest, ListOfAnotherKeyNamesBothKeys) {
    CrlSpec forged;
    forged.signer = &Who("revoked-ca");
    const fs::path list = work_ / "forged.crl";
    TestPki::Get().WriteCrl(list, Who("issuing-ca"), forged);
    pki_.Server().ServeFile("/issuing.crl", ReadBytes(list), "application/pkix-crl");
    Open("operator");
    EXPECT_EQ(Verify(OpensslSigned("partner")), QCERT_E_REVOCATION_UNKNOWN);
    const std::string stack = StackText(Ctx());
    const std::regex keys("the list of " + Who("issuing-ca").subject +
                          " cannot be used: its signature \\(key ([0-9A-F]+)\\) does not "
                          "verify with the key of its issuer " +
                          Who("issuing-ca").subject + " \\(key ([0-9A-F]+)\\)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(stack, match, keys)) << stack;
    EXPECT_NE(match[1].str(), match[2].str());
    EXPECT_EQ(StoredLists().size(), 1u);  // the root's alone
}

// A partner's signer revoked after the list was first fetched is refused after a restart in a
// new period, whatever NotCopyToLocal says: the point is kept with the list, so the period's
// refresh renews it also when no certificate at hand names it.
TEST_P(TrustTest, PartnersListIsRenewedAfterARestartInANewPeriod) {
    int run = 0;
    for (const uint32_t copy : {0u, QCERT_INIT_NO_COPY_TO_LOCAL}) {
        SCOPED_TRACE(copy == 0 ? "copied to the store" : "nothing copied to the store");
        StartAfresh();
        const std::string ca = "renewing-ca-" + std::to_string(++run);
        const std::string signer = "renewed-signer-" + std::to_string(run);
        pki_.IssueCa(ca);
        pki_.IssuePerson(signer, ca);
        const fs::path signature =
            OpensslSigned(signer, " -certfile " + Quote(Who(ca).certificate));

        Open("operator", copy);
        EXPECT_EQ(Verify(signature), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(pki_.ListRequests(ca), 1);
        pki_.Revoke(ca, signer);

        Open("operator", copy);  // the restart
        std::string text;
        EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
        EXPECT_EQ(pki_.ListRequests(ca), 2);
        EXPECT_EQ(Verify(signature), QCERT_E_CERT_REVOKED) << StackText(Ctx());
        EXPECT_EQ(pki_.ListRequests(ca), 2);
    }
}

// Issuers fetched by AIA are followed five deep at most; a chain that needs more says that it
// followed them and stopped.
TEST_P(TrustRsaTest, IssuersFollowedByAiaStopAndSaySo) {
    std::string issuer = "issuing-ca";
    for (int level = 1; level <= 6; ++level) {
        const std::string id = "deep-" + std::to_string(level);
        pki_.IssueCa(id, issuer);
        issuer = id;
    }
    pki_.IssuePerson("deep-signer", issuer);
    Open("operator", QCERT_INIT_USE_AIA | QCERT_INIT_NO_CRL_FETCH | QCERT_INIT_NO_COPY_TO_LOCAL);
    EXPECT_EQ(Verify(OpensslSigned("deep-signer")), QCERT_E_CHAIN_UNTRUSTED);
    const std::string stack = StackText(Ctx());
    EXPECT_NE(stack.find("issuers followed by AIA: " + Who("deep-6").subject + ", " +
                         Who("deep-5").subject),
              std::string::npos)
        << stack;
    EXPECT_NE(stack.find("; stopped after 5)"), std::string::npos) << stack;
}

// An own certificate that is expired or revoked, or whose issuing CA is revoked, makes no
// signature in any form, and the stack says why.
TEST_P(TrustTest, OwnCertificateExpiredOrRevokedMakesNoSignature) {
    struct Case {
        const char* own;
        uint32_t code;
        const char* why;
    };
    const Case cases[] = {
        {"expired", QCERT_E_CERT_NOT_VALID, "expired on"},
        {"revoked", QCERT_E_CERT_REVOKED, "certificate revoked"},
        {"orphan", QCERT_E_CERT_REVOKED, "certificate revoked"},
        {"operator", QCERT_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own);
        Open(c.own);
        const fs::path out = work_ / (std::string(c.own) + ".p7s");
        SignParams attached = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT);
        EXPECT_EQ(QCERT_SignFile(Ctx(), &attached, data_.c_str(), nullptr, out.c_str()), c.code);
        const std::string stack = StackText(Ctx());
        if (c.code != QCERT_OK) {
            EXPECT_NE(stack.find("own certificate " + Who(c.own).subject), std::string::npos)
                << stack;
            EXPECT_NE(stack.find(c.why), std::string::npos) << stack;
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_TRUE(OpensslVerifies(out));
        }
        SignParams detached = Sign(QCERT_SIGN_PKCS7 | QCERT_SIGN_DETACHED);
        EXPECT_EQ(QCERT_StrSignFile(Ctx(), &detached, data_.c_str(), nullptr,
                                    (out.string() + "d").c_str()),
                  c.code);
        const Bytes bytes = ReadBytes(data_);
        MemoryBlock in{static_cast<uint32_t>(bytes.size()), 0, const_cast<uint8_t*>(bytes.data())};
        MemoryBlock signedBlock{};
        MemoryBlock none{};
        EXPECT_EQ(QCERT_SignMem(Ctx(), &attached, &in, &none, &signedBlock), c.code);
        QCERT_FreeMem(Ctx(), signedBlock.Data);
        QCERT_STREAM stream = nullptr;
        EXPECT_EQ(QCERT_StrSignInitMem(Ctx(), &detached, &none, &stream), c.code);
        if (stream != nullptr) {
            MemoryBlock signature{};
            EXPECT_EQ(QCERT_StrSignUpdateMem(Ctx(), &detached, &stream, &in), QCERT_OK);
            EXPECT_EQ(QCERT_StrSignFinalMem(Ctx(), &detached, &stream, &signature), QCERT_OK);
            QCERT_FreeMem(Ctx(), signature.Data);
        }
    }
}

// The store's issuing CA serves recipients' chains as it serves signers': without AIA, and
// with an AIA address that is down.
TEST_P(TrustTest, RecipientsUnderAPartnersIssuingCaAreFoundThroughTheStore) {
    fs::copy_file(Who("partner").certificate, pki_.StoreFolder() / "partner.pem");
    fs::copy_file(Who("revoked").certificate, pki_.StoreFolder() / "revoked.pem");
    pki_.Server().SetFault("/issuing.cer", HttpTestServer::Fault::Drop);
    for (uint32_t flags : {0u, QCERT_INIT_USE_AIA}) {
        SCOPED_TRACE(flags);
        Open("operator", flags);
        FindCertRequest request = FindRequest(Who("partner").subject.c_str());
        FindCertResult found{};
        ASSERT_EQ(QCERT_FindCert(Ctx(), &request, &found), QCERT_OK) << StackText(Ctx());
        ASSERT_EQ(found.Count, 1u);
        EncryptParams params{};
        params.Flags = QCERT_ENCRYPT_FILE;
        params.CertificateCount = found.Count;
        params.Certificates = found.Entries;
        const fs::path encrypted = work_ / "for-partner.p7e";
        fs::remove(encrypted);
        EXPECT_EQ(QCERT_EncryptFile(Ctx(), &params, data_.c_str(), encrypted.c_str()), QCERT_OK)
            << StackText(Ctx());
        QCERT_FreeFindResult(Ctx(), &found);
        const fs::path plain = work_ / "decrypted";
        EXPECT_EQ(
            RunCommand("openssl cms -decrypt" + EngineArgs(Gost()) + " -binary -inform DER -in " +
                           Quote(encrypted) + " -recip " + Quote(Who("partner").certificate) +
                           " -inkey " + Quote(Who("partner").privateKey) + " -out " + Quote(plain),
                       work_ / "openssl.log"),
            0);
        EXPECT_EQ(ReadBytes(plain), ReadBytes(data_));

        FindCertRequest revoked = FindRequest(Who("revoked").subject.c_str());
        EXPECT_EQ(QCERT_FindCert(Ctx(), &revoked, &found), QCERT_E_NOT_FOUND);
        EXPECT_NE(StackText(Ctx()).find("certificate revoked"), std::string::npos)
            << StackText(Ctx());
        QCERT_FreeFindResult(Ctx(), &found);
    }
}

// The first stamp of an authority whose issuing CA comes by AIA is taken: the fetched issuer
// serves the token's own check too.
TEST_P(TrustRsaTest, FirstStampOfAnAuthorityWhoseIssuerComesByAiaIsTaken) {
    fs::remove(pki_.StoreFolder() / "issuing-ca.pem");
    TestTsa tsa;
    tsa.SetAuthority(&Who("tsa"));
    Open("operator", QCERT_INIT_USE_AIA | QCERT_INIT_NO_COPY_TO_LOCAL);
    const fs::path signature = OpensslSigned("partner");
    const fs::path stamped = work_ / "stamped.p7s";
    const TspStampRequest request = Stamp(0);
    ASSERT_EQ(QCERT_TspUrlStampPkcs7File(Ctx(), &request, tsa.Url().c_str(), signature.c_str(),
                                         stamped.c_str()),
              QCERT_OK)
        << StackText(Ctx());
    TspVerifyRequest check{};
    check.Checks = QCERT_TSP_VERIFY_CHECKS;
    TspVerifyResult result{};
    EXPECT_EQ(QCERT_TspVerifyPkcs7File(Ctx(), &check, stamped.c_str(), &result), QCERT_OK)
        << StackText(Ctx());
    QCERT_TspFreeVerifyResult(Ctx(), &result);
    EXPECT_EQ(Verify(stamped), QCERT_OK) << StackText(Ctx());
    EXPECT_TRUE(OpensslVerifies(stamped));
}

// The organisation's own issuing CA, known only by AIA, signs the list its certificate
// names: the first refresh takes it. A list whose issuer cannot be had yet waits for it.
TEST_P(TrustTest, OwnIssuingCaListIsTakenAtTheFirstRefresh) {
    fs::remove(pki_.StoreFolder() / "issuing-ca.pem");
    fs::remove(pki_.StoreFolder() / "revoked-ca.pem");
    Open("operator", QCERT_INIT_USE_AIA);
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(StoredLists().size(), 1u);
    EXPECT_EQ(Verify(OpensslSigned("revoked")), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 1);

    // The issuer is not to be had at the refresh: the list waits, and the first chain that
    // brings the issuer takes it without asking again.
    ClearCrlFolder();
    fs::remove_all(pki_.StoreFolder());  // the issuer fetched before was kept there
    fs::create_directories(pki_.StoreFolder());
    pki_.Server().SetFault("/issuing.cer", HttpTestServer::Fault::Drop);
    Open("operator", QCERT_INIT_USE_AIA | QCERT_INIT_NO_COPY_TO_LOCAL);
    EXPECT_EQ(Refresh(&text), QCERT_E_CRL_ISSUER_UNKNOWN) << text;
    EXPECT_NE(text.find("is not known yet"), std::string::npos) << text;
    EXPECT_TRUE(StoredLists().empty());
    // Asked again at once (as the handler does at its next cycle) and still unknown: refused.
    EXPECT_EQ(Refresh(&text), QCERT_E_CRL_UNTRUSTED) << text;
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 3);
    const fs::path revoked = OpensslSigned("revoked", " -certfile " + Quote(pki_.IssuingCaFile()));
    EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 3);
    // The waiting list, now checked, answers: the root's is not needed for a revoked signer.
    EXPECT_EQ(StoredLists().size(), 1u);
}

// A partner organisation whose issuing CA only its signatures carry (not in the store, no
// AIA): the list the first signature fetched is renewed by each refresh, once a period, and
// read at the next opening like any other, the CA kept in the store or, when nothing is
// copied there, in the context; its revoked signer stays refused, after a restart too.
TEST_P(TrustTest, PartnerCaKnownOnlyFromSignaturesKeepsItsListInForce) {
    pki_.IssueCa("partner-ca");
    pki_.IssuePerson("partner-person", "partner-ca");
    pki_.IssuePerson("partner-revoked", "partner-ca");
    pki_.Revoke("partner-ca", "partner-revoked");
    const std::string carried = " -certfile " + Quote(Who("partner-ca").certificate);
    const fs::path good = OpensslSigned("partner-person", carried);
    const fs::path revoked = OpensslSigned("partner-revoked", carried);
    auto storeHoldsTheCa = [&] {
        const Bytes ca = ReadBytes(Who("partner-ca").certificate);
        for (const auto& e : fs::directory_iterator(pki_.StoreFolder())) {
            if (ReadBytes(e.path()) == ca) {
                return true;
            }
        }
        return false;
    };

    for (const uint32_t copy : {0u, QCERT_INIT_NO_COPY_TO_LOCAL}) {
        SCOPED_TRACE(copy == 0 ? "copied to the store" : "nothing copied to the store");
        StartAfresh();
        const int before = pki_.ListRequests("partner-ca");
        auto downloads = [&] { return pki_.ListRequests("partner-ca") - before; };

        Open("operator", copy);
        EXPECT_EQ(Verify(good), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
        EXPECT_EQ(downloads(), 1);
        std::string text;
        for (int refresh = 1; refresh <= 2; ++refresh) {
            EXPECT_EQ(Refresh(&text), QCERT_OK) << refresh << ": " << text;
            EXPECT_EQ(downloads(), 1 + refresh);  // once a period
        }
        EXPECT_EQ(Verify(good), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
        EXPECT_EQ(downloads(), 3);
        EXPECT_EQ(storeHoldsTheCa(), copy == 0);

        // A restart: the context opened with its lists read and checked at once, as the
        // configuration program opens it.
        Open("operator", copy, 0, QCERT_INIT_OWN_KEY);
        EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
        EXPECT_EQ(Verify(good), QCERT_OK) << StackText(Ctx());
        EXPECT_EQ(downloads(), 3);  // the stored list serves
        EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
        EXPECT_EQ(downloads(), 4);
    }
}

// One deadline for a whole refresh: points it did not reach are not asked, and say so.
TEST_P(TrustTest, ARefreshOfManyDeadPointsEndsAtItsDeadline) {
    HttpTestServer dead;
    StoreHoldersOfDeadPoints(dead);
    Open("operator", 0, 3);  // 3 s a transfer, 6 s the refresh
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Refresh(&text), QCERT_E_CRL_DOWNLOAD) << text;
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "refresh_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LE(Asked(dead), 3);  // four at 3 s each would take 12 s
    EXPECT_NE(text.find("not asked, the refresh's 6 s had run out"), std::string::npos) << text;
}

// A stop request ends a refresh while a point is being fetched, and no further point is
// asked.
TEST_P(TrustTest, AStopEndsARefreshDuringATransfer) {
    HttpTestServer dead;
    StoreHoldersOfDeadPoints(dead);
    fs::remove(pki_.StoreFolder() / "issuing-ca.pem");  // only the dead points are asked
    fs::remove(pki_.StoreFolder() / "revoked-ca.pem");
    Open("operator", 0, 30);  // the old way, 4 points would hold it for 2 minutes
    struct Stop {
        HttpTestServer* server;
        std::chrono::steady_clock::time_point askedAt{};
        int said = 0;  // times the test answered "stop"
    } stop{&dead};
    auto test = [](void* data) -> int {
        auto* s = static_cast<Stop*>(data);
        const int asked = Asked(*s->server);
        if (asked > 0 && s->askedAt == std::chrono::steady_clock::time_point{}) {
            s->askedAt = std::chrono::steady_clock::now();
        }
        // A stop comes a moment after the first point was asked.
        const bool stop = asked > 0 && std::chrono::steady_clock::now() - s->askedAt > 500ms;
        s->said += stop ? 1 : 0;
        return stop;
    };
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Refresh(&text, test, &stop), QCERT_E_STOPPED) << text;
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "refresh_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The transfer ended at the first "stop" it heard (the refresh asks once more before it
    // ends): one deaf to it would have heard it about once a second until its 30 s time-out.
    EXPECT_LT(stop.said, 10);
    EXPECT_EQ(Asked(dead), 1);
    EXPECT_NE(text.find("stopped on request"), std::string::npos) << text;
}

// The caller's stop test given to the context reaches the transfers a chain check makes: a
// distribution point or an issuer address that accepts and never answers ends at the stop,
// the check fails as stopped (not as a certificate fault), and the address is not taken for
// a failed one: it is asked again once the stop is lifted.
TEST_P(TrustTest, AStopEndsTheTransfersOfAChainCheck) {
    HttpTestServer dead;
    dead.SetFault("/p.crl", HttpTestServer::Fault::Hang);
    pki_.IssuePerson("dead-point", "issuing-ca", -3600, 365 * kDay, "URI:" + dead.Url("/p.crl"));
    struct Case {
        const char* what;
        std::string signer;
        uint32_t flags;
        std::function<int()> asked;
    };
    const Case cases[] = {
        {"distribution point", "dead-point", 0, [&] { return dead.Requests("/p.crl"); }},
        {"issuer address", "partner", QCERT_INIT_USE_AIA,
         [&] { return pki_.Server().Requests("/issuing.cer"); }},
    };
    fs::remove(pki_.StoreFolder() / "issuing-ca.pem");  // to be fetched by AIA
    pki_.Server().SetFault("/issuing.cer", HttpTestServer::Fault::Hang);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The dead point's holder carries its issuer; the other signer does not.
        const fs::path signature =
            c.flags == 0 ? OpensslSigned(c.signer, " -certfile " + Quote(pki_.IssuingCaFile()))
                         : OpensslSigned(c.signer);
        Open("operator", c.flags, 30);
        struct Stop {
            const Case* c;
            std::chrono::steady_clock::time_point askedAt{};
            int said = 0;  // times the test answered "stop"
        } stop{&c};
        StopTestRequest install{
            [](void* data) -> int {
                auto* s = static_cast<Stop*>(data);
                const bool asked = s->c->asked() > 0;
                if (asked && s->askedAt == std::chrono::steady_clock::time_point{}) {
                    s->askedAt = std::chrono::steady_clock::now();
                }
                // A stop comes a moment after the address was asked.
                const bool stop = asked && std::chrono::steady_clock::now() - s->askedAt > 500ms;
                s->said += stop ? 1 : 0;
                return stop;
            },
            &stop};
        ASSERT_EQ(QCERT_Ctrl(Ctx(), QCERT_CTRL_STOP_TEST, &install), QCERT_OK);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Verify(signature), QCERT_E_STOPPED) << StackText(Ctx());
        const auto took = std::chrono::steady_clock::now() - start;
        RecordProperty(
            std::string("check_ms_") + (c.flags == 0 ? "point" : "issuer"),
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // Ended at the first "stop" it heard (the check asks a few times more on its way
        // out): a transfer deaf to it would hear it once a second until its 30 s time-out.
        EXPECT_LT(stop.said, 10);
        EXPECT_NE(StackText(Ctx()).find("stopped on request"), std::string::npos)
            << StackText(Ctx());
        EXPECT_EQ(c.asked(), 1);

        // Lifted: the address is asked again, and now it drops the connection.
        StopTestRequest none{nullptr, nullptr};
        ASSERT_EQ(QCERT_Ctrl(Ctx(), QCERT_CTRL_STOP_TEST, &none), QCERT_OK);
        dead.SetFault("/p.crl", HttpTestServer::Fault::Drop);
        pki_.Server().SetFault("/issuing.cer", HttpTestServer::Fault::Drop);
        EXPECT_NE(Verify(signature), QCERT_OK);
        EXPECT_EQ(c.asked(), 2);
        dead.SetFault("/p.crl", HttpTestServer::Fault::Hang);
        pki_.Server().SetFault("/issuing.cer", HttpTestServer::Fault::Hang);
    }
}

}  // namespace
}  // namespace zorp1test
