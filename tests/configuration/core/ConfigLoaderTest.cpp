/*
 * Prepares registry keys in the test store, runs LoadConfiguration over them and compares the
 * filled model, or the reported error, with what the store held. Key and AddCsProfileKey build the
 * input, Raw reads back the bytes a first run writes, and ExpectStartEndsWith covers loads that
 * end in a message box. The tests share the fixture's recording box sink and the handler's current
 * configuration key, which a failed load must leave closed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "configuration/core/ConfigLoader.h"
#include "platform/Text.h"
#include "tests/configuration/support/ConfigTestSupport.h"

namespace daskel::configuration {
namespace {

class ConfigLoaderTest : public testing::ConfigStoreTest {
  protected:
    // The path is relative to the program's root key and brings its own leading backslash; an
    // empty path gives the root itself. Missing keys on the way are created, so
    // "\\alpha\\rules\\Rule 10" also makes alpha and rules.
    static platform::RegistryKey Key(const std::string& path) {
        platform::RegistryKey key;
        EXPECT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorptray" + path, key), 0u);
        return key;
    }
    // Unlike Key, this takes the full path and opens without creating, so a key the loader failed
    // to write shows up as an error. The undecoded bytes let a test pin the stored encoding as
    // well as the value.
    static std::vector<uint8_t> Raw(const std::string& path, const std::string& name) {
        platform::RegistryKey key;
        EXPECT_EQ(platform::RegistryKey::Open(path, key), 0u) << path;
        platform::RegistryValue value;
        EXPECT_EQ(key.QueryValue(name, value), 0u) << name;
        return value.data;
    }
};

TEST_F(ConfigLoaderTest, FirstRunWritesTheDefaultProfileWithTheFirstCsProfile) {
    AddCsProfileKey("b-key", "Second");
    AddCsProfileKey("A-key", "First");  // enumerated first: names sort ignoring case
    RemoveRootKey();

    ConfigModel model;
    // A value other than the default, so that a load which reset the flag would be noticed.
    model.Changed = 1;
    ASSERT_TRUE(LoadConfiguration(model, nullptr));
    EXPECT_EQ(model.CsProfileNames, (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(model.ProfileNames, (std::vector<std::string>{"default"}));
    EXPECT_EQ(model.Changed, 1) << "loading leaves the changed flag alone";
    ASSERT_EQ(model.ProfileTable.size(), 1u);
    const ProfileSettings& p = model.ProfileTable[0];
    EXPECT_EQ(testing::Persisted(p),
              "Profile default\nZCSProfile: [First]\nServerTSP: [0]\n"
              "NotUseLDAP: 1\nNotAddCert: 0\nNotCopyToLocal: 0\n"
              "AutoVerifyTSP: 0\nNoTSPisError: 0\nUseAIA: 0\n"
              "AutoUseTSP: 0\nNotLoadCrl: 0\nCrlUpdatePeriod: 1\n"
              "HandlerTimeout 15 VerifyFile 0 VerifyXFile 0 "
              "VerifyDetFile 0 VerifyResignFile 0 RenameConfFiles 0\n");
    const std::string root = "SOFTWARE\\KORRIND\\zorptray";
    EXPECT_EQ(Raw(root, "LogPath"), (std::vector<uint8_t>{0, 0}));
    // Little-endian bytes: 0x0FA0 is 4000, the same size the model reports below.
    EXPECT_EQ(Raw(root, "Log filesize"), (std::vector<uint8_t>{0xA0, 0x0F, 0, 0}));
    // A multi-string in UTF-16LE: '1' and its zero byte, two bytes ending the string, two more
    // ending the list.
    EXPECT_EQ(Raw(root + "\\default", "CrlUpdatePeriod"),
              (std::vector<uint8_t>{'1', 0, 0, 0, 0, 0}));
    EXPECT_EQ(model.LogFileSize, 4000);
    EXPECT_EQ(model.Extensions.EncExt, "p7e");
    EXPECT_TRUE(boxes.Boxes().empty());
}

// The per-profile option lists run parallel to ZCSProfile, one entry for one CS profile. With no
// CS profile they must all be empty, although the default profile itself still exists.
TEST_F(ConfigLoaderTest, FirstRunWithoutAnyCsProfileKeepsTheListsParallelAndEmpty) {
    ConfigModel model;
    ASSERT_TRUE(LoadConfiguration(model, nullptr));
    ASSERT_EQ(model.ProfileTable.size(), 1u);
    const ProfileSettings& p = model.ProfileTable[0];
    EXPECT_TRUE(p.ZCSProfile.empty());
    EXPECT_TRUE(p.NotUseLDAP.empty() && p.ServerTSP.empty() && p.CrlUpdatePeriod.empty());
}

// The start ends at a key it cannot open, naming the key; the program never shows a partly
// loaded configuration.
void ExpectStartEndsWith(testing::ConfigStoreTest&, handler::RecordingMessageBoxSink& boxes,
                         const std::string& text) {
    ConfigModel model;
    EXPECT_FALSE(LoadConfiguration(model, nullptr));
    // ASSERT rather than EXPECT, because the next lines index the first box. It also proves that
    // one failure is reported once.
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, text);
    EXPECT_EQ(boxes.Boxes()[0].type, handler::MB_ICONERROR);
    // The current key is state shared with the handler code; a load that gives up halfway has to
    // close it as well.
    EXPECT_FALSE(handler::CurrentConfigKey().IsOpen());
}

// A store without CS profiles (a first run, or DASKEL_REGISTRY naming another store): the
// report names the store's file and what to do, in the edition.
TEST_F(ConfigLoaderTest, WithoutTheCsProfilesKeyTheStartEnds) {
    // The CS profiles live under zorp, a sibling of the program's own zorptray key, so removing
    // them leaves the program's settings in place.
    platform::RegistryKey zorp;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorp", zorp), 0u);
    ASSERT_EQ(zorp.DeleteSubKeyTree("Profiles"), 0u);
    // Read from the environment because the report must quote the very path the store was opened
    // with. The variable has to be set here: a std::string cannot be built from a null pointer.
    const std::string store = std::getenv("DASKEL_REGISTRY");
    ExpectStartEndsWith(*this, boxes,
                        "Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorp\\"
                        "Profiles.\r\nError 0x2 - The system cannot find the file specified.\r\n"
                        "The configuration store " +
                            store +
                            " holds no CS profile of the crypto library. Import one with "
                            "daskel-reg import FILE.reg (the README shows one), then start the "
                            "program again; if this is not the store you meant, set "
                            "DASKEL_REGISTRY to yours");

    platform::SetEdition(platform::Edition::Russian);
    ConfigModel model;
    EXPECT_FALSE(LoadConfiguration(model, nullptr));
    // Put back before the assertions, so that a failing ASSERT cannot leave the Russian edition
    // switched on.
    platform::SetEdition(platform::Edition::English);
    // The first box came from ExpectStartEndsWith, the second from the load in Russian.
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_NE(boxes.Boxes()[1].text.find("\r\nВ хранилище настроек " + store +
                                         " нет профилей справочника криптобиблиотеки. "
                                         "Импортируйте профиль командой daskel-reg import"),
              std::string::npos)
        << boxes.Boxes()[1].text;
}

TEST_F(ConfigLoaderTest, AProfileWithoutRulesKeyEndsTheStart) {
    // Creates the profile key without its rules subkey. The load stops at that subkey, and the
    // exact text comparison shows that the advice about importing CS profiles is not added here.
    Key("\\alpha");
    ExpectStartEndsWith(
        *this, boxes,
        "Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\"
        "alpha\\rules.\r\nError 0x2 - The system cannot find the file specified.");
}

// Mixes values the loader adjusts or completes with values it must hand over as stored, and
// creates the rule keys out of order to check the sorting.
TEST_F(ConfigLoaderTest, ReadsRootValuesAndKeepsWhatTheHandlerWouldChange) {
    AddCsProfileKey("k", "A");
    auto root = Key("");
    root.SetDword("Log filesize", 100);
    root.SetDword("Window_top", 10);
    root.SetDword("Window_left", 20);
    root.SetString("EncExt", "enc");
    root.SetDword("SigExt", 5);  // another type: the default
    root.SetMultiString("ExtExt", {"sig", "tmp"});
    auto profile = Key("\\alpha");
    profile.SetMultiString("ZCSProfile", {"A"});
    // The longest list here, with three entries against one in CrlUpdatePeriod. The loader fills
    // the shorter list up with the default 1, so {24} becomes {24, 1, 1}.
    profile.SetMultiString("NotLoadCrl", {"0", "0", "1"});
    profile.SetMultiString("CrlUpdatePeriod", {"24"});
    profile.SetDword("Handler timeout", 0);
    // Rules are ordered by number, not by text: 2, 9, 10 gives UNAR, RESG, ARCH, whereas a text
    // comparison would put "Rule 10" first.
    auto arch = Key("\\alpha\\rules\\Rule 10");
    arch.SetString("Operation", "ARCH");
    auto unar = Key("\\alpha\\rules\\Rule 2");
    unar.SetString("Operation", "UNAR");
    unar.SetDword("ZipFile", 2);
    auto resign = Key("\\alpha\\rules\\Rule 9");
    resign.SetString("Operation", "RESG");
    // One stored entry, C0. For a RESG rule the loader delivers it twice, as the only recipient
    // and as ResignProfile.
    resign.SetDword("Ext num", 1);
    resign.SetString("C0", "A");

    ConfigModel model;
    ASSERT_TRUE(LoadConfiguration(model, nullptr));
    // The stored 100 is raised to 400 on load, in contrast to the timeout of 0 below, which passes
    // through unchanged.
    EXPECT_EQ(model.LogFileSize, 400);
    EXPECT_EQ(model.Window.top, 10);
    EXPECT_EQ(model.Window.left, 20);
    EXPECT_EQ(model.Extensions.EncExt, "enc");
    EXPECT_EQ(model.Extensions.SigExt, "p7s");
    EXPECT_EQ(model.Extensions.ExtExt, (std::vector<std::string>{"sig", "tmp"}));
    ASSERT_EQ(model.ProfileTable.size(), 1u);
    const ProfileSettings& p = model.ProfileTable[0];
    EXPECT_EQ(p.Name, "alpha");
    EXPECT_EQ(p.HandlerTimeout, 0) << "kept as stored, so a save writes it back";
    EXPECT_EQ(p.CrlUpdatePeriod, (std::vector<int32_t>{24, 1, 1}));
    ASSERT_EQ(p.Rules.size(), 3u);
    EXPECT_EQ(p.Rules[0].Operation, "UNAR");
    EXPECT_EQ(p.Rules[0].ZipFile, 2);
    EXPECT_EQ(p.Rules[1].Operation, "RESG");
    EXPECT_EQ(p.Rules[1].ResignProfile, "A");
    EXPECT_EQ(p.Rules[1].Recipients, (std::vector<std::string>{"A"}));
    EXPECT_EQ(p.Rules[2].Operation, "ARCH");
    // No ZipFile was stored for this rule, so 1 is the default; the UNAR rule above keeps its
    // stored 2.
    EXPECT_EQ(p.Rules[2].ZipFile, 1);
    // A rule without stored masks gets one empty mask, not an empty list.
    EXPECT_EQ(p.Rules[2].Masks, (std::vector<std::string>{""}));
    EXPECT_TRUE(boxes.Boxes().empty());
}

}  // namespace
}  // namespace daskel::configuration
