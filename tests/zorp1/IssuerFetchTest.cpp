// Issuers fetched from the AIA addresses of the certificates being chained, against an HTTP
// server on 127.0.0.1: only with the context flag, checked before use, cached as untrusted,
// never taken as a root; a bad server or answer leaves the chain untrusted with a text that
// says why, and is not asked again at every file.
#include <openssl/pem.h>

#include <chrono>
#include <memory>

#include "PeerPkiTest.h"

namespace zorp1test {
namespace {

using namespace std::chrono_literals;

class IssuerFetchTest : public PeerPkiTest {
  protected:
    // A user certificate issued by `issuer` whose AIA names `addresses` (caIssuers).
    PkiIdentity User(const std::string& id, const PkiIdentity& issuer,
                     const std::string& addresses) {
        IdentitySpec spec = Spec(id, &issuer);
        spec.authorityInfoAccess = addresses;
        return Issue(spec, false);
    }
    std::string CaIssuers(const std::string& path) const { return "caIssuers;" + Uri(path); }

    // The certificate in another encoding, as `openssl` writes it.
    Bytes Converted(const PkiIdentity& who, const std::string& command) {
        const fs::path out = dir_ / (who.id + ".converted");
        EXPECT_EQ(RunCommand(command + " -in " + Quote(who.certificate) + " -out " + Quote(out),
                             dir_ / "openssl.log"),
                  0);
        return ReadBytes(out);
    }
    Bytes Der(const PkiIdentity& who) { return Converted(who, "openssl x509 -outform DER"); }

    bool StoreHolds(const PkiIdentity& who) const {
        auto read = [](const fs::path& file) {
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "rb"),
                                                          BIO_free);
            return std::unique_ptr<X509, decltype(&X509_free)>(
                bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
        };
        const auto wanted = read(who.certificate);
        for (const auto& name : Names(store_)) {
            const auto cert = read(store_ / name);
            if (cert && X509_cmp(cert.get(), wanted.get()) == 0) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(IssuerFetchTest, MissingIssuersAreFetchedInTurnAndCachedAsUntrusted) {
    // root (trusted) <- upper <- lower <- user; neither CA is in the message or the store.
    const PkiIdentity upper = Issue(Spec("upper-ca", &RsaCa(), true), false);
    IdentitySpec lowerSpec = Spec("lower-ca", &upper, true);
    lowerSpec.authorityInfoAccess = CaIssuers("/upper.cer");
    const PkiIdentity lower = Issue(lowerSpec, false);
    const PkiIdentity user = User("user", lower, CaIssuers("/lower.p7c"));
    // The usual DER certificate, and a certs-only bundle as some CAs serve.
    server_.ServeFile("/upper.cer", Der(upper), "application/pkix-cert");
    server_.ServeFile("/lower.p7c",
                      Converted(lower, "openssl crl2pkcs7 -nocrl -outform DER -certfile " +
                                           Quote(lower.certificate)),
                      "application/pkcs7-mime");
    server_.SetDelay("/upper.cer", 300ms);  // slow, but within the time-out

    // Without the flag nothing is asked.
    Open();
    EXPECT_EQ(VerifySignatureOf(user), QCERT_E_CHAIN_UNTRUSTED);
    EXPECT_EQ(server_.Requests("/lower.p7c"), 0);

    Open(QCERT_INIT_USE_AIA, 10);
    EXPECT_EQ(VerifySignatureOf(user, 0), QCERT_OK) << StackText(ctx_.Get());
    EXPECT_EQ(server_.Requests("/lower.p7c"), 1);
    EXPECT_EQ(server_.Requests("/upper.cer"), 1);
    EXPECT_TRUE(StoreHolds(lower));
    EXPECT_TRUE(StoreHolds(upper));

    // The context asks no more, even with the server gone wrong.
    server_.SetFault("/lower.p7c", HttpTestServer::Fault::Drop);
    server_.SetFault("/upper.cer", HttpTestServer::Fault::Drop);
    EXPECT_EQ(VerifySignatureOf(user), QCERT_OK) << StackText(ctx_.Get());
    EXPECT_EQ(server_.Requests("/lower.p7c"), 1);

    // The store serves as a cache of intermediates to other contexts, also those without
    // the flag.
    Open();
    EXPECT_EQ(VerifySignatureOf(user), QCERT_OK) << StackText(ctx_.Get());
    EXPECT_EQ(server_.Requests("/lower.p7c"), 1);
}

TEST_F(IssuerFetchTest, WithoutCopiesToTheStoreTheIssuerStaysWithTheContext) {
    const PkiIdentity ca = Issue(Spec("only-ca", &RsaCa(), true), false);
    const PkiIdentity user = User("user", ca, CaIssuers("/ca.cer"));
    server_.ServeFile("/ca.cer", Der(ca), "application/pkix-cert");
    Open(QCERT_INIT_USE_AIA | QCERT_INIT_NO_COPY_TO_LOCAL);
    EXPECT_EQ(VerifySignatureOf(user, 0), QCERT_OK) << StackText(ctx_.Get());
    EXPECT_EQ(VerifySignatureOf(user, 0), QCERT_OK) << StackText(ctx_.Get());
    EXPECT_EQ(server_.Requests("/ca.cer"), 1);
    EXPECT_TRUE(Names(store_).empty());
}

struct BadIssuerCase {
    const char* name;
    int answer;  // 0: the issuer; 1: a CA of the same name with another key; 2: no CA;
                 // 3: an untrusted self-signed issuer; 404: that status; -1: no certificate
    HttpTestServer::Fault fault;
    const char* addresses;  // "%s" stands for this case's address on the server
    const char* text;       // part of the stack's text
};

TEST_F(IssuerFetchTest, BadServersAndAnswersLeaveTheChainUntrustedAndAreNotAskedAgain) {
    const BadIssuerCase cases[] = {
        {"server down", 0, HttpTestServer::Fault::None, "caIssuers;URI:http://127.0.0.1:%p/ca.cer",
         "issuer from AIA: http://127.0.0.1:"},
        {"no answer", 0, HttpTestServer::Fault::Hang, "caIssuers;URI:%s",
         "no complete answer within 2 s"},
        {"dropped", 0, HttpTestServer::Fault::Drop, "caIssuers;URI:%s", "issuer from AIA: http"},
        {"not found", 404, HttpTestServer::Fault::None, "caIssuers;URI:%s", "HTTP status 404"},
        {"no certificate", -1, HttpTestServer::Fault::None, "caIssuers;URI:%s",
         "the answer is no certificate"},
        {"not the issuer", 1, HttpTestServer::Fault::None, "caIssuers;URI:%s",
         "no CA certificate there issued CN=user-"},
        {"issuer that is no CA", 2, HttpTestServer::Fault::None, "caIssuers;URI:%s",
         "no CA certificate there issued CN=user-"},
        {"untrusted root", 3, HttpTestServer::Fault::None, "caIssuers;URI:%s",
         "self-signed certificate in certificate chain"},
        {"ldap and file only", 0, HttpTestServer::Fault::None,
         "caIssuers;URI:ldap://127.0.0.1/cn=CA,caIssuers;URI:file:///etc/ca.cer",
         "the scheme ldap is not allowed, only http and https; file:///etc/ca.cer: the scheme "
         "file is not allowed"},
    };
    uint16_t closedPort = 0;
    {
        HttpTestServer gone;
        closedPort = gone.Port();
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string path = "/ca-" + tag + ".cer";
        std::string addresses = c.addresses;
        if (const size_t at = addresses.find("%s"); at != std::string::npos) {
            addresses.replace(at, 2, server_.Url(path));
        }
        if (const size_t at = addresses.find("%p"); at != std::string::npos) {
            addresses.replace(at, 2, std::to_string(closedPort));
        }
        IdentitySpec issuerSpec =
            Spec("ca-" + tag, c.answer == 3 ? nullptr : &RsaCa(), c.answer != 2);
        if (c.answer == 2) {
            issuerSpec.keyUsage = "critical,digitalSignature,keyCertSign";
        }
        const PkiIdentity issuer = Issue(issuerSpec, false);
        const PkiIdentity user = User("user-" + tag, issuer, addresses);
        IdentitySpec impostor = Spec("impostor-" + tag, &RsaCa(), true);
        impostor.cn = issuerSpec.cn;
        const Bytes body = c.answer == 1    ? Der(Issue(impostor, false))
                           : c.answer == -1 ? Bytes{'n', 'o', 'n', 'e'}
                                            : Der(issuer);
        server_.ServeFile(path, body, "application/pkix-cert");
        if (c.answer == 404) {
            server_.Handle(path, [](const HttpTestServer::Request&) {
                return HttpTestServer::Response{404, "text/plain", {}};
            });
        }
        server_.SetFault(path, c.fault);

        Open(QCERT_INIT_USE_AIA, 2);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(VerifySignatureOf(user, 0), QCERT_E_CHAIN_UNTRUSTED);
            const std::string stack = StackText(ctx_.Get());
            EXPECT_NE(stack.find(c.text), std::string::npos) << stack;
            // The second time the failure is told as one remembered, not as a new one.
            const bool remembered =
                round == 1 && addresses.find("http") != std::string::npos && c.answer != 3;
            EXPECT_EQ(stack.find("remembered: not asked again before ") != std::string::npos,
                      remembered)
                << stack;
        }
        const bool asked = std::string(c.addresses).find("%s") != std::string::npos;
        EXPECT_EQ(server_.Requests(path), asked ? 1 : 0) << "asked again at the second file";
        EXPECT_TRUE(Names(store_).empty());
    }
}

}  // namespace
}  // namespace zorp1test
