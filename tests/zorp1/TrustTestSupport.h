// The fixture of the trust tests: a two-level PKI (root trusted, issuing CA in the store or
// fetched by AIA, people whose certificates name their distribution points and issuers on a
// server on 127.0.0.1), with RSA or GOST keys, CS profiles over it opened as the handler
// opens them, signatures made by the openssl command, and that command as the judge.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "SignTestSupport.h"
#include "TwoLevelPki.h"

namespace zorp1test {

inline constexpr time_t kDay = 86400;

// The handler's recipient search.
inline FindCertRequest FindRequest(const char* subject) {
    FindCertRequest r{};
    r.Purpose = 4;
    r.Subject = subject;
    r.Fields = QCERT_FIELD_CERTIFICATE;
    return r;
}

class TrustTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        SignContext("rsa-both");  // the test program's registry
        work_ = MakeTempFolder("trust");
        data_ = work_ / "data.txt";
        WriteBytes(data_, Pattern(3000));
    }

    bool Gost() const { return GetParam(); }
    TwoLevelPki& Pki() { return pki_; }
    const PkiIdentity& Who(const std::string& id) { return pki_.Identity(id); }

    // The CS profile over the PKI's folders with `own`'s certificate, opened as the handler
    // opens it (the lists left to the refresh) with `flags` added.
    QCERT_CTX Open(const std::string& own, uint32_t flags = 0, uint32_t timeout = 0,
                   uint32_t base = QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH) {
        const std::string name = "trust-" + own + "-" + std::to_string(++opened_);
        ProfileSpec spec = pki_.Spec(name, own);
        spec.networkTimeout = timeout;
        RegisterProfile(name, spec);
        ContextGuard previous;
        std::swap(*previous.Out(), *ctx_.Out());
        const uint32_t rc = QCERT_Initialize(name.c_str(), base | flags, ctx_.Out());
        EXPECT_EQ(rc, QCERT_OK) << StackText(ReadStack(nullptr));
        return ctx_.Get();
    }
    QCERT_CTX Ctx() { return ctx_.Get(); }

    // An attached signature by `who` made by the openssl command (its signing time now);
    // `more` are further openssl arguments (-certfile ...).
    fs::path OpensslSigned(const std::string& who, const std::string& more = {}) {
        const fs::path out = work_ / (who + "-" + std::to_string(++files_) + ".p7s");
        const PkiIdentity& signer = Who(who);
        EXPECT_EQ(RunCommand("openssl cms -sign" + EngineArgs(Gost()) +
                                 " -binary -nodetach -outform DER -in " + Quote(data_) +
                                 " -signer " + Quote(signer.certificate) + " -inkey " +
                                 Quote(signer.privateKey) + more + " -out " + Quote(out),
                             work_ / "openssl.log"),
                  0)
            << ReadText(work_ / "openssl.log");
        return out;
    }
    // An attached signature by `who` whose signing-time attribute says `at`.
    fs::path SignedAt(const std::string& who, time_t at) {
        const fs::path out = work_ / (who + "-" + std::to_string(++files_) + ".p7s");
        pki_.SignAt(data_, out, who, at);
        return out;
    }

    uint32_t Verify(const fs::path& signature) {
        VerifyParams vp = zorp1test::Verify(QCERT_VERIFY_PKCS7);
        VerifyResult result{};
        const uint32_t rc =
            QCERT_VerifyFile(Ctx(), &vp, nullptr, signature.c_str(), nullptr, &result);
        QCERT_FreeVerifyResult(Ctx(), &result);
        return rc;
    }

    // `openssl cms -verify` against the root and the issuing CA (the command has no
    // intermediates of its own); its messages in `said`.
    bool OpensslVerifies(const fs::path& signature, std::string* said = nullptr) {
        const fs::path log = work_ / "openssl-verify.log";
        const fs::path cas = work_ / "cas.pem";
        Bytes both = ReadBytes(pki_.RootFile());
        const Bytes issuing = ReadBytes(pki_.IssuingCaFile());
        both.insert(both.end(), issuing.begin(), issuing.end());
        WriteBytes(cas, both);
        const int rc = RunCommand("openssl cms -verify" + EngineArgs(Gost()) +
                                      " -binary -inform DER -in " + Quote(signature) + " -CAfile " +
                                      Quote(cas) + " -out " + Quote(work_ / "verified.out"),
                                  log);
        if (said != nullptr) {
            *said = ReadText(log);
        }
        return rc == 0 && ReadBytes(work_ / "verified.out") == ReadBytes(data_);
    }

    uint32_t Refresh(std::string* text, QCERT_STOP_TEST stop = nullptr, void* data = nullptr) {
        char buffer[1024] = {};
        CrlRefreshRequest request{sizeof buffer, 0, buffer, stop, data};
        const uint32_t rc = QCERT_Ctrl(Ctx(), QCERT_CTRL_REFRESH_CRLS, &request);
        *text = buffer;
        return rc;
    }

    // Four people in the store, each naming a distribution point of `dead` that accepts the
    // connection and never answers.
    void StoreHoldersOfDeadPoints(HttpTestServer& dead) {
        for (int i = 1; i <= 4; ++i) {
            const std::string path = "/p" + std::to_string(i) + ".crl";
            dead.SetFault(path, HttpTestServer::Fault::Hang);
            const PkiIdentity holder = pki_.IssuePerson("holder-" + std::to_string(i), "issuing-ca",
                                                        -3600, 365 * kDay, "URI:" + dead.Url(path));
            fs::copy_file(holder.certificate, pki_.StoreFolder() / (holder.id + ".pem"));
        }
    }
    // The dead points asked so far.
    static int Asked(const HttpTestServer& dead) {
        int asked = 0;
        for (int i = 1; i <= 4; ++i) {
            asked += dead.Requests("/p" + std::to_string(i) + ".crl");
        }
        return asked;
    }

    // QCERT_Ctrl command 6: the lists held that have run out.
    uint32_t Expired(std::string* text) {
        char buffer[1024] = {};
        CrlRefreshRequest request{sizeof buffer, 0, buffer, nullptr, nullptr};
        const uint32_t rc = QCERT_Ctrl(Ctx(), QCERT_CTRL_EXPIRED_CRLS, &request);
        *text = buffer;
        return rc;
    }

    // The current list the PKI's server gives of a CA, in a file.
    fs::path ServedList(const std::string& ca) {
        const fs::path file = work_ / (ca + "-served.crl");
        EXPECT_EQ(RunCommand("curl -sf -o " + Quote(file) + " " +
                                 pki_.Server().Url(TwoLevelPki::ListPath(ca)),
                             work_ / "curl.log"),
                  0);
        return file;
    }

    // What `openssl verify -crl_check_all` (and `options`) says of `who`'s certificate with
    // the root trusted, the issuing CA (or `intermediate`) as an intermediate and these
    // lists; empty when it accepts.
    std::string OpensslRefusal(const std::string& who, const std::vector<fs::path>& lists,
                               const std::string& options = {},
                               const std::string& intermediate = "issuing-ca") {
        std::string command = "openssl verify" + EngineArgs(Gost()) + " -crl_check_all" + options +
                              " -CAfile " + Quote(pki_.RootFile()) + " -untrusted " +
                              Quote(Who(intermediate).certificate);
        for (const auto& list : lists) {
            command += " -CRLfile " + Quote(list);
        }
        const fs::path log = work_ / "openssl-verify-crl.log";
        const int rc = RunCommand(command + " " + Quote(Who(who).certificate), log);
        return rc == 0 ? std::string() : ReadText(log);
    }

    // An empty CRL folder, and the issuing CA alone in the store: a first run.
    void StartAfresh() {
        for (const fs::path& folder : {pki_.CrlFolder(), pki_.StoreFolder()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        fs::copy_file(pki_.IssuingCaFile(), pki_.StoreFolder() / "issuing-ca.pem");
    }

    void ClearCrlFolder() {
        fs::remove_all(pki_.CrlFolder());
        fs::create_directories(pki_.CrlFolder());
    }

    // The lists of the CRL folder (without the points kept beside them).
    std::vector<std::string> StoredLists() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(pki_.CrlFolder())) {
            if (e.path().extension() != ".point") {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string ReadText(const fs::path& path) {
        const Bytes bytes = ReadBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

    TwoLevelPki pki_{GetParam()};
    fs::path work_, data_;
    ContextGuard ctx_;
    int opened_ = 0;
    int files_ = 0;
};

}  // namespace zorp1test
