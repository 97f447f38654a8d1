// QCERT_Ctrl command 4 against an HTTP server on 127.0.0.1: the lists that the CS profile's
// certificates name are downloaded, checked, stored whole and used; a bad list, a bad
// address or a bad server gives its own code and text, and nothing is stored.

#include "PeerPkiTest.h"

namespace zorp1test {
namespace {

class CrlDownloadTest : public PeerPkiTest {
  protected:
    // A certificate in the store, issued by `issuer` and naming the distribution `points`.
    PkiIdentity Member(const std::string& id, const PkiIdentity& issuer, const std::string& points,
                       bool ca = false) {
        IdentitySpec spec = Spec(id, &issuer, ca);
        spec.crlDistributionPoints = points;
        return Issue(spec, true);
    }
    std::string Point(const std::string& path) const { return Uri(path); }
    uint32_t Refresh(std::string* text) {
        char buffer[1024] = {};
        CrlRefreshRequest request{sizeof buffer, 0, buffer, nullptr, nullptr};
        const uint32_t rc = QCERT_Ctrl(ctx_.Get(), QCERT_CTRL_REFRESH_CRLS, &request);
        *text = buffer;
        return rc;
    }
    Bytes Crl(const PkiIdentity& issuer, const std::vector<const PkiIdentity*>& revoked,
              long age = 3600) const {
        const fs::path file = dir_ / "list.crl";
        TestPki::Get().WriteCrl(file, issuer, revoked, true, age);
        return ReadBytes(file);
    }
    // The lists stored (without the points kept beside them).
    std::vector<std::string> Stored() const {
        std::vector<std::string> lists;
        for (auto& name : Names(crls_)) {
            if (fs::path(name).extension() != ".point") {
                lists.push_back(name);
            }
        }
        return lists;
    }
};

TEST_F(CrlDownloadTest, ListsOfTheRootAndOfAnIntermediateAreDownloadedStoredAndUsed) {
    // A CA certificate names the root's list, as intermediates do; the users of each CA
    // name their issuer's list.
    const PkiIdentity inter = Member("inter-ca", RsaCa(), Point("/root.crl"), true);
    const PkiIdentity direct = Member("direct", RsaCa(), Point("/root.crl"));
    const PkiIdentity below = Member("below", inter, Point("/inter.crl"));
    server_.ServeFile("/root.crl", Crl(RsaCa(), {&direct}), "application/pkix-crl");
    server_.ServeFile("/inter.crl", Crl(inter, {&below}), "application/pkix-crl");
    Open();
    // The first chains fetch the lists they need, once each.
    EXPECT_EQ(VerifySignatureOf(direct), QCERT_E_CERT_REVOKED) << StackText(ctx_.Get());
    EXPECT_EQ(VerifySignatureOf(below), QCERT_E_CERT_REVOKED) << StackText(ctx_.Get());
    EXPECT_EQ(server_.Requests("/root.crl"), 1);
    EXPECT_EQ(server_.Requests("/inter.crl"), 1);
    const std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& name : stored) {
        EXPECT_EQ(name.substr(0, 4), "cdp-");
        EXPECT_EQ(name.substr(name.size() - 4), ".crl");
    }

    // A refresh downloads them anew and replaces each list in place.
    std::string text;
    ASSERT_EQ(Refresh(&text), QCERT_OK) << text << StackText(ctx_.Get());
    EXPECT_EQ(text, "");
    EXPECT_EQ(server_.Requests("/root.crl"), 2);
    EXPECT_EQ(server_.Requests("/inter.crl"), 2);
    EXPECT_EQ(Stored(), stored);
    EXPECT_EQ(VerifySignatureOf(direct), QCERT_E_CERT_REVOKED);
    EXPECT_EQ(VerifySignatureOf(below), QCERT_E_CERT_REVOKED);
    ASSERT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(Stored(), stored);
    EXPECT_EQ(server_.Requests("/root.crl"), 3);

    // Another context of the same CS profile reads the stored lists on opening.
    ContextGuard other;
    ASSERT_EQ(QCERT_Initialize(name_.c_str(), QCERT_INIT_OWN_KEY, other.Out()), QCERT_OK)
        << StackText(ReadStack(nullptr));
}

TEST_F(CrlDownloadTest, AnOlderListNeverReplacesANewerOne) {
    const PkiIdentity revoked = Member("revoked", RsaCa(), Point("/root.crl"));
    server_.ServeFile("/root.crl", Crl(RsaCa(), {&revoked}, 60), "application/pkix-crl");
    Open();
    std::string text;
    ASSERT_EQ(Refresh(&text), QCERT_OK) << text;
    const std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    const Bytes newer = ReadBytes(crls_ / stored[0]);

    // The same CA's list of a day before, which does not list the certificate yet.
    server_.ServeFile("/root.crl", Crl(RsaCa(), {}, 86400), "application/pkix-crl");
    ASSERT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(ReadBytes(crls_ / stored[0]), newer);
    EXPECT_EQ(VerifySignatureOf(revoked), QCERT_E_CERT_REVOKED);
}

struct BadPointCase {
    const char* name;
    const char* points;  // "%s" stands for the server's address
    HttpTestServer::Fault fault;
    int status;        // of the answer at /crl; 0: a forged list; -1: bytes that are no list
    uint32_t code;     // of the refresh
    const char* text;  // part of the refresh's text
};

TEST_F(CrlDownloadTest, BadListsAddressesAndServersStoreNothing) {
    const BadPointCase cases[] = {
        {"forged list", "URI:%s/crl", HttpTestServer::Fault::None, 0, QCERT_E_CRL_UNTRUSTED,
         "cannot be used: its signature (no key identifier) does not verify with the key of its "
         "issuer CN=Test RSA CA"},
        {"no list", "URI:%s/crl", HttpTestServer::Fault::None, -1, QCERT_E_CRL_CORRUPT,
         "the answer is no revocation list"},
        {"not found", "URI:%s/crl", HttpTestServer::Fault::None, 404, QCERT_E_CRL_DOWNLOAD,
         "/crl: HTTP status 404"},
        {"no HTTP", "URI:%s/crl", HttpTestServer::Fault::Garbage, 200, QCERT_E_CRL_DOWNLOAD,
         "/crl: "},
        {"dropped", "URI:%s/crl", HttpTestServer::Fault::Drop, 200, QCERT_E_CRL_DOWNLOAD, "/crl: "},
        {"no answer", "URI:%s/crl", HttpTestServer::Fault::Hang, 200, QCERT_E_CRL_DOWNLOAD,
         "no complete answer within 2 s"},
        {"ldap and file only",
         "URI:ldap://127.0.0.1/cn=CA?certificateRevocationList,URI:file:///etc/ca.crl",
         HttpTestServer::Fault::None, 200, QCERT_E_CRL_ADDRESS,
         "the scheme ldap is not allowed, only http and https; file:///etc/ca.crl: the scheme file "
         "is not allowed"},
    };
    TestPki::Get().WriteStrangerCrl(dir_ / "forged.crl");
    const Bytes forged = ReadBytes(dir_ / "forged.crl");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string points = c.points;
        if (const size_t at = points.find("%s"); at != std::string::npos) {
            points.replace(at, 2, server_.Url(""));
        }
        fs::remove_all(store_);
        fs::create_directories(store_);
        const PkiIdentity holder = Member("holder-" + std::to_string(++n), RsaCa(), points);
        const Bytes body = c.status == 0    ? forged
                           : c.status == -1 ? Bytes{'n', 'o', ' ', 'l', 'i', 's', 't'}
                                            : Crl(RsaCa(), {});
        server_.ServeFile("/crl", body, "application/pkix-crl");
        if (c.status > 200) {
            server_.Handle("/crl", [&c](const HttpTestServer::Request&) {
                return HttpTestServer::Response{c.status, "text/plain", {}};
            });
        }
        server_.SetFault("/crl", c.fault);
        const int before = server_.Requests("/crl");

        Open(0, 2);
        std::string text;
        EXPECT_EQ(Refresh(&text), c.code) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_NE(text.find("distribution point of CN=" + holder.id), std::string::npos) << text;
        EXPECT_TRUE(Stored().empty());
        if (c.code == QCERT_E_CRL_ADDRESS) {
            EXPECT_EQ(server_.Requests("/crl"), before);
        }
    }
}

TEST_F(CrlDownloadTest, AnHttpAddressBesideAnotherSchemeIsUsedAndSecretsStayHidden) {
    const PkiIdentity holder =
        Member("holder", RsaCa(),
               "URI:ldap://127.0.0.1/cn=CA,URI:http://reader:s3cret@127.0.0.1:" +
                   std::to_string(server_.Port()) + "/root.crl");
    server_.ServeFile("/root.crl", Crl(RsaCa(), {&holder}));
    Open();
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_EQ(VerifySignatureOf(holder), QCERT_E_CERT_REVOKED);
    // The point kept beside the list needs the address whole, so only its owner reads it.
    const fs::path point = fs::path(crls_ / Stored().at(0)).replace_extension(".point");
    EXPECT_EQ(fs::status(point).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    server_.SetFault("/root.crl", HttpTestServer::Fault::Drop);
    EXPECT_EQ(Refresh(&text), QCERT_E_CRL_DOWNLOAD);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(StackText(ctx_.Get()).find("s3cret"), std::string::npos);
    // The list downloaded before stays in use.
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_EQ(VerifySignatureOf(holder), QCERT_E_CERT_REVOKED);
}

}  // namespace
}  // namespace zorp1test
