// Certificate search in a real directory (slapd on 127.0.0.1): the searches the handler and
// the certificate chooser make, escaping, TLS, binds, caching, and directories that are
// down, slow or misconfigured.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "DirectoryFixture.h"
#include "ZorpTestSupport.h"

namespace zorp1test {
namespace {

// Certificates beyond the test PKI's users, for the filter and escaping cases.
struct ExtraCertificates {
    // The comma inside the organisation is part of the value, so code that splits a subject at
    // every comma would break it into "O=Beta" and "Ltd".
    fs::path beta;      // CN=Petrov Petr,O=Beta, Ltd,C=RU
    // A bare asterisk is also the filter wildcard. Searched for without escaping, this name would
    // match every entry that has a cn.
    fs::path gamma;     // CN=*,O=Gamma,C=RU
    fs::path alpha;     // INN, SNILS and title
    fs::path odd;       // CN=Odd (name) * \ here,O=daskel test,C=RU
    fs::path liar;      // an entry whose cn does not name its certificate
    fs::path stranger;  // CN=Stranger,O=daskel test,C=RU, from a CA nobody trusts

    // The local static is built on the first call and shared by all later ones, so the
    // certificates are issued once per test process and their paths stay the same.
    static const ExtraCertificates& Get() {
        static const ExtraCertificates extra;
        return extra;
    }

  private:
    ExtraCertificates() {
        const fs::path folder = MakeTempFolder("ldap-extra");
        const TestPki& pki = TestPki::Get();
        beta = folder / "beta.pem";
        pki.IssueRsaCertificate({{"C", "RU"}, {"O", "Beta, Ltd"}, {"CN", "Petrov Petr"}}, beta);
        gamma = folder / "gamma.pem";
        pki.IssueRsaCertificate({{"C", "RU"}, {"O", "Gamma"}, {"CN", "*"}}, gamma);
        alpha = folder / "alpha.pem";
        // Subject text lists the attributes in the reverse of this order and shows title as T, so
        // this list must stay in step with kAlpha, which runs from SNILS back to C.
        pki.IssueRsaCertificate({{"C", "RU"},
                                 {"O", "Alpha"},
                                 {"title", "Director"},
                                 {"CN", "Sidorov Semen"},
                                 {"INN", "770000000000"},
                                 {"SNILS", "12345678901"}},
                                alpha);
        odd = folder / "odd.pem";
        pki.IssueRsaCertificate({{"C", "RU"}, {"O", "daskel test"}, {"CN", "Odd (name) * \\ here"}},
                                odd);
        liar = folder / "liar.pem";
        pki.IssueRsaCertificate({{"C", "RU"}, {"O", "Delta"}, {"CN", "Honest Name"}}, liar);
        // This CA lives only in the temporary folder and is used just to sign the next
        // certificate, which therefore has a well-formed issuer that the profile does not know.
        const PkiIdentity strangerCa =
            pki.IssueIdentity({.id = "stranger-ca",
                               .cn = "Stranger CA",
                               .ca = true,
                               .keyUsage = "critical,keyCertSign,cRLSign"},
                              folder);
        // The key usage allows encryption, so a recipient search can refuse this certificate only
        // for its issuer, which is the reason the tests look for on the stack.
        stranger = pki.IssueIdentity({.id = "stranger",
                                      .cn = "Stranger",
                                      .issuer = &strangerCa,
                                      .keyUsage = "critical,keyEncipherment,digitalSignature"},
                                     folder)
                       .certificate;
    }
};

// Each entry gives the cn, further attributes and certificate files that the server publishes. The
// server matches filters against these attributes, while the tests compare subjects taken from the
// certificates, so the two must agree except where a case wants them to differ.
std::vector<DirectoryEntry> AllEntries() {
    const ExtraCertificates& x = ExtraCertificates::Get();
    std::vector<DirectoryEntry> entries = TestDirectory::PkiEntries();
    entries.push_back({"Petrov Petr", {{"o", "Beta, Ltd"}}, {x.beta}});
    entries.push_back({"*", {{"o", "Gamma"}}, {x.gamma}});
    entries.push_back(
        {"Sidorov Semen",
         {{"o", "Alpha"}, {"title", "Director"}, {"inn", "770000000000"}, {"snils", "12345678901"}},
         {x.alpha}});
    entries.push_back({"Odd (name) * \\ here", {}, {x.odd}});
    // Only the cn disagrees with the certificate; the organisation is Delta in both. A search by O
    // can therefore find this entry, and a search by either common name cannot.
    entries.push_back({"Liar", {{"o", "Delta"}}, {x.liar}});
    entries.push_back({"Stranger", {}, {x.stranger}});
    return entries;
}

// These constants are compared byte for byte with the subjects that searches return, and also
// serve as search text. The comma in the value stands unescaped here.
const std::string kBeta = "CN=Petrov Petr,O=Beta, Ltd,C=RU";
const std::string kGamma = "CN=*,O=Gamma,C=RU";
const std::string kAlpha =
    "SNILS=12345678901,INN=770000000000,CN=Sidorov Semen,T=Director,O=Alpha,C=RU";
// The doubled backslash is one character in the string, the same as in the certificate and in the
// entry's cn.
const std::string kOdd = "CN=Odd (name) * \\ here,O=daskel test,C=RU";
const std::string kLiar = "CN=Honest Name,O=Delta,C=RU";
const std::string kStranger = "CN=Stranger,O=daskel test,C=RU";

// The id must be one that the test PKI issued. Taking the subject from there keeps the expected
// text equal to what the certificate holds.
std::string SubjectOf(const char* id) {
    return TestPki::Get().Identity(id).subject;
}

// A search request with its text, which the block points into.
struct Query {
    uint32_t flags;
    std::string text;
    uint32_t purpose;
    uint32_t fields;

    // The returned block borrows the characters of text, so the query must stay alive and
    // unchanged until the search returns. Building a new block per search also means that a test
    // may change the flags between two searches.
    FindCertRequest Block() const {
        FindCertRequest r{};
        r.Flags = flags;
        r.Purpose = purpose;
        // Empty text becomes a null pointer, not a pointer to an empty string.
        r.Subject = text.empty() ? nullptr : text.c_str();  // the whole store
        r.Fields = fields;
        return r;
    }
};

// The handler's recipient search with the directory allowed.
Query RecipientRequest(const std::string& subject) {
    // Without QCERT_FIND_ANY_USAGE the search accepts only certificates fit for encryption, so
    // rsa-sign is refused although the directory has it.
    return {QCERT_FIND_USE_LDAP, subject, 4, QCERT_FIELD_CERTIFICATE};
}

Query FilterRequest(const std::string& filter, bool signers) {
    // The signer flag only widens the answer: "CN=rsa*" gives four certificates without it and the
    // same four plus rsa-sign with it.
    return {QCERT_SEARCH_LDAP_FILTER | (signers ? QCERT_FIND_ANY_USAGE : 0u), filter, 4,
            QCERT_FIELDS_LIST};
}

Query ProbeRequest() {
    // No entry matches the probe text, so QCERT_E_NOT_FOUND is the answer of a healthy directory
    // and the other codes tell what is wrong with it.
    return {QCERT_SEARCH_LDAP_PROBE, QCERT_LDAP_PROBE_TEXT, 0, QCERT_FIELD_SUBJECT};
}

// One search on a context: its code and stack, and the subjects found.
struct Outcome {
    uint32_t code = 0;
    // A multiset keeps duplicates, because the two twin certificates share one subject and must
    // count as two.
    std::multiset<std::string> subjects;
    std::string stack;
};

// Every search in these tests runs through here, either by way of Find() on the fixture's context
// or directly on a context of the test's own.
Outcome FindOn(QCERT_CTX ctx, const Query& query) {
    Outcome o;
    const FindCertRequest request = query.Block();
    // Starting from zero means that the loop below does nothing if a failed search leaves the
    // result untouched.
    FindCertResult result{};
    o.code = QCERT_FindCert(ctx, &request, &result);
    for (uint32_t i = 0; i < result.Count; ++i) {
        // The subject is copied into a string of its own here, since the entries are released
        // right after the loop.
        o.subjects.insert(result.Entries[i].Subject);
    }
    QCERT_FreeFindResult(ctx, &result);
    // The stack belongs to the context, so it is read after this search and before another one can
    // run on the same context.
    o.stack = StackText(ReadStack(ctx));
    return o;
}

class DirectoryTest : public RegistryTest {
  protected:
    // A CS profile over the test PKI whose own store starts empty, so that what is found
    // comes from the directory.
    ProfileSpec Spec(const TestDirectory& directory, DirectoryAccess access, bool bind) {
        // Each call makes a new store folder, so a loop that calls this per case starts every case
        // with an empty store. Values set on the returned profile afterwards override what
        // Configure() put there, and must be set before the profile is registered.
        ProfileSpec spec = Pki().Spec("P", "rsa-both");
        spec.storeFolder = MakeTempFolder("ldap-store");
        directory.Configure(spec, access, bind);
        return spec;
    }
    // Opens the fixture's context and remembers its store folder for StoreSize(). A failed
    // ASSERT_EQ leaves only this function, not the test that called it.
    void Open(const ProfileSpec& spec, uint32_t flags = QCERT_INIT_OWN_KEY) {
        store_ = spec.storeFolder;
        RegisterProfile("p", spec);
        // The context is opened by the profile's own name, "P", not by the "p" it is registered
        // under. On failure there is no context to ask, so the stack is read with null.
        ASSERT_EQ(QCERT_Initialize(spec.profileName.c_str(), flags, ctx_.Out()), 0u)
            << StackText(ReadStack(nullptr));
    }
    Outcome Find(const Query& query) { return FindOn(ctx_.Get(), query); }
    size_t StoreSize() const {
        // Counts whatever lies in the folder, on the rule that one cached certificate is one file:
        // the twins add two. store_ must be set first, by Open() or by the test itself.
        return static_cast<size_t>(std::distance(fs::directory_iterator(store_), {}));
    }

    ContextGuard ctx_;
    fs::path store_;
};

TEST_F(DirectoryTest, RecipientSearchAsksTheDirectoryOnlyForWhatTheStoreLacksAndCachesIt) {
    TestDirectory directory(AllEntries());
    Open(Spec(directory, DirectoryAccess::Plain, false));
    struct Case {
        std::string subject;
        uint32_t code;
        size_t count;
        const char* why;
    };
    // The last column is text that must appear on the stack. Successful cases leave it empty, and
    // an empty string is found in any stack. "RSA ENCRYPT" fails because the subject must match
    // exactly, letter case included, even though LDAP compares cn without regard to case. In the
    // last case each special character becomes a backslash and its hex code: ")" is \29, "(" is
    // \28 and "*" is \2a, so "a)(cn=*" stays one plain value.
    const Case cases[] = {
        {SubjectOf("rsa-encrypt"), 0, 1, ""},
        {SubjectOf("gost-both"), 0, 1, ""},
        {SubjectOf("rsa-twin-1"), 0, 2, ""},  // one entry, two certificates
        {kGamma, 0, 1, ""},                   // "*" as a value finds itself only
        {kOdd, 0, 1, ""},                     // "(", ")", "*" and "\" in the value
        {kBeta, 0, 1, ""},
        {SubjectOf("rsa-sign"), QCERT_E_NOT_FOUND, 0, "no key encipherment"},
        {SubjectOf("rsa-expired"), QCERT_E_NOT_FOUND, 0, "validity"},
        {SubjectOf("rsa-revoked"), QCERT_E_NOT_FOUND, 0, "revoked"},
        {kStranger, QCERT_E_NOT_FOUND, 0, "issuer certificate"},
        {"CN=RSA ENCRYPT,O=daskel test,C=RU", QCERT_E_NOT_FOUND, 0, "(cn=RSA ENCRYPT)"},
        {"CN=Nobody,O=daskel test,C=RU", QCERT_E_NOT_FOUND, 0, "(cn=Nobody)"},
        {"CN=a)(cn=*,C=RU", QCERT_E_NOT_FOUND, 0, "(cn=a\\29\\28cn=\\2a)"},
    };
    // Running total of expected files. It goes 1, 2, 4, 5, 6, 7 over the successful cases and must
    // stay at 7 through all the refused ones.
    size_t cached = 0;
    for (const auto& c : cases) {
        const Outcome o = Find(RecipientRequest(c.subject));
        EXPECT_EQ(o.code, c.code) << c.subject << "\n" << o.stack;
        EXPECT_EQ(o.subjects.size(), c.count) << c.subject;
        for (const auto& s : o.subjects) {
            EXPECT_EQ(s, c.subject);
        }
        EXPECT_NE(o.stack.find(c.why), std::string::npos) << c.subject << "\n" << o.stack;
        cached += c.count;
        EXPECT_EQ(StoreSize(), cached) << c.subject << ": only usable answers are cached";
    }

    // What was cached is found without the directory.
    directory.Stop();
    // One RSA and one GOST certificate are looked up again with the server gone, so success can
    // only come from the store.
    for (const char* id : {"rsa-encrypt", "gost-both"}) {
        const Outcome o = Find(RecipientRequest(SubjectOf(id)));
        EXPECT_EQ(o.code, 0u) << id << "\n" << o.stack;
    }
    // rsa-both was not searched for above, so the store lacks it and the search has to go to the
    // directory. The answer must be that the directory is unreachable, not that nothing was found.
    const Outcome missing = Find(RecipientRequest(SubjectOf("rsa-both")));
    EXPECT_EQ(missing.code, QCERT_E_LDAP_UNREACHABLE) << missing.stack;
}

TEST_F(DirectoryTest, NothingIsCachedWhenTheContextOrTheRequestForbidsIt) {
    TestDirectory directory(AllEntries());
    Open(Spec(directory, DirectoryAccess::Plain, false));
    Query request = RecipientRequest(SubjectOf("rsa-encrypt"));
    // The certificate is still returned; the flag forbids only the copy into the store.
    request.flags |= QCERT_FIND_NO_COPY;
    EXPECT_EQ(Find(request).code, 0u);
    EXPECT_EQ(StoreSize(), 0u);
    // Filter searches (the chooser's lists) never fill the store.
    EXPECT_EQ(Find(FilterRequest("CN=rsa*", true)).code, 0u);
    EXPECT_EQ(StoreSize(), 0u);

    // This second context uses the same profile and so the same store folder, which is why
    // StoreSize() still watches the right place.
    ContextGuard noCopy;
    ASSERT_EQ(QCERT_Initialize("P", QCERT_INIT_OWN_KEY | QCERT_INIT_NO_COPY_TO_LOCAL, noCopy.Out()),
              0u);
    // With the request's own flag cleared, only the context's flag is left to prevent the copy.
    request.flags &= ~QCERT_FIND_NO_COPY;
    EXPECT_EQ(FindOn(noCopy.Get(), request).code, 0u);
    EXPECT_EQ(StoreSize(), 0u);

    // The same request on the ordinary context does fill the store. This shows that the zeros
    // above come from the two flags and not from caching that never works.
    EXPECT_EQ(Find(request).code, 0u);
    EXPECT_EQ(StoreSize(), 1u);
}

TEST_F(DirectoryTest, ContextWithoutDirectoryNeverAsksIt) {
    TestDirectory directory(AllEntries());
    Open(Spec(directory, DirectoryAccess::Plain, false), QCERT_INIT_OWN_KEY | QCERT_INIT_NO_LDAP);
    // The server is running and has the certificate, and the request allows the directory, but the
    // context's flag wins over the request's.
    EXPECT_EQ(Find(RecipientRequest(SubjectOf("rsa-encrypt"))).code, QCERT_E_NOT_FOUND);
    const Outcome probe = Find(ProbeRequest());
    EXPECT_EQ(probe.code, QCERT_E_NOT_FOUND);
    // The code alone is the same as that of a healthy directory, so only the stack text tells the
    // two situations apart.
    EXPECT_NE(probe.stack.find("without directory"), std::string::npos) << probe.stack;
}

// A filter has to hold for the certificate's subject and not only for the directory entry.
// Comparing whole multisets makes a surplus certificate fail a case just as a lacking one does.
TEST_F(DirectoryTest, FilterSearchesOfTheCertificateChooser) {
    TestDirectory directory(AllEntries());
    Open(Spec(directory, DirectoryAccess::Plain, false));
    const std::string both = SubjectOf("rsa-both");
    const std::string encrypt = SubjectOf("rsa-encrypt");
    const std::string sign = SubjectOf("rsa-sign");
    // Both twins have this subject, so it stands twice in each expected list that includes them.
    const std::string twin = SubjectOf("rsa-twin-1");
    const std::string ivanov = SubjectOf("gost-both");
    struct Case {
        const char* filter;
        bool signers;
        uint32_t code;
        std::multiset<std::string> subjects;
    };
    // Letter case is ignored, for Cyrillic too. A star may span any text inside one value: "b*a,*"
    // fits "Beta, Ltd" as "B", "et", "a,", " Ltd", and "123*901" fits 12345678901 with 45678 in
    // the middle. "CN=Sidorov Semen,*" finds nothing because the pattern is held against the CN
    // value alone, which has no comma. "petrov*" does not fit the start of the whole subject,
    // "CN=Petrov", but fits the value.
    const std::vector<Case> cases = {
        // Recipients: encryption certificates that are valid, trusted and not revoked.
        {"CN=rsa*", false, 0, {both, encrypt, twin, twin}},
        // Signers: every valid, trusted and unrevoked certificate.
        {"CN=rsa*", true, 0, {both, encrypt, sign, twin, twin}},
        {"cn=RSA Encrypt", false, 0, {encrypt}},
        {"CN=иванов*", false, 0, {ivanov}},
        {"CN=*ИВАН", false, 0, {ivanov}},
        {"O=beta, ltd", false, 0, {kBeta}},
        {"O=b*a,*", false, 0, {kBeta}},
        {"INN=77*", false, 0, {kAlpha}},
        {"SNILS=123*901", false, 0, {kAlpha}},
        {"T=director", false, 0, {kAlpha}},
        {"CN=Odd (name) * \\ here", false, 0, {kOdd}},
        // The entry's cn says Liar; the certificate's subject decides.
        {"CN=Liar", false, QCERT_E_NOT_FOUND, {}},
        {"CN=honest*", false, QCERT_E_NOT_FOUND, {}},
        {"O=Delta", false, 0, {kLiar}},
        // A certificate from the directory must chain to a trusted root, signers' too.
        {"CN=Stranger", true, QCERT_E_NOT_FOUND, {}},
        // A pattern alone: the whole subject or one of its values.
        {"petrov*", false, 0, {kBeta}},
        {"*gamma*", false, 0, {kGamma}},
        {"CN=Sidorov Semen,*", false, QCERT_E_NOT_FOUND, {}},
        // Text that would change an unescaped filter finds nothing.
        {"CN=a)(cn=*", false, QCERT_E_NOT_FOUND, {}},
        {"CN=*)(|(cn=*", false, QCERT_E_NOT_FOUND, {}},
        {"CN=\\2a", false, QCERT_E_NOT_FOUND, {}},
        {"O=Gamma)(objectClass=*", false, QCERT_E_NOT_FOUND, {}},
        {QCERT_LDAP_PROBE_TEXT, false, QCERT_E_NOT_FOUND, {}},
    };
    for (const auto& c : cases) {
        const Outcome o = Find(FilterRequest(c.filter, c.signers));
        EXPECT_EQ(o.code, c.code) << c.filter << "\n" << o.stack;
        EXPECT_EQ(o.subjects, c.subjects) << c.filter << "\n" << o.stack;
    }

    // Only chosen subjects are checked, each exactly once, so further certificates in the test PKI
    // do not upset this search. Expired and revoked ones must stay out even for signers.
    const Outcome everything = Find(FilterRequest(QCERT_FILTER_EVERYTHING, true));
    EXPECT_EQ(everything.code, 0u) << everything.stack;
    for (const auto& s : {both, sign, ivanov, kBeta, kGamma, kAlpha, kOdd, kLiar}) {
        EXPECT_EQ(everything.subjects.count(s), 1u) << s;
    }
    EXPECT_EQ(everything.subjects.count(SubjectOf("rsa-expired")), 0u);
    EXPECT_EQ(everything.subjects.count(SubjectOf("rsa-revoked")), 0u);
}

TEST_F(DirectoryTest, ProbeTellsAWorkingDirectoryFromADeadOne) {
    TestDirectory directory(AllEntries());
    ProfileSpec spec = Spec(directory, DirectoryAccess::Plain, false);
    // A short limit keeps the wait for the frozen server to a couple of seconds.
    spec.networkTimeout = 2;
    Open(spec);
    const Outcome up = Find(ProbeRequest());
    EXPECT_EQ(up.code, QCERT_E_NOT_FOUND) << up.stack;

    // A frozen server still exists but does not answer, so the search ends by timeout; a stopped
    // one refuses the connection at once. The two must give different codes.
    directory.Freeze();
    const Outcome slow = Find(ProbeRequest());
    EXPECT_EQ(slow.code, QCERT_E_LDAP_TIMEOUT) << slow.stack;
    EXPECT_NE(slow.stack.find(spec.ldapUrl), std::string::npos) << slow.stack;
    directory.Thaw();
    // The same context works again after a timeout, without being reopened.
    EXPECT_EQ(Find(ProbeRequest()).code, QCERT_E_NOT_FOUND);

    directory.Stop();
    const Outcome down = Find(ProbeRequest());
    EXPECT_EQ(down.code, QCERT_E_LDAP_UNREACHABLE) << down.stack;
    EXPECT_NE(down.stack.find("Connection refused"), std::string::npos) << down.stack;
    // The handler's search of a subject the store lacks says the same.
    EXPECT_EQ(Find(RecipientRequest(SubjectOf("rsa-encrypt"))).code, QCERT_E_LDAP_UNREACHABLE);

    // The server must come back at the address it had before, because the profile was registered
    // once and the context stays open.
    directory.Start();
    EXPECT_EQ(Find(ProbeRequest()).code, QCERT_E_NOT_FOUND);
}

struct Misconfiguration {
    const char* name;
    // Applied to a profile that would otherwise work, so each case breaks only what its name says.
    // A std::function is needed because some of the lambdas capture the silent server's port.
    std::function<void(ProfileSpec&, const TestDirectory&)> change;
    uint32_t code;
    const char* said;
};

TEST_F(DirectoryTest, WrongDirectoryValuesAndDeadServersGiveTheirOwnCode) {
    // The server offers TLS so that the TLS cases can reach it, while the profile each case starts
    // from uses the plain address.
    TestDirectory directory(AllEntries(), {.tls = true});
    SilentServer silent;
    // Some lambdas below hold this string by reference, so it must outlive the list of cases.
    const std::string silentPort = std::to_string(silent.Port());
    const std::vector<Misconfiguration> cases = {
        {"closed port",
         [](ProfileSpec& s, const TestDirectory&) {
             // The port is chosen when the case runs, shortly before the search, which leaves
             // little time for another process to take it.
             s.ldapUrl = "ldap://127.0.0.1:" + std::to_string(ClosedPort());
         },
         QCERT_E_LDAP_UNREACHABLE, "Connection refused"},
        {"silent server",
         [&](ProfileSpec& s, const TestDirectory&) {
             s.ldapUrl = "ldap://127.0.0.1:" + silentPort;
         },
         QCERT_E_LDAP_TIMEOUT, "127.0.0.1"},
        {"silent server over TLS",
         [&](ProfileSpec& s, const TestDirectory& d) {
             s.ldapUrl = "ldaps://127.0.0.1:" + silentPort;
             s.ldapCaFile = d.CaFile();
         },
         QCERT_E_LDAP_TIMEOUT, "TLS: no answer within 2 s"},
        {"silent server, StartTLS",
         [&](ProfileSpec& s, const TestDirectory& d) {
             s.ldapUrl = "ldap://127.0.0.1:" + silentPort;
             s.ldapStartTls = true;
             s.ldapCaFile = d.CaFile();
         },
         QCERT_E_LDAP_TIMEOUT, "StartTLS"},
        {"base that does not exist",
         [](ProfileSpec& s, const TestDirectory&) { s.ldapBaseDn = "dc=elsewhere,dc=test"; },
         QCERT_E_LDAP_SEARCH, "dc=elsewhere,dc=test"},
        {"another scheme",
         [](ProfileSpec& s, const TestDirectory&) { s.ldapUrl = "http://127.0.0.1:80"; },
         QCERT_E_PROFILE_VALUE, "LdapUrl"},
        {"a filter in the address",
         [](ProfileSpec& s, const TestDirectory& d) { s.ldapUrl = d.Url() + "/dc=x??sub?(cn=*)"; },
         QCERT_E_PROFILE_VALUE, "LdapUrl"},
        {"not an address", [](ProfileSpec& s, const TestDirectory&) { s.ldapUrl = "127.0.0.1"; },
         QCERT_E_PROFILE_VALUE, "LdapUrl"},
        {"server certificate from an untrusted CA (ldaps)",
         [](ProfileSpec& s, const TestDirectory& d) {
             s.ldapUrl = d.TlsUrl();
             // This is a real CA certificate, but not the one behind the server's certificate, so
             // the handshake fails on trust and not on an unreadable file.
             s.ldapCaFile = TestPki::Get().TrustedFolder() / "gost-ca.pem";
         },
         QCERT_E_LDAP_TLS, "LdapUrl"},
        {"server certificate from an untrusted CA (StartTLS)",
         [](ProfileSpec& s, const TestDirectory&) {
             // StartTLS begins on the ordinary ldap address, so the address is left alone and the
             // stack must name StartTLS and not LdapUrl.
             s.ldapStartTls = true;
             s.ldapCaFile = TestPki::Get().TrustedFolder() / "gost-ca.pem";
         },
         QCERT_E_LDAP_TLS, "StartTLS"},
        {"TLS spoken to a plain port",
         [](ProfileSpec& s, const TestDirectory& d) {
             // Dropping the four letters of "ldap" leaves "://" with the host and port, so the
             // result is an ldaps address that points at the plain port.
             s.ldapUrl = "ldaps" + d.Url().substr(4);
             s.ldapCaFile = d.CaFile();
         },
         QCERT_E_LDAP_TLS, "LdapUrl"},
        {"login without TLS",
         [](ProfileSpec& s, const TestDirectory&) {
             s.ldapBindDn = "cn=reader,dc=daskel,dc=test";
             // The file does not exist, yet the expected code is the one for a wrong profile value
             // and not QCERT_E_LDAP_PASSWORD: a login without TLS is refused before the password
             // is read.
             s.ldapPasswordFile = "/nonexistent";
         },
         QCERT_E_PROFILE_VALUE, "in the clear"},
    };
    for (const auto& c : cases) {
        // Every case registers a profile under the same names, so the registry is emptied first to
        // keep values of the previous case out.
        UseFreshRegistry();
        ProfileSpec spec = Spec(directory, DirectoryAccess::Plain, false);
        // The expected text "no answer within 2 s" above repeats this number, so the two change
        // together.
        spec.networkTimeout = 2;
        c.change(spec, directory);
        ContextGuard ctx;
        RegisterProfile("p", spec);
        ASSERT_EQ(QCERT_Initialize("P", QCERT_INIT_OWN_KEY, ctx.Out()), 0u)
            << c.name << ": a directory problem never stops a context from opening";
        // A healthy directory would answer the probe with QCERT_E_NOT_FOUND, which no case
        // expects, so a misconfiguration that went unnoticed fails the test.
        const Outcome o = FindOn(ctx.Get(), ProbeRequest());
        const uint32_t code = o.code;
        const std::string& stack = o.stack;
        EXPECT_EQ(code, c.code) << c.name << " 0x" << std::hex << code << "\n" << stack;
        EXPECT_NE(stack.find(c.said), std::string::npos) << c.name << "\n" << stack;
    }
}

TEST_F(DirectoryTest, TlsChecksTheServerCertificate) {
    TestDirectory directory(AllEntries(), {.tls = true});
    // Both ways of starting TLS must work against the same server with the right CA file. This is
    // the counterpart to the refusals in the test above.
    for (DirectoryAccess access : {DirectoryAccess::Ldaps, DirectoryAccess::StartTls}) {
        UseFreshRegistry();
        ContextGuard ctx;
        ProfileSpec spec = Spec(directory, access, false);
        RegisterProfile("p", spec);
        ASSERT_EQ(QCERT_Initialize("P", QCERT_INIT_OWN_KEY, ctx.Out()), 0u);
        const Outcome o = FindOn(ctx.Get(), FilterRequest("CN=RSA Both", false));
        EXPECT_EQ(o.code, 0u) << o.stack;
        EXPECT_EQ(o.subjects, std::multiset<std::string>{SubjectOf("rsa-both")});
    }
}

TEST_F(DirectoryTest, TlsRefusesAServerCertificateForAnotherHost) {
    // The certificate names only a host under .invalid, while the client connects to the local
    // server, so the check of the host name is what must fail.
    TestDirectory directory(AllEntries(), {.tls = true, .serverNames = "DNS:directory.invalid"});
    for (DirectoryAccess access : {DirectoryAccess::Ldaps, DirectoryAccess::StartTls}) {
        UseFreshRegistry();
        ContextGuard ctx;
        ProfileSpec spec = Spec(directory, access, false);
        // This test does not go through Open(), so it sets the folder that StoreSize() reads.
        store_ = spec.storeFolder;
        RegisterProfile("p", spec);
        ASSERT_EQ(QCERT_Initialize("P", QCERT_INIT_OWN_KEY, ctx.Out()), 0u);
        // A recipient search is used instead of the probe because its answer would be cached,
        // which lets the store show that nothing was accepted from this server.
        const Outcome o = FindOn(ctx.Get(), RecipientRequest(SubjectOf("rsa-encrypt")));
        EXPECT_EQ(o.code, QCERT_E_LDAP_TLS) << o.stack;
        EXPECT_NE(o.stack.find(spec.ldapUrl), std::string::npos) << o.stack;
        EXPECT_NE(o.stack.find("does not name the host"), std::string::npos) << o.stack;
        EXPECT_EQ(StoreSize(), 0u);
    }
}

// The five searches the programs make, with the very values they send: the handler's
// recipients, the chooser's probe, whole store, one subject and filter. With the directory
// down, those that need it say so and the others still answer from the store.
TEST_F(DirectoryTest, TheProgramsSearchesTellADeadDirectoryFromNothingFound) {
    TestDirectory directory(AllEntries());
    Open(Spec(directory, DirectoryAccess::Plain, false));
    const std::string both = SubjectOf("rsa-both");
    const std::string sign = SubjectOf("rsa-sign");
    const std::string encrypt = SubjectOf("rsa-encrypt");
    // The values are written as numbers and not through the helpers above. A changed constant in
    // the header would carry the helpers along, but it would make these searches differ from what
    // is expected here.
    const Query recipients{0x4, both, 4, 0x10000};
    const Query probe{0xE04, "CN=QQQ,C=RU", 0, 0x4};
    const Query storeForRecipients{0, "", 0, 0x84};
    const Query storeForSigners{0x100, "", 0, 0x84};
    const Query recipientChoice{0x4, encrypt, 4, 0x28084};
    const Query signerChoice{0x104, sign, 4, 0x28084};
    const Query signerChoiceWithoutDirectory{0x100, SubjectOf("gost-encrypt"), 4, 0x28084};
    const Query recipientFilter{0xE04, "CN=rsa enc*", 4, 0x84};
    const Query signerFilter{0xF04, "*=*", 4, 0x84};
    const Query emptyFilter{0xE04, "CN=nobody", 4, 0x84};
    struct Case {
        const char* name;
        // A reference to one of the queries above, which therefore have to outlive the table.
        const Query& query;
        uint32_t up;
        uint32_t down;
    };
    // The order matters in the first pass, since the store starts empty: the two whole-store
    // searches succeed only because the first case has already cached rsa-both. With the directory
    // down, filter searches fail even where the store has a match, as "CN=rsa enc*" does by then,
    // while single subjects are answered from the store.
    const Case cases[] = {
        // Caches rsa-both, which the store searches then find with the directory down.
        {"recipients of a rule", recipients, 0, 0},
        {"probe", probe, QCERT_E_NOT_FOUND, QCERT_E_LDAP_UNREACHABLE},
        {"whole store, recipients", storeForRecipients, 0, 0},
        {"whole store, signers", storeForSigners, 0, 0},
        // A one-subject choice caches what it finds: rsa-encrypt is cached only by it.
        {"one subject, signers", signerChoice, 0, 0},
        {"filter, recipients", recipientFilter, 0, QCERT_E_LDAP_UNREACHABLE},
        {"filter, signers", signerFilter, 0, QCERT_E_LDAP_UNREACHABLE},
        {"filter without match", emptyFilter, QCERT_E_NOT_FOUND, QCERT_E_LDAP_UNREACHABLE},
        {"one subject without directory", signerChoiceWithoutDirectory, QCERT_E_NOT_FOUND,
         QCERT_E_NOT_FOUND},
        {"one subject, recipients", recipientChoice, 0, 0},
    };
    for (const auto& c : cases) {
        const Outcome o = Find(c.query);
        EXPECT_EQ(o.code, c.up) << c.name << "\n" << o.stack;
    }
    // The filter searches add nothing to this count, although they return more certificates.
    // rsa-sign is in the store too, but the recipients' list at the end must leave it out.
    EXPECT_EQ(StoreSize(), 3u) << "rsa-both, rsa-sign and rsa-encrypt";
    directory.Stop();
    for (const auto& c : cases) {
        const Outcome o = Find(c.query);
        EXPECT_EQ(o.code, c.down) << c.name << ", directory down\n" << o.stack;
    }
    // What the store searches give does not depend on the directory.
    EXPECT_EQ(Find(storeForRecipients).subjects, (std::multiset<std::string>{both, encrypt}));
}

TEST_F(DirectoryTest, BoundSearchReadsThePasswordFromAPrivateFileOnly) {
    TestDirectory directory(AllEntries(), {.tls = true, .requireBind = true});
    // Kept to prove that it never reaches the stack. If it were read as empty, the check at the
    // end of the loop would fail, since an empty string is found everywhere.
    const std::string password = [&] {
        std::ifstream in(directory.PasswordFile());
        std::string line;
        std::getline(in, line);
        return line;
    }();
    const fs::path exposed = MakeTempFolder("ldap-pw") / "exposed.password";
    // The copy holds the right password, so its permissions are the only ground for refusing it.
    fs::copy_file(directory.PasswordFile(), exposed);
    ::chmod(exposed.c_str(), 0644);
    const fs::path empty = exposed.parent_path() / "empty.password";
    // The temporary stream is closed at the end of this statement. The file then gets private
    // permissions, so that it is refused for its empty first line and not for its mode.
    std::ofstream(empty) << "\n";
    ::chmod(empty.c_str(), 0600);

    struct Case {
        const char* name;
        DirectoryAccess access;
        bool bind;
        fs::path passwordFile;
        uint32_t code;
        const char* said;
    };
    // The password cases use ldaps because a login without TLS would be refused earlier, for
    // another reason.
    const Case cases[] = {
        {"bound, ldaps", DirectoryAccess::Ldaps, true, directory.PasswordFile(), 0, ""},
        {"bound, StartTLS", DirectoryAccess::StartTls, true, directory.PasswordFile(), 0, ""},
        // slapd refuses anonymous requests as "unwilling to perform".
        {"anonymous",
         DirectoryAccess::Ldaps,
         false,
         {},
         QCERT_E_LDAP_SEARCH,
         "authentication required"},
        {"wrong password", DirectoryAccess::Ldaps, true, directory.WrongPasswordFile(),
         QCERT_E_LDAP_BIND, "Invalid credentials"},
        {"password readable by others", DirectoryAccess::Ldaps, true, exposed,
         QCERT_E_LDAP_PASSWORD, "chmod 600"},
        {"empty password", DirectoryAccess::Ldaps, true, empty, QCERT_E_LDAP_PASSWORD,
         "first line is empty"},
        {"missing password file", DirectoryAccess::Ldaps, true, exposed.parent_path() / "none",
         QCERT_E_LDAP_PASSWORD, "No such file"},
    };
    for (const auto& c : cases) {
        UseFreshRegistry();
        ProfileSpec spec = Spec(directory, c.access, c.bind);
        // Replaces the file that Configure() may have set; for the anonymous case the path is
        // empty.
        spec.ldapPasswordFile = c.passwordFile;
        ContextGuard ctx;
        RegisterProfile("p", spec);
        ASSERT_EQ(QCERT_Initialize("P", QCERT_INIT_OWN_KEY, ctx.Out()), 0u);
        const Outcome o = FindOn(ctx.Get(), RecipientRequest(SubjectOf("rsa-encrypt")));
        EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.stack;
        EXPECT_NE(o.stack.find(c.said), std::string::npos) << c.name << "\n" << o.stack;
        // Checked for successful logins as well as failed ones, since either could leave messages
        // on the stack.
        EXPECT_EQ(o.stack.find(password), std::string::npos) << c.name << ": password on the stack";
    }
}

TEST_F(DirectoryTest, SizeLimitGivesTheCertificatesThatCame) {
    // The server stops after three entries and reports that the limit was exceeded. The search
    // must still count as a success and hand over what arrived.
    TestDirectory directory(AllEntries(), {.sizeLimit = 3});
    Open(Spec(directory, DirectoryAccess::Plain, false));
    const Outcome o = Find(FilterRequest(QCERT_FILTER_EVERYTHING, true));
    EXPECT_EQ(o.code, 0u) << o.stack;
    // Which entries come first is not fixed, and some of their certificates may be dropped as
    // expired or revoked, so only a range can be checked.
    EXPECT_GE(o.subjects.size(), 1u);
    EXPECT_LE(o.subjects.size(), 4u);  // three entries, one of them may hold the twins
}

TEST_F(DirectoryTest, SubjectSearchOfTheChooserFindsSignersInTheDirectory) {
    TestDirectory directory(AllEntries());
    Open(Spec(directory, DirectoryAccess::Plain, false));
    // FindCertificatesBySubject in signer mode: the store is empty, the directory has it.
    const std::string sign = SubjectOf("rsa-sign");
    // The temporary query lives until the whole statement ends, so its text outlasts the search
    // that points into it.
    const Outcome o =
        Find({QCERT_FIND_USE_LDAP | QCERT_FIND_ANY_USAGE, sign, 4, QCERT_FIELDS_CHOICE});
    EXPECT_EQ(o.code, 0u) << o.stack;
    EXPECT_EQ(o.subjects, std::multiset<std::string>{sign});
    // The signer search caches rsa-sign, which a recipient search would refuse; what may enter the
    // store thus depends on the usage the request allows.
    EXPECT_EQ(StoreSize(), 1u);
}

}  // namespace
}  // namespace zorp1test
