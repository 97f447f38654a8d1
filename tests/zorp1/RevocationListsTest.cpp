// Revocation lists that fail closed: every list fetched while a chain is checked is checked
// with (a run-out one never counts as an answer), a list that is there and cannot be used
// leaves the status unknown and says why, BER lists are read, deltas apply over their base,
// partitions are fetched from their own point, and a list dated ahead is neither stored nor
// used. The openssl command judges the decisions it can make.
#include <map>
#include <regex>

#include "TrustTestSupport.h"

namespace zorp1test {
namespace {

class RevocationListsTest : public TrustTest {
  protected:
    void SetUp() override {
        TrustTest::SetUp();
        rootList_ = ServedList("root");
    }

    // A list of `issuer` as `spec` says, in a file of the work folder.
    fs::path ListFile(const std::string& name, const std::string& issuer, const CrlSpec& spec) {
        const fs::path file = work_ / name;
        TestPki::Get().WriteCrl(file, Who(issuer), spec);
        return file;
    }
    // The CRL folder holds the root's current list and these.
    void FolderHolds(const std::vector<fs::path>& lists) {
        ClearCrlFolder();
        fs::copy_file(rootList_, pki_.CrlFolder() / "root.crl");
        for (const auto& list : lists) {
            fs::copy_file(list, pki_.CrlFolder() / list.filename());
        }
    }
    // A signature by `who` with its issuing CA carried along, as partners sign.
    fs::path SignedCarrying(const std::string& who, const std::string& ca) {
        return OpensslSigned(who, " -certfile " + Quote(Who(ca).certificate));
    }

    fs::path rootList_;
};

INSTANTIATE_TEST_SUITE_P(Keys, RevocationListsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gost" : "rsa"; });

// After any list is taken or fetched the chain is checked again with it, and a list that has
// run out is no answer: a first point that lags behind (its list run out) does not hide the
// current list of the next point, at the signer's depth or at its CA's; a list that waited
// for its issuer and has run out does not stand in for the current one. Every signature of
// the revoked signer is refused, the first one included, as openssl refuses it with the
// current lists.
TEST_P(RevocationListsTest, EveryListTakenIsCheckedWithAndARunOutListIsNoAnswer) {
    CrlSpec lagging;
    lagging.lastUpdate = -9 * kDay;
    lagging.nextUpdate = -2 * kDay;
    auto serveLagging = [&](const std::string& path, const std::string& ca) {
        pki_.Server().ServeFile(path, ReadBytes(ListFile(ca + "-lagging.crl", ca, lagging)),
                                "application/pkix-crl");
        return "URI:" + pki_.Server().Url(path) +
               ",URI:" + pki_.Server().Url(TwoLevelPki::ListPath(ca));
    };
    // At the signer's depth.
    pki_.IssuePerson("mirrored", "issuing-ca", -3600, 365 * kDay,
                     serveLagging("/mirror/issuing.crl", "issuing-ca"));
    pki_.Revoke("issuing-ca", "mirrored");
    // At its CA's depth: the root's list, first from a lagging mirror, revokes the CA.
    pki_.IssueCa("mirrored-ca", "root", serveLagging("/mirror/root.crl", "root"));
    pki_.Revoke("root", "mirrored-ca");
    pki_.IssuePerson("under-mirrored-ca", "mirrored-ca");
    // A partner's list that waited for its issuer and ran out while nobody looked.
    pki_.IssueCa("partner-ca");
    pki_.IssuePerson("partner-revoked", "partner-ca");
    pki_.Revoke("partner-ca", "partner-revoked");

    struct Case {
        const char* name;
        std::string who;
        std::string ca;
    };
    const Case cases[] = {
        {"lagging first point", "mirrored", "issuing-ca"},
        {"lagging first point of the CA", "under-mirrored-ca", "mirrored-ca"},
        {"waiting run-out list", "partner-revoked", "partner-ca"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        if (c.ca == "partner-ca") {
            fs::copy_file(ListFile("partner-stale.crl", "partner-ca", lagging),
                          pki_.CrlFolder() / "cdp-partner.crl");
        }
        Open("operator", QCERT_INIT_NO_COPY_TO_LOCAL);
        const fs::path first = SignedCarrying(c.who, c.ca);
        const fs::path second = SignedCarrying(c.who, c.ca);
        EXPECT_EQ(Verify(first), QCERT_E_CERT_REVOKED) << StackText(Ctx());
        EXPECT_EQ(Verify(second), QCERT_E_CERT_REVOKED) << StackText(Ctx());
        const std::string refusal =
            OpensslRefusal(c.who, {ServedList("root"), ServedList(c.ca)}, {}, c.ca);
        EXPECT_NE(refusal.find("certificate revoked"), std::string::npos) << refusal;
    }
}

// A list of the folder that is damaged never lets the signer it revokes pass: cut short
// anywhere, one bit changed anywhere, a length octet one more or one less. Each check fails
// and names the file; the list whole revokes.
TEST_P(RevocationListsTest, DamagedListsNeverLetTheRevokedSignerPass) {
    CrlSpec spec;
    spec.revoked = {&Who("revoked")};
    const Bytes whole = ReadBytes(ListFile("issuing.crl", "issuing-ca", spec));
    const fs::path signature = OpensslSigned("revoked");
    ProfileSpec profile = pki_.Spec("damaged", "operator");
    RegisterProfile("damaged", profile);
    auto decide = [&](const Bytes& list) {
        WriteBytes(pki_.CrlFolder() / "issuing.crl", list);
        ContextGuard ctx;
        EXPECT_EQ(
            QCERT_Initialize(
                "damaged", QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH | QCERT_INIT_NO_CRL_FETCH,
                ctx.Out()),
            QCERT_OK);
        VerifyParams vp = zorp1test::Verify(QCERT_VERIFY_PKCS7);
        VerifyResult result{};
        const uint32_t rc =
            QCERT_VerifyFile(ctx.Get(), &vp, nullptr, signature.c_str(), nullptr, &result);
        QCERT_FreeVerifyResult(ctx.Get(), &result);
        return std::make_pair(rc, StackText(ctx.Get()));
    };
    FolderHolds({});
    EXPECT_EQ(decide(whole).first, QCERT_E_CERT_REVOKED);

    std::vector<std::pair<std::string, Bytes>> damaged;
    for (size_t cut = 1; cut < whole.size(); cut += 3) {
        damaged.emplace_back("cut at " + std::to_string(cut),
                             Bytes(whole.begin(), whole.begin() + cut));
    }
    for (size_t at = 0; at < whole.size(); ++at) {
        Bytes flipped = whole;
        flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
        damaged.emplace_back("bit " + std::to_string(at % 8) + " of octet " + std::to_string(at),
                             flipped);
    }
    // The last length octet of the list, of its signed part and of its entries.
    const Tlv outer = ReadTlv(whole, 0);
    const Tlv tbs = ReadTlv(whole, outer.header);
    std::vector<size_t> lengths = {outer.header - 1, tbs.start + tbs.header - 1};
    for (const Tlv& field : Children(whole, tbs)) {
        lengths.push_back(field.start + field.header - 1);
    }
    for (const size_t at : lengths) {
        for (const int by : {-1, 1}) {
            Bytes edited = whole;
            edited[at] = static_cast<uint8_t>(edited[at] + by);
            damaged.emplace_back(
                "length at " + std::to_string(at) + (by > 0 ? " one more" : " one less"), edited);
        }
    }
    int passed = 0;
    for (const auto& [what, list] : damaged) {
        const auto [rc, stack] = decide(list);
        if (rc == QCERT_OK) {
            ++passed;
            ADD_FAILURE() << what << " let the revoked signer pass";
        } else if (rc != QCERT_E_CERT_REVOKED) {
            EXPECT_EQ(rc, QCERT_E_REVOCATION_UNKNOWN) << what << "\n" << stack;
            EXPECT_NE(stack.find("issuing.crl: the list of "), std::string::npos) << what << "\n"
                                                                                  << stack;
        }
    }
    EXPECT_EQ(passed, 0) << "of " << damaged.size();
    ::testing::Test::RecordProperty("damaged_lists", static_cast<int>(damaged.size()));
}

// A list in BER with indefinite lengths, which openssl reads, is read too: it revokes whom it
// lists and no one else.
TEST_P(RevocationListsTest, BerListIsReadAsOpensslReadsIt) {
    CrlSpec spec;
    spec.revoked = {&Who("revoked")};
    spec.ber = true;
    const fs::path list = ListFile("issuing.crl", "issuing-ca", spec);
    ASSERT_EQ(ReadBytes(list)[1], 0x80);  // an indefinite length
    FolderHolds({list});
    Open("operator", QCERT_INIT_NO_CRL_FETCH);
    EXPECT_EQ(Verify(OpensslSigned("revoked")), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("partner")), QCERT_OK) << StackText(Ctx());
    EXPECT_NE(OpensslRefusal("revoked", {rootList_, list}).find("certificate revoked"),
              std::string::npos);
    EXPECT_EQ(OpensslRefusal("partner", {rootList_, list}), "");
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
}

// A serial written with a leading zero octet makes the list unusable as a whole, as openssl
// cannot read it; it never hides the entry of the certificate it names.
TEST_P(RevocationListsTest, SerialNotMinimallyEncodedMakesTheWholeListUnusable) {
    CrlSpec spec;
    spec.revoked = {&Who("revoked")};
    spec.paddedSerial = true;
    const fs::path list = ListFile("issuing.crl", "issuing-ca", spec);
    // With lists fetched, the current list of the point revokes the signer first; whoever
    // else the list could speak of stays unknown.
    for (const uint32_t flags : {0u, QCERT_INIT_NO_CRL_FETCH}) {
        FolderHolds({list});
        Open("operator", flags);
        for (const char* who : {"revoked", "partner"}) {
            SCOPED_TRACE(who);
            const uint32_t rc = Verify(OpensslSigned(who));
            if (flags == 0 && std::string(who) == "revoked") {
                EXPECT_EQ(rc, QCERT_E_CERT_REVOKED) << StackText(Ctx());
                continue;
            }
            EXPECT_EQ(rc, QCERT_E_REVOCATION_UNKNOWN) << StackText(Ctx());
            EXPECT_NE(StackText(Ctx()).find(
                          "issuing.crl: the list of " + Who("issuing-ca").subject +
                          " cannot be used: entry 1 has a serial number that is not minimally "
                          "encoded"),
                      std::string::npos)
                << StackText(Ctx());
            EXPECT_NE(OpensslRefusal(who, {rootList_, list}), "");
        }
    }
}

// A delta list applies over the complete list it goes with: what it adds is revoked, what it
// takes off (removeFromCRL) is released where openssl applies deltas too; a delta without
// its complete list, or one that needs a newer one, leaves the status unknown. Never is it a
// complete list of its own. openssl (-extended_crl -use_deltas) decides alike, or is less
// strict where it passes a delta over for want of a freshestCRL pointer.
TEST_P(RevocationListsTest, DeltaListsApplyOverTheirBase) {
    const std::string point = pki_.Server().Url("/issuing-delta.crl");
    struct Case {
        const char* name;
        bool base;           // the complete list (number 5) is there
        bool baseRevokes;    // it revokes the signer (certificateHold, say)
        bool freshest;       // it names where its deltas are published
        long deltaOf;        // the delta (number 6) goes with this complete list
        bool deltaRevokes;   // the delta revokes the signer
        bool deltaReleases;  // the delta takes the signer off
        uint32_t expected;
        bool opensslRefuses;
    };
    const Case cases[] = {
        {"delta revokes", true, false, true, 5, true, false, QCERT_E_CERT_REVOKED, true},
        {"delta revokes, no pointer", true, false, false, 5, true, false, QCERT_E_CERT_REVOKED,
         false},
        {"base revokes, delta silent", true, true, true, 5, false, false, QCERT_E_CERT_REVOKED,
         true},
        {"delta releases", true, true, true, 5, false, true, QCERT_OK, false},
        {"delta releases, no pointer", true, true, false, 5, false, true, QCERT_E_CERT_REVOKED,
         true},
        {"delta alone", false, false, true, 5, true, false, QCERT_E_REVOCATION_UNKNOWN, true},
        {"delta of a newer base", true, false, true, 6, false, false, QCERT_E_REVOCATION_UNKNOWN,
         false},
    };
    const fs::path signature = OpensslSigned("revoked");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> lists;
        if (c.base) {
            CrlSpec base;
            base.number = 5;
            base.lastUpdate = -2 * kDay;
            base.freshestUri = c.freshest ? point : "";
            if (c.baseRevokes) {
                base.revoked = {&Who("revoked")};
            }
            lists.push_back(ListFile("issuing.crl", "issuing-ca", base));
        }
        CrlSpec delta;
        delta.number = c.deltaOf == 6 ? 7 : 6;
        delta.deltaOf = c.deltaOf;
        delta.nextUpdate = kDay;
        if (c.deltaRevokes) {
            delta.revoked = {&Who("revoked")};
        }
        if (c.deltaReleases) {
            delta.released = {&Who("revoked")};
        }
        lists.push_back(ListFile("issuing-delta.crl", "issuing-ca", delta));
        FolderHolds(lists);
        Open("operator", QCERT_INIT_NO_CRL_FETCH);
        EXPECT_EQ(Verify(signature), c.expected) << StackText(Ctx());
        lists.push_back(rootList_);
        EXPECT_EQ(OpensslRefusal("revoked", lists, " -extended_crl -use_deltas") != "",
                  c.opensslRefuses);
    }
}

// An issuing CA that partitions its list by distribution point: each certificate's status
// comes from the list its own point serves, fetched from that point the first time it is
// needed and replacing only itself; a CS profile that keeps to its folder, holding only the
// other part, cannot tell (as openssl says "different CRL scope").
TEST_P(RevocationListsTest, PartitionsAreFetchedFromTheirOwnPointAndReplaceOnlyThemselves) {
    const std::string pointA = pki_.Server().Url("/part-a.crl");
    const std::string pointB = pki_.Server().Url("/part-b.crl");
    pki_.IssuePerson("a-good", "issuing-ca", -3600, 365 * kDay, "URI:" + pointA);
    pki_.IssuePerson("a-revoked", "issuing-ca", -3600, 365 * kDay, "URI:" + pointA);
    pki_.IssuePerson("b-good", "issuing-ca", -3600, 365 * kDay, "URI:" + pointB);
    pki_.IssuePerson("b-revoked", "issuing-ca", -3600, 365 * kDay, "URI:" + pointB);
    auto part = [&](const std::string& name, const std::string& point, const std::string& who,
                    long age) {
        CrlSpec spec;
        spec.scopeUri = point;
        spec.revoked = {&Who(who)};
        spec.lastUpdate = -age;
        return ListFile(name, "issuing-ca", spec);
    };
    const fs::path a = part("part-a.crl", pointA, "a-revoked", 3600);
    const fs::path b = part("part-b.crl", pointB, "b-revoked", 3600);
    pki_.Server().ServeFile("/part-a.crl", ReadBytes(a), "application/pkix-crl");
    pki_.Server().ServeFile("/part-b.crl", ReadBytes(b), "application/pkix-crl");
    FolderHolds({});
    Open("a-good");  // a CS profile whose own list is a part too
    const std::map<std::string, uint32_t> expected = {{"a-good", QCERT_OK},
                                                      {"a-revoked", QCERT_E_CERT_REVOKED},
                                                      {"b-good", QCERT_OK},
                                                      {"b-revoked", QCERT_E_CERT_REVOKED}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& [who, rc] : expected) {
            SCOPED_TRACE(who);
            EXPECT_EQ(Verify(OpensslSigned(who)), rc) << StackText(Ctx());
            EXPECT_EQ(OpensslRefusal(who, {rootList_, a, b}) == "", rc == QCERT_OK);
        }
    }
    EXPECT_EQ(pki_.Server().Requests("/part-a.crl"), 1);
    EXPECT_EQ(pki_.Server().Requests("/part-b.crl"), 1);
    EXPECT_EQ(StoredLists().size(), 3u);  // the root's and the two parts

    // A refresh renews each part from its point: a newer part B replaces B alone.
    const fs::path newerB = part("part-b-newer.crl", pointB, "b-good", 60);
    pki_.Server().ServeFile("/part-b.crl", ReadBytes(newerB), "application/pkix-crl");
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(Verify(OpensslSigned("a-revoked")), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("b-good")), QCERT_E_CERT_REVOKED) << StackText(Ctx());

    // Keeping to the folder, with part A alone: B's people cannot be told.
    FolderHolds({a});
    Open("a-good", QCERT_INIT_NO_CRL_FETCH);
    EXPECT_EQ(Verify(OpensslSigned("a-good")), QCERT_OK) << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("b-good")), QCERT_E_REVOCATION_UNKNOWN);
    EXPECT_NE(StackText(Ctx()).find("are of other parts of its certificates"), std::string::npos)
        << StackText(Ctx());
    EXPECT_NE(OpensslRefusal("b-good", {rootList_, a}).find("different CRL scope"),
              std::string::npos);
}

// A list whose thisUpdate lies more than five minutes ahead of the clock is neither stored nor
// used, and the refresh says so: the status of its issuer's people is unknown meanwhile, and
// the corrected list, once served, takes effect at the next refresh. A list five minutes
// ahead or less counts.
TEST_P(RevocationListsTest, ListDatedAheadIsNeitherStoredNorUsed) {
    CrlSpec ahead;
    ahead.lastUpdate = 3 * kDay;
    ahead.nextUpdate = 10 * kDay;
    const fs::path wrong = ListFile("ahead.crl", "issuing-ca", ahead);
    pki_.Server().ServeFile("/issuing.crl", ReadBytes(wrong), "application/pkix-crl");
    StartAfresh();
    Open("operator");
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_E_CRL_UNUSABLE) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("its thisUpdate [^;]+ lies 43[0-9]{2} minutes "
                                                   "ahead of the local clock")))
        << text;
    EXPECT_EQ(StoredLists().size(), 1u);  // the root's
    const fs::path revoked = OpensslSigned("revoked");
    EXPECT_EQ(Verify(revoked), QCERT_E_REVOCATION_UNKNOWN) << StackText(Ctx());
    EXPECT_NE(OpensslRefusal("revoked", {rootList_, wrong}).find("CRL is not yet valid"),
              std::string::npos);

    CrlSpec corrected;
    corrected.revoked = {&Who("revoked")};
    pki_.Server().ServeFile("/issuing.crl",
                            ReadBytes(ListFile("corrected.crl", "issuing-ca", corrected)),
                            "application/pkix-crl");
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());

    CrlSpec nearly;
    nearly.revoked = {&Who("revoked")};
    nearly.lastUpdate = 4 * 60;
    FolderHolds({ListFile("issuing.crl", "issuing-ca", nearly)});
    Open("operator", QCERT_INIT_NO_CRL_FETCH);
    EXPECT_EQ(Verify(revoked), QCERT_E_CERT_REVOKED) << StackText(Ctx());
    EXPECT_EQ(Verify(OpensslSigned("partner")), QCERT_OK) << StackText(Ctx());
}

// Why a list is refused says what is wrong with it: another key of its issuer's name signed
// it, its signature is damaged, or the CA whose key verifies it may not sign lists.
TEST_P(RevocationListsTest, RefusalsSayWhatIsWrongWithTheList) {
    CrlSpec plain;
    CrlSpec forged;
    forged.signer = &Who("revoked-ca");
    Bytes damaged = ReadBytes(ListFile("damaged.crl", "issuing-ca", plain));
    damaged[damaged.size() - 3] ^= 0x01;  // inside the signature value
    WriteBytes(work_ / "damaged.crl", damaged);
    const std::string issuer = Who("issuing-ca").subject;
    const std::string keyText = "key [0-9A-F]{40}";
    struct Case {
        const char* name;
        fs::path list;
        std::string text;
    };
    const Case cases[] = {
        {"another key", ListFile("forged.crl", "issuing-ca", forged),
         "forged.crl: the list of " + issuer + " cannot be used: its signature \\(" + keyText +
             "\\) does not verify with the key of its issuer " + issuer + " \\(" + keyText + "\\)"},
        {"damaged signature", work_ / "damaged.crl",
         "damaged.crl: the list of " + issuer + " cannot be used: its signature \\(" + keyText +
             "\\) does not verify with the key of its issuer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderHolds({c.list});
        Open("operator", QCERT_INIT_NO_CRL_FETCH);
        std::string text;
        EXPECT_EQ(Refresh(&text), QCERT_E_CRL_UNTRUSTED);
        EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << text;
        EXPECT_EQ(text.find("allowed to sign"), std::string::npos) << text;
    }
}

// A negative serial is written with its sign: the texts name the certificate truly, and a
// list names it as it is.
TEST_P(RevocationListsTest, NegativeSerialKeepsItsSign) {
    const PkiIdentity who = pki_.IssuePerson("negative", "issuing-ca", -3600, 365 * kDay, {}, true);
    ASSERT_EQ(who.serial.front(), '-');
    pki_.Revoke("issuing-ca", "negative");
    StartAfresh();
    Open("operator");
    EXPECT_EQ(Verify(OpensslSigned("negative")), QCERT_E_CERT_REVOKED);
    EXPECT_NE(StackText(Ctx()).find("(serial " + who.serial + ")"), std::string::npos)
        << StackText(Ctx());
}

}  // namespace
}  // namespace zorp1test
