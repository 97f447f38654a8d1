// Contexts of one CS profile used at once on several threads, whose chains the profile's own
// context checks: a list fetched for one thread's check serves every thread and is fetched
// once, the context that checks the chains keeps what was learned (its refresh renews that
// list), a revoked signer is refused on every thread, and what a check says is on the stack
// of the context whose call it was. Chains are shared only with a context of the same CS
// profile, opened alike, that shares none itself.
#include <thread>

#include "TrustTestSupport.h"

namespace zorp1test {
namespace {

constexpr uint32_t kHandlerFlags = QCERT_INIT_OWN_KEY | QCERT_INIT_NO_CRL_REFRESH;

class SharedChainsTest : public TrustTest {
  protected:
    // Another context of the CS profile last opened, opened alike (with flags): by default as
    // the handler opens one for a further thread, its lists left to the context it shares.
    QCERT_CTX OpenAnother(ContextGuard& guard, uint32_t flags = QCERT_INIT_CHAINS_SHARED) {
        EXPECT_EQ(QCERT_Initialize(ProfileName().c_str(), kHandlerFlags | flags, guard.Out()),
                  QCERT_OK)
            << StackText(ReadStack(nullptr));
        return guard.Get();
    }
    std::string ProfileName() const { return "trust-operator-" + std::to_string(opened_); }

    static uint32_t Share(QCERT_CTX ctx, QCERT_CTX host) {
        return QCERT_Ctrl(ctx, QCERT_CTRL_SHARE_CHAINS, host);
    }
    static uint32_t VerifyOn(QCERT_CTX ctx, const fs::path& signature) {
        VerifyParams vp = zorp1test::Verify(QCERT_VERIFY_PKCS7);
        VerifyResult result{};
        const uint32_t rc =
            QCERT_VerifyFile(ctx, &vp, nullptr, signature.c_str(), nullptr, &result);
        QCERT_FreeVerifyResult(ctx, &result);
        return rc;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SharedChainsTest, ::testing::Values(false),
                         [](const auto&) { return "rsa"; });

TEST_P(SharedChainsTest, ListsFetchedOnOneThreadServeEveryThreadAndStayWithTheProfile) {
    pki_.IssuePerson("partner-good", "issuing-ca");
    pki_.IssuePerson("partner-revoked", "issuing-ca");
    pki_.Revoke("issuing-ca", "partner-revoked");
    StartAfresh();  // no list at hand: each must be fetched
    const QCERT_CTX host = Open("operator");

    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    std::vector<ContextGuard> guards(kThreads);
    std::vector<QCERT_CTX> contexts;
    for (auto& guard : guards) {
        contexts.push_back(OpenAnother(guard));
        ASSERT_EQ(Share(contexts.back(), host), QCERT_OK) << StackText(contexts.back());
    }
    std::vector<fs::path> good, revoked;
    for (int i = 0; i < kThreads; ++i) {
        good.push_back(OpensslSigned("partner-good"));
        revoked.push_back(OpensslSigned("partner-revoked"));
    }

    std::vector<std::vector<uint32_t>> answers(kThreads);
    std::vector<std::string> revokedStacks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                answers[t].push_back(VerifyOn(contexts[t], revoked[t]));
                revokedStacks[t] = StackText(contexts[t]);
                answers[t].push_back(VerifyOn(contexts[t], good[t]));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(answers[t][2 * round], QCERT_E_CERT_REVOKED);
            EXPECT_EQ(answers[t][2 * round + 1], QCERT_OK);
        }
        // The refusal is told on the stack of the context that was asked, not the profile's.
        EXPECT_NE(revokedStacks[t].find("revoked"), std::string::npos) << revokedStacks[t];
    }
    EXPECT_EQ(StackText(host), "");
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 1);
    EXPECT_EQ(pki_.ListRequests("root"), 1);

    // The profile's own context learned the point: its refresh renews the list, and the
    // contexts that share its chains see the renewal.
    pki_.IssuePerson("revoked-later", "issuing-ca");
    const fs::path later = OpensslSigned("revoked-later");
    EXPECT_EQ(VerifyOn(contexts[0], later), QCERT_OK) << StackText(contexts[0]);
    pki_.Revoke("issuing-ca", "revoked-later");
    std::string text;
    EXPECT_EQ(Refresh(&text), QCERT_OK) << text;
    EXPECT_EQ(pki_.ListRequests("issuing-ca"), 2);
    EXPECT_EQ(VerifyOn(contexts[1], later), QCERT_E_CERT_REVOKED) << StackText(contexts[1]);
}

// A context shares the chains of another of its CS profile, opened alike, that shares none
// itself; any other host is refused, and the context goes on checking its own chains.
TEST_P(SharedChainsTest, ChainsAreSharedOnlyWithAContextOfTheSameProfileOpenedAlike) {
    ContextGuard host;
    Open("operator");
    std::swap(*host.Out(), *ctx_.Out());
    ContextGuard sharing, otherFlags, second, minimal, listless;
    ASSERT_EQ(Share(OpenAnother(sharing), host.Get()), QCERT_OK);
    OpenAnother(otherFlags, QCERT_INIT_NO_LDAP);
    OpenAnother(second, 0);
    OpenAnother(listless);
    ASSERT_EQ(QCERT_InitMinimal(minimal.Out()), QCERT_OK);
    const QCERT_CTX otherProfile = Open("operator");  // another CS profile, the same folders

    struct Case {
        const char* name;
        QCERT_CTX ctx;
        QCERT_CTX host;
    };
    const Case cases[] = {
        {"itself", second.Get(), second.Get()},
        {"no host", second.Get(), nullptr},
        {"a host opened with other flags", second.Get(), otherFlags.Get()},
        {"a host of another CS profile", second.Get(), otherProfile},
        {"a host without CS profile", second.Get(), minimal.Get()},
        {"a host that shares another's chains", second.Get(), sharing.Get()},
        {"a host that reads no lists", second.Get(), listless.Get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Share(c.ctx, c.host), QCERT_E_BAD_PARAMETER);
    }
    EXPECT_NE(StackText(second.Get()).find("same CS profile"), std::string::npos);
    // Still its own checks: a signer of the PKI verifies.
    const fs::path signature = OpensslSigned("operator");
    EXPECT_EQ(VerifyOn(second.Get(), signature), QCERT_OK) << StackText(second.Get());
    // A context that reads no lists judges no chain until it shares a host's.
    EXPECT_NE(VerifyOn(listless.Get(), signature), QCERT_OK);
    EXPECT_NE(StackText(listless.Get()).find("none was given"), std::string::npos)
        << StackText(listless.Get());
    ASSERT_EQ(Share(listless.Get(), host.Get()), QCERT_OK);
    EXPECT_EQ(VerifyOn(listless.Get(), signature), QCERT_OK) << StackText(listless.Get());
}

}  // namespace
}  // namespace zorp1test
