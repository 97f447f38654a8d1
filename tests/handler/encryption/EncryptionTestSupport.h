// The encryption operations' tests: recipients found as the worker finds them, and the
// operations called as the worker calls them.
#pragma once

#include "handler/ops/encryption/EncryptionOperations.h"
#include "tests/handler/support/OperationFixture.h"

namespace daskel::handler::testing {

class EncryptionOpsTest : public OperationsTest {
  protected:
    void TearDown() override {
        for (auto& result : found_) {
            QCERT_FreeFindResult(result.first, &result.second);
        }
        OperationsTest::TearDown();
    }

    // The certificates of the subjects, found as the worker finds recipients (anyUsage: as
    // signers are found, expired and revoked ones too).
    std::vector<CertificateEntry> Certificates(QCERT_CTX ctx, const std::vector<std::string>& ids,
                                               bool anyUsage = false) {
        std::vector<CertificateEntry> entries;
        for (const auto& id : ids) {
            FindCertRequest request{};
            request.Flags = anyUsage ? QCERT_FIND_ANY_USAGE : 0;
            request.Purpose = 4;
            const std::string subject = TestPki::Get().Identity(id).subject;
            request.Subject = subject.c_str();
            request.Fields = 0x10000;
            FindCertResult result{};
            EXPECT_EQ(QCERT_FindCert(ctx, &request, &result), 0u) << id;
            entries.insert(entries.end(), result.Entries, result.Entries + result.Count);
            found_.emplace_back(ctx, result);
        }
        return entries;
    }

    uint32_t Encrypt(const std::vector<std::string>& files, const ProfileSettings& profile,
                     const std::vector<CertificateEntry>& certificates, int stream = 0,
                     const std::string& archiveExt = "zip") {
        return EncryptRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7e", archiveExt,
                                stream, certificates.data(),
                                static_cast<uint32_t>(certificates.size()));
    }

    uint32_t Decrypt(const std::vector<std::string>& files, const ProfileSettings& profile,
                     int stream = 0, const std::string& archiveExt = "zip",
                     const std::vector<std::string>& extExt = {}) {
        return DecryptRuleFiles(files, contexts_, 0, profile, Logs(), "alpha", "p7e", archiveExt,
                                extExt, stream);
    }

  private:
    std::vector<std::pair<QCERT_CTX, FindCertResult>> found_;
};

}  // namespace daskel::handler::testing
