#include <sys/stat.h>

#include <fstream>

#include "ZorpTestSupport.h"
#include "platform/RegFile.h"

namespace zorp1test {
namespace {

class ContextTest : public RegistryTest {};

TEST_F(ContextTest, OpensAndClosesRsaAndGostProfilesWithEveryFlagSet) {
    const char* ids[] = {"rsa-both", "gost-both", "gost-encrypt"};
    const uint32_t flagSets[] = {
        0x41,                                   // the handler
        0x41 | 0x04 | 0x20 | 0x400,             // the handler, everything switched off
        0x80000040,                             // the chooser
        0x80000040 | 0x20 | 0x400 | 0x4 | 0x1,  // the chooser, everything switched off
        0x40,                                   // signer lists, Edit list
    };
    for (const char* id : ids) {
        RegisterProfile(id, Pki().Spec(std::string("CS ") + id, id));
    }
    for (const char* id : ids) {
        for (uint32_t flags : flagSets) {
            ContextGuard ctx;
            const std::string name = std::string("CS ") + id;
            ASSERT_EQ(QCERT_Initialize(name.c_str(), flags, ctx.Out()), 0u)
                << id << " flags " << std::hex << flags << "\n"
                << StackText(ReadStack(nullptr));
            EXPECT_NE(ctx.Get(), nullptr);
        }
    }
}

TEST_F(ContextTest, ContextWithoutOwnKeyNeedsNoKeyFile) {
    ProfileSpec spec = Pki().Spec("search only", "rsa-both");
    spec.certificate.clear();
    spec.privateKey.clear();
    RegisterProfile("search", spec);
    ContextGuard ctx;
    EXPECT_EQ(QCERT_Initialize("search only", 0x04, ctx.Out()), 0u);
    ContextGuard withKey;
    EXPECT_EQ(QCERT_Initialize("search only", 0x41, withKey.Out()), QCERT_E_PROFILE_VALUE);
    EXPECT_EQ(withKey.Get(), nullptr);
}

TEST_F(ContextTest, RefusesUnknownFlagsAndMissingArguments) {
    RegisterProfile("p", Pki().Spec("p", "rsa-both"));
    ContextGuard ctx;
    EXPECT_EQ(QCERT_Initialize("p", 0x41 | 0x8, ctx.Out()), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_Initialize(nullptr, 0x41, ctx.Out()), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_Initialize("p", 0x41, nullptr), QCERT_E_BAD_PARAMETER);
    EXPECT_EQ(QCERT_Uninitialize(nullptr), QCERT_E_BAD_PARAMETER);
}

// Each kind of bad CS profile has its own code, and the stack left for a NULL context names
// the file or folder at fault.
TEST_F(ContextTest, BadProfilesFailWithTheirOwnCodeAndAStackThatNamesTheCulprit) {
    const fs::path dir = MakeTempFolder("zorp1-bad");
    const ProfileSpec good = Pki().Spec("bad", "rsa-both");

    const fs::path exposedKey = dir / "exposed.key";
    fs::copy_file(good.privateKey, exposedKey);
    ::chmod(exposedKey.c_str(), 0644);
    const fs::path corruptCert = dir / "corrupt.pem";
    std::ofstream(corruptCert) << "-----BEGIN CERTIFICATE-----\nnot base64\n";
    const fs::path corruptKey = dir / "corrupt.key";
    std::ofstream(corruptKey) << "garbage";
    ::chmod(corruptKey.c_str(), 0600);
    const fs::path notAFolder = dir / "file-not-folder";
    std::ofstream(notAFolder) << "x";

    struct Case {
        const char* what;
        ProfileSpec spec;
        const char* openName;
        uint32_t code;
        std::string culprit;
    };
    auto with = [&](auto change) {
        ProfileSpec s = good;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"wrong profile name", good, "no such profile", QCERT_E_PROFILE_NOT_FOUND,
         "no such profile"},
        {"missing key file", with([&](ProfileSpec& s) { s.privateKey = dir / "absent.key"; }),
         "bad", QCERT_E_KEY_FILE, (dir / "absent.key").string()},
        {"key readable by others", with([&](ProfileSpec& s) { s.privateKey = exposedKey; }), "bad",
         QCERT_E_KEY_EXPOSED, exposedKey.string()},
        {"corrupt key", with([&](ProfileSpec& s) { s.privateKey = corruptKey; }), "bad",
         QCERT_E_KEY_CORRUPT, corruptKey.string()},
        {"key of someone else",
         with([&](ProfileSpec& s) { s.privateKey = Pki().Identity("rsa-sign").privateKey; }), "bad",
         QCERT_E_KEY_MISMATCH, Pki().Identity("rsa-sign").privateKey.string()},
        {"missing certificate", with([&](ProfileSpec& s) { s.certificate = dir / "absent.pem"; }),
         "bad", QCERT_E_CERT_FILE, (dir / "absent.pem").string()},
        {"corrupt certificate", with([&](ProfileSpec& s) { s.certificate = corruptCert; }), "bad",
         QCERT_E_CERT_CORRUPT, corruptCert.string()},
        {"unreadable trusted folder",
         with([&](ProfileSpec& s) { s.trustedFolder = dir / "absent"; }), "bad", QCERT_E_FOLDER,
         (dir / "absent").string()},
        {"store that is a file", with([&](ProfileSpec& s) { s.storeFolder = notAFolder; }), "bad",
         QCERT_E_FOLDER, notAFolder.string()},
        {"unreadable CRL folder", with([&](ProfileSpec& s) { s.crlFolder = dir / "no-crls"; }),
         "bad", QCERT_E_FOLDER, (dir / "no-crls").string()},
    };
    for (const auto& c : cases) {
        UseFreshRegistry();
        RegisterProfile("bad", c.spec);
        ContextGuard ctx;
        EXPECT_EQ(QCERT_Initialize(c.openName, 0x41, ctx.Out()), c.code) << c.what;
        EXPECT_EQ(ctx.Get(), nullptr) << c.what;
        const auto stack = ReadStack(nullptr);
        ASSERT_FALSE(stack.empty()) << c.what;
        char text[1024];
        ASSERT_NE(QCERT_GetErrorText(c.code, text, sizeof text), nullptr);
        EXPECT_EQ(stack.front().text, text) << c.what;
        EXPECT_NE(stack.front().data.find(c.culprit), std::string::npos) << c.what << "\n"
                                                                         << StackText(stack);
        EXPECT_GT(stack.front().line, 0) << c.what;
        EXPECT_NE(stack.front().file.find(".cpp"), std::string::npos) << c.what;
    }
}

TEST_F(ContextTest, QueryRegistryProfileAnswersDefaultProfileElseTheFirstProfile) {
    RegisterProfile("b-key", Pki().Spec("Second", "rsa-both"));
    RegisterProfile("a-key", Pki().Spec("First", "gost-both"));
    struct Case {
        const char* defaultProfile;
        const char* expected;
    } cases[] = {
        {"", "First"},  // enumeration order of the keys
        {"Second", "Second"},
        {"Missing", "First"},  // a default that names no profile is passed over
    };
    for (const auto& c : cases) {
        SetDefaultProfile(c.defaultProfile);
        ContextGuard ctx;
        ASSERT_EQ(QCERT_InitMinimal(ctx.Out()), 0u);
        char name[50];
        ASSERT_EQ(QCERT_QueryRegistryProfile(ctx.Get(), name, sizeof name, 0), 0u)
            << StackText(ReadStack(ctx.Get()));
        EXPECT_STREQ(name, c.expected) << "DefaultProfile '" << c.defaultProfile << "'";
    }
}

TEST_F(ContextTest, QueryRegistryProfileFailsWithoutProfilesOrRoom) {
    ContextGuard ctx;
    ASSERT_EQ(QCERT_InitMinimal(ctx.Out()), 0u);
    char name[50] = "stale";
    EXPECT_EQ(QCERT_QueryRegistryProfile(ctx.Get(), name, sizeof name, 0),
              QCERT_E_PROFILE_NOT_FOUND);
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(ReadStack(ctx.Get()).empty());

    RegisterProfile("k", Pki().Spec("Twenty-four characters!!", "rsa-both"));
    char small[24];
    EXPECT_EQ(QCERT_QueryRegistryProfile(ctx.Get(), small, sizeof small, 0), QCERT_E_INVALID_BLOCK);
    EXPECT_STREQ(small, "");
    char exact[25];
    EXPECT_EQ(QCERT_QueryRegistryProfile(ctx.Get(), exact, sizeof exact, 0), 0u);
    EXPECT_STREQ(exact, "Twenty-four characters!!");
}

// The `.reg` form documented for operators loads as a working CS profile.
TEST_F(ContextTest, ProfileImportedFromARegFileOpens) {
    const fs::path file = MakeTempFolder("zorp1-reg") / "profile.reg";
    std::ofstream(file, std::ios::binary)
        << TestPki::RegText("imported", Pki().Spec("Imported GOST", "gost-both"));
    daskel::platform::RegFileError error;
    ASSERT_EQ(daskel::platform::ImportRegFile(file.string(), error), 0u);

    ContextGuard minimal;
    ASSERT_EQ(QCERT_InitMinimal(minimal.Out()), 0u);
    char name[50];
    ASSERT_EQ(QCERT_QueryRegistryProfile(minimal.Get(), name, sizeof name, 0), 0u);
    EXPECT_STREQ(name, "Imported GOST");
    ContextGuard ctx;
    EXPECT_EQ(QCERT_Initialize(name, 0x41, ctx.Out()), 0u) << StackText(ReadStack(nullptr));
}

}  // namespace
}  // namespace zorp1test
