// The chooser's searches as the crypto library sees them (the request blocks) and what they
// make of its answers, over a scripted library.
#include <gtest/gtest.h>

#include <cstring>

#include "configuration/core/CertificateSearch.h"

namespace daskel::configuration {
namespace {

// Owns the text and bytes that FindCert hands out as raw pointers, so a certificate must stay in
// place and unchanged while a result built from it is in use.
struct Certificate {
    std::string subject;
    uint8_t keyUsage;
    std::string serial;
    std::vector<uint8_t> id;
};

// Answers every search with `code` and, for 0, the certificates; records the requests.
class ScriptedLibrary : public CryptoLibrary {
  public:
    // Any value other than 0 makes FindCert return before it touches the result, so the
    // certificates play no part then.
    uint32_t code = 0;
    std::vector<Certificate> certificates;
    std::vector<FindCertRequest> requests;
    // Subjects are copied during the call because a recorded request keeps only the pointer, whose
    // text may be gone once the search has returned.
    std::vector<std::string> texts;
    // Counts releases after failed searches as well as successful ones, which lets a test compare
    // it with the number of searches made.
    int freed = 0;

    uint32_t Initialize(const std::string&, uint32_t, LibraryContextHandle&) override { return 0; }
    uint32_t Uninitialize(LibraryContextHandle) override { return 0; }
    uint32_t RefreshCrls(LibraryContextHandle, std::string&) override { return 0; }
    uint32_t FindCert(LibraryContextHandle, const FindCertRequest& request,
                      FindCertResult& result) override {
        requests.push_back(request);
        texts.push_back(request.Subject ? request.Subject : "(null)");
        if (code != 0) {
            return code;
        }
        // Rebuilding the list starts each entry from zero, so fields not set below stay zero. It
        // also ends the life of the entries given out by the previous search.
        entries_.assign(certificates.size(), CertificateEntry{});
        for (size_t i = 0; i < certificates.size(); ++i) {
            Certificate& c = certificates[i];
            entries_[i].Subject = c.subject.data();
            entries_[i].KeyUsage = c.keyUsage;
            entries_[i].SerialText = c.serial.data();
            entries_[i].IdLength = static_cast<uint32_t>(c.id.size());
            entries_[i].Id = c.id.data();
        }
        result.Count = static_cast<uint32_t>(entries_.size());
        result.Entries = entries_.data();
        return 0;
    }
    // Nothing is deallocated here: the entries belong to this object, so a release only empties
    // the caller's view and is counted.
    uint32_t FreeFindResult(LibraryContextHandle, FindCertResult& result) override {
        ++freed;
        result = FindCertResult{};
        return 0;
    }

  private:
    // Backs the Entries pointer of the latest result, so it has to be a member and not a local of
    // FindCert.
    std::vector<CertificateEntry> entries_;
};

// The bytes a request holds besides the named fields must be zero.
bool OnlyNamedFields(const FindCertRequest& request) {
    // Works on a copy so that the recorded request stays intact. Once the four named fields are
    // cleared, comparing raw bytes also catches a stray value in a field that this test does not
    // know by name.
    FindCertRequest copy = request;
    copy.Flags = 0;
    copy.Purpose = 0;
    copy.Subject = nullptr;
    copy.Fields = 0;
    static const FindCertRequest zero{};
    return std::memcmp(&copy, &zero, sizeof zero) == 0;
}

CryptoSettings Settings(int32_t signerMode, int32_t notUseLdap = 0) {
    CryptoSettings s;
    s.SignerMode = signerMode;
    s.NotUseLDAP = notUseLdap;
    return s;
}

TEST(CertificateSearch, RequestsCarryTheValuesOfEachSearch) {
    ScriptedLibrary library;
    // With nothing found, each call still records its request but brings back no entries, so the
    // test depends on the requests alone.
    library.code = QCERT_E_NOT_FOUND;
    std::vector<std::string> subjects, serials, ids;
    ProbeLdap(library, nullptr);
    FindAllLocalCertificates(library, nullptr, Settings(0), subjects);
    FindAllLocalCertificates(library, nullptr, Settings(1), subjects);
    FindCertificatesBySubject(library, nullptr, Settings(0), true, "CN=A", serials, ids);
    FindCertificatesBySubject(library, nullptr, Settings(1), true, "CN=A", serials, ids);
    FindCertificatesBySubject(library, nullptr, Settings(1, 1), true, "CN=A", serials, ids);
    FindCertificatesBySubject(library, nullptr, Settings(0), false, "CN=A", serials, ids);
    FindCertificatesByFilter(library, nullptr, Settings(0), "*", subjects);
    FindCertificatesByFilter(library, nullptr, Settings(1), "O=a*", subjects);
    // Rows follow the order of the calls above. Signer mode 1 adds 0x100 to the flags: 0 becomes
    // 0x100, 0x4 becomes 0x104 and 0xE04 becomes 0xF04. In the searches by subject, 0x4 is there
    // only when the directory answered and NotUseLDAP is 0. The whole-store searches pass no
    // subject, recorded as "(null)", and a lone "*" is sent as "*=*".
    const struct {
        uint32_t flags, purpose, fields;
        const char* text;
    } expected[] = {
        {0xE04, 0, 4, "CN=QQQ,C=RU"},
        {0, 0, 0x84, "(null)"},
        {0x100, 0, 0x84, "(null)"},
        {0x4, 4, 0x28084, "CN=A"},
        {0x104, 4, 0x28084, "CN=A"},
        {0x100, 4, 0x28084, "CN=A"},  // the CS profile does without a directory
        {0, 4, 0x28084, "CN=A"},      // the directory did not answer the probe
        {0xE04, 4, 0x84, "*=*"},
        {0xF04, 4, 0x84, "O=a*"},
    };
    // Must stop the test on a mismatch, since the loop indexes the recorded requests and texts by
    // the rows of the table.
    ASSERT_EQ(library.requests.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(library.requests[i].Flags, expected[i].flags);
        EXPECT_EQ(library.requests[i].Purpose, expected[i].purpose);
        EXPECT_EQ(library.requests[i].Fields, expected[i].fields);
        EXPECT_EQ(library.texts[i], expected[i].text);
        EXPECT_TRUE(OnlyNamedFields(library.requests[i]));
    }
    // All of these searches failed, so this shows that a result is released on the error path too.
    EXPECT_EQ(library.freed, static_cast<int>(std::size(expected))) << "every result released";
}

TEST(CertificateSearch, NothingFoundIsAnAnswerExceptForTheWholeStore) {
    ScriptedLibrary library;
    library.code = QCERT_E_NOT_FOUND;
    // The leftover entry shows that a search empties its output list even when it returns an
    // error.
    std::vector<std::string> subjects = {"stale"}, serials, ids;
    EXPECT_EQ(FindAllLocalCertificates(library, nullptr, Settings(0), subjects), QCERT_E_NOT_FOUND);
    EXPECT_TRUE(subjects.empty());
    EXPECT_EQ(FindCertificatesByFilter(library, nullptr, Settings(0), "CN=x", subjects), 0u);
    EXPECT_EQ(FindCertificatesBySubject(library, nullptr, Settings(0), true, "CN=x", serials, ids),
              0u);
    EXPECT_TRUE(serials.empty());
    // Finding nothing still means that the directory replied; the unreachable code below is what
    // counts as no answer, and the filter search passes that code on instead of turning it into 0.
    EXPECT_TRUE(LdapAnswered(ProbeLdap(library, nullptr)));
    library.code = QCERT_E_LDAP_UNREACHABLE;
    EXPECT_FALSE(LdapAnswered(ProbeLdap(library, nullptr)));
    EXPECT_EQ(FindCertificatesByFilter(library, nullptr, Settings(0), "CN=x", subjects),
              QCERT_E_LDAP_UNREACHABLE);
}

TEST(CertificateSearch, RecipientsNeedAnEncryptionKeySignersDoNot) {
    ScriptedLibrary library;
    // The first two subjects differ only in letter case and the second key can only sign, so
    // subject matching and key usage are tested apart.
    library.certificates = {{"CN=Ivanov,C=RU", QCERT_KU_KEY_ENCIPHERMENT, "01", {0x0A, 0xFF}},
                            {"cn=IVANOV,c=ru", QCERT_KU_DIGITAL_SIGNATURE, "02", {0x01}},
                            {"CN=Other,C=RU", QCERT_KU_KEY_AGREEMENT, "03", {0x02}}};
    std::vector<std::string> serials, ids, subjects;
    // Mode 0 keeps "01" alone: "02" matches the subject but has no encryption usage, and "03" has
    // another subject. The id bytes 0x0A, 0xFF come back as "0A:FF".
    ASSERT_EQ(FindCertificatesBySubject(library, nullptr, Settings(0), true, "CN=Ivanov,C=RU",
                                        serials, ids),
              0u);
    EXPECT_EQ(serials, (std::vector<std::string>{"01"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"0A:FF"}));
    // The output lists still hold the previous answer. Getting "01", "02" and not "01", "01", "02"
    // shows that they are replaced, not appended to.
    ASSERT_EQ(FindCertificatesBySubject(library, nullptr, Settings(1), true, "CN=Ivanov,C=RU",
                                        serials, ids),
              0u);
    EXPECT_EQ(serials, (std::vector<std::string>{"01", "02"})) << "letter case aside";
    // Key agreement counts as an encryption usage just as key encipherment does, so
    // "CN=Other,C=RU" is listed, while the signature-only certificate adds no subject.
    ASSERT_EQ(FindAllLocalCertificates(library, nullptr, Settings(0), subjects), 0u);
    EXPECT_EQ(subjects, (std::vector<std::string>{"CN=Ivanov,C=RU", "CN=Other,C=RU"}));
}

TEST(CertificateSearch, InitializeFlagsFollowTheCsProfile) {
    CryptoSettings s;
    // The second argument alone decides the top bit, 0x80000000; 0x40 is present either way.
    EXPECT_EQ(InitializeFlags(s, true), 0x80000040u);
    EXPECT_EQ(InitializeFlags(s, false), 0x40u);
    s.NotCopyToLocal = 1;
    s.UseAIA = 1;
    s.NotUseLDAP = 1;
    s.NotLoadCrl = 1;
    // The four settings together add 0x427 to the 0x80000040 seen above.
    EXPECT_EQ(InitializeFlags(s, true), 0x80000467u);  // no lists refreshed nor fetched
    ProfileSettings profile;
    // The profile's lists run in parallel, one position per CS profile, so index 1 below must pick
    // "B", 1 and 24 together.
    profile.ZCSProfile = {"A", "B"};
    profile.NotUseLDAP = {0, 1};
    profile.CrlUpdatePeriod = {1, 24};
    const CryptoSettings b = CryptoSettingsOf(profile, 1, 0);
    EXPECT_EQ(b.CsProfile, "B");
    EXPECT_EQ(b.NotUseLDAP, 1);
    EXPECT_EQ(b.CrlUpdatePeriod, 24);
    EXPECT_EQ(b.SignerMode, 0);
}

}  // namespace
}  // namespace daskel::configuration
