// The signature operations' tests: signed files made by the library with the test PKI's
// keys, what a signed file holds, and the operations called as the worker calls them.
#pragma once

#include "handler/ops/signature/SignatureOperations.h"
#include "tests/handler/support/OperationFixture.h"

namespace daskel::handler::testing {

inline SignParams LibrarySignParams(bool detached) {
    SignParams params{};
    params.Flags = QCERT_SIGN_PKCS7 | QCERT_SIGN_ADD_CERT | (detached ? QCERT_SIGN_DETACHED : 0);
    return params;
}

// An attached signature of data by identity id (co-signed by each of more, in order).
inline void SignedFile(const fs::path& out, const std::string& data, const std::string& id,
                       const std::vector<std::string>& more = {}) {
    const fs::path plain = out.string() + ".plain";
    WriteBytes(plain, data);
    const SignParams params = LibrarySignParams(false);
    fs::path current = out.string() + ".0";
    ASSERT_EQ(QCERT_SignFile(ContextOf(id), &params, plain.c_str(), nullptr, current.c_str()), 0u);
    for (size_t i = 0; i < more.size(); ++i) {
        const fs::path next = out.string() + "." + std::to_string(i + 1);
        ASSERT_EQ(
            QCERT_SignFile(ContextOf(more[i]), &params, nullptr, current.c_str(), next.c_str()),
            0u);
        fs::remove(current);
        current = next;
    }
    fs::rename(current, out);
    fs::remove(plain);
}

// An attached signature of data by identity id made by the openssl command, which signs with
// any certificate: also an expired or revoked one, which the library refuses to sign with.
inline void OpensslSignedFile(const fs::path& out, const std::string& data, const std::string& id) {
    const fs::path plain = out.string() + ".plain";
    WriteBytes(plain, data);
    const zorp1test::PkiIdentity& who = zorp1test::TestPki::Get().Identity(id);
    const std::string command = "openssl cms -sign -binary -nodetach -outform DER -in '" +
                                plain.string() + "' -signer '" + who.certificate.string() +
                                "' -inkey '" + who.privateKey.string() + "' -out '" + out.string() +
                                "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(plain);
}

// A detached signature of the file `data` by identity id.
inline void DetachedSignature(const fs::path& out, const fs::path& data, const std::string& id) {
    const SignParams params = LibrarySignParams(true);
    ASSERT_EQ(QCERT_StrSignFile(ContextOf(id), &params, data.c_str(), nullptr, out.c_str()), 0u);
}

// The subjects of a signed file's signatures in file order, verified by identity id's
// context (attached, or detached over data); empty when it does not verify.
inline std::vector<std::string> VerifiedSigners(const fs::path& file, const fs::path& data = {},
                                                const std::string& id = "rsa-both") {
    VerifyParams params{};
    params.Flags = QCERT_VERIFY_PKCS7 | (data.empty() ? 0 : QCERT_VERIFY_DETACHED);
    params.Checks = QCERT_VERIFY_CHECKS;
    VerifyResult result{};
    const uint32_t rc = data.empty() ? QCERT_VerifyFile(ContextOf(id), &params, nullptr,
                                                        file.c_str(), nullptr, &result)
                                     : QCERT_StrVerifyFile(ContextOf(id), &params, data.c_str(),
                                                           file.c_str(), nullptr, &result);
    std::vector<std::string> subjects;
    for (uint32_t i = 0; rc == 0 && i < result.Count; ++i) {
        subjects.push_back(result.Entries[i].Certificate->Subject);
    }
    QCERT_FreeVerifyResult(ContextOf(id), &result);
    return subjects;
}

// The content of an attached signature, "" when it is none.
inline std::string SignedContent(const fs::path& file, const fs::path& work) {
    VerifyParams params{};
    params.Flags = QCERT_VERIFY_PKCS7 | QCERT_VERIFY_STRIP;
    params.StripCount = 1;
    params.Checks = QCERT_VERIFY_CHECKS;
    VerifyResult result{};
    const fs::path content = work / "signed-content";
    fs::remove(content);
    const uint32_t rc = QCERT_VerifyFile(ContextOf("rsa-both"), &params, nullptr, file.c_str(),
                                         content.c_str(), &result);
    QCERT_FreeVerifyResult(ContextOf("rsa-both"), &result);
    return rc == 0 ? ReadBytes(content) : std::string();
}

inline std::string SubjectOf(const std::string& id) {
    return TestPki::Get().Identity(id).subject;
}

class SignatureOpsTest : public OperationsTest {
  protected:
    uint32_t Sign(const std::vector<std::string>& files, const ProfileSettings& profile,
                  const std::string& code) {
        const bool detached = code != "SIGN";
        return SignRuleFiles(files, contexts_, 0, profile, Logs(), "alpha",
                             detached ? "p7d" : "p7s", detached ? 1 : 0, code == "DSIG" ? 1 : 0);
    }
    uint32_t Verify(const std::vector<std::string>& files, const ProfileSettings& profile,
                    bool strip, bool report) {
        return VerifyRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7s", strip ? 1 : 0,
                               report ? 1 : 0, "vrf");
    }
    uint32_t VerifyDetached(const std::vector<std::string>& files, const ProfileSettings& profile) {
        return VerifyDetachedSignatureFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7d",
                                            "vrf");
    }
    uint32_t DeleteSignatures(const std::vector<std::string>& files,
                              const ProfileSettings& profile) {
        return DeleteSignaturesFromFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7s");
    }
    uint32_t Resign(const std::vector<std::string>& files, const ProfileSettings& profile) {
        return ResignRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7s", "p7d", "vrf");
    }

    // Empties the output, error and log folders between the cases of one test.
    void Clean() {
        for (const auto& folder : {In(), Out(), Err(), Logs()}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
    }
};

}  // namespace daskel::handler::testing
