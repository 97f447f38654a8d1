#include <thread>

#include "ZorpTestSupport.h"

namespace zorp1test {
namespace {

class ErrorStackTest : public RegistryTest {};

TEST_F(ErrorStackTest, FailedInitializeLeavesItsLinesForANullContextUntilTheNextCall) {
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("nobody", 0x41, ctx.Out()), QCERT_E_PROFILE_NOT_FOUND);

    const auto stack = ReadStack(nullptr);
    ASSERT_EQ(stack.size(), 1u) << StackText(stack);
    EXPECT_EQ(stack[0].text, "CS profile not found");
    EXPECT_NE(stack[0].data.find("nobody"), std::string::npos);
    // Reading consumes the lines.
    EXPECT_TRUE(ReadStack(nullptr).empty());

    ASSERT_NE(QCERT_Initialize("nobody", 0x41, ctx.Out()), 0u);
    // Release calls and text look-ups leave the stack alone...
    FindCertResult empty{};
    QCERT_FreeFindResult(nullptr, &empty);
    QCERT_FreeMem(nullptr, nullptr);
    char text[1024];
    QCERT_GetErrorText(0, text, sizeof text);
    // ...and the next call that works starts a new one.
    EXPECT_EQ(ReadStack(nullptr).size(), 1u);
    ASSERT_NE(QCERT_Initialize("nobody", 0x41, ctx.Out()), 0u);
    QCERT_CTX minimal = nullptr;
    ASSERT_EQ(QCERT_InitMinimal(&minimal), 0u);
    EXPECT_TRUE(ReadStack(nullptr).empty());
    QCERT_Uninitialize(minimal);
}

TEST_F(ErrorStackTest, EachContextKeepsItsOwnStack) {
    RegisterProfile("a", Pki().Spec("A", "rsa-both"));
    ContextGuard a, b;
    ASSERT_EQ(QCERT_Initialize("A", 0x41, a.Out()), 0u);
    ASSERT_EQ(QCERT_Initialize("A", 0x41, b.Out()), 0u);
    FindCertRequest request{};
    request.Subject = "CN=Nobody,C=RU";
    FindCertResult result{};
    ASSERT_EQ(QCERT_FindCert(a.Get(), &request, &result), QCERT_E_NOT_FOUND);
    QCERT_FreeFindResult(a.Get(), &result);
    EXPECT_TRUE(ReadStack(b.Get()).empty());
    const auto lines = ReadStack(a.Get());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().data.find("CN=Nobody,C=RU"), std::string::npos);
    // The thread's stack tells the same story for callers without the context.
    EXPECT_EQ(ReadStack(nullptr).size(), lines.size());
}

// A NULL context reads the stack of the calling thread only.
TEST_F(ErrorStackTest, ThreadsDoNotSeeEachOthersFailures) {
    QCERT_CTX ctx = nullptr;
    ASSERT_EQ(QCERT_Initialize("nobody", 0x41, &ctx), QCERT_E_PROFILE_NOT_FOUND);
    size_t otherThreadLines = 99;
    std::thread other([&] { otherThreadLines = ReadStack(nullptr).size(); });
    other.join();
    EXPECT_EQ(otherThreadLines, 0u);
    EXPECT_EQ(ReadStack(nullptr).size(), 1u);
}

}  // namespace
}  // namespace zorp1test
