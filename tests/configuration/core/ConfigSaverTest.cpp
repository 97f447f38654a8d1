/*
 * Saves a model that exercises many kinds of values and checks the store from three sides: through
 * the program's own loader, through the handler's profile loader and as a text dump. RichModel
 * supplies the input; PersistedShown turns a model into comparable text without the rules a save
 * leaves out. Further tests change the model between two saves to see which keys disappear, or
 * spoil it to see that a failed save leaves no trace. A save needs the root key to exist, and it
 * clears the model's Changed flag only when it succeeds.
 */
#include <gtest/gtest.h>

#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "handler/config/ProfileLoader.h"
#include "tests/configuration/support/ConfigTestSupport.h"

namespace daskel::configuration {
namespace {

using testing::DumpStore;
using testing::Persisted;

// The operation goes into PathIn, so rules that end up in the wrong place or order differ in more
// than one field.
RuleSettings Rule(const std::string& operation) {
    RuleSettings r;
    r.Operation = operation;
    r.PathIn = "/srv/in/" + operation;
    r.PathOut = "/srv/out";
    r.PathError = "/srv/err";
    r.Masks = {"*"};
    r.IsOn = 1;
    r.ZCSProfile = "A";
    return r;
}

// Every kind of value a save writes: lists with empty entries, numbers below zero, Cyrillic,
// a rule without operation between two rules, signer lists with and without signers.
ConfigModel RichModel() {
    ConfigModel m;
    m.CsProfileNames = {"A", "B"};
    m.Extensions.EncExt = "enc";
    m.Extensions.ExtExt = {"sig", "tmp"};
    m.LogPath = "/var/log/daskel";
    m.LogFileSize = 1200;

    ProfileSettings alpha;
    alpha.Name = "alpha";
    alpha.ZCSProfile = {"A", "B"};
    alpha.ServerTSP = {"http://tsa.example/tsp", "0"};
    alpha.NotUseLDAP = {1, 0};
    alpha.NotAddCert = {0, 1};
    alpha.NotCopyToLocal = {0, 0};
    alpha.AutoVerifyTSP = {1, 1};
    alpha.NoTSPisError = {0, 1};
    alpha.UseAIA = {1, 0};
    alpha.AutoUseTSP = {1, 0};
    alpha.NotLoadCrl = {0, 1};
    alpha.CrlUpdatePeriod = {24, 8760};
    alpha.HandlerTimeout = 30;
    alpha.VerifyFile = 1;
    alpha.VerifyDetFile = 1;
    alpha.RenameConfFiles = 1;

    RuleSettings encrypt = Rule("ENCR");
    encrypt.Descryption = "Исходящие, отдел №1";
    encrypt.Masks = {"*.txt", "*.ДОК"};
    // The second subject has a comma inside its organisation. It must come back as one recipient,
    // so the list cannot be stored as text split at commas.
    encrypt.Recipients = {"CN=Иванов Иван,O=Alpha,C=RU", "CN=Bob,O=Beta, Ltd,C=RU"};
    encrypt.ZipFile = 2;
    alpha.Rules.push_back(encrypt);
    // An empty operation marks the rule that a save skips. It sits at index 1, between stored
    // rules, to show what happens to the numbering after it.
    RuleSettings hidden = Rule("");
    alpha.Rules.push_back(hidden);
    RuleSettings check = Rule("CHCK");
    // A list without signers still has to survive the round trip with its name.
    check.SignerLists = {{"Chiefs", {"CN=Chief,C=RU", "CN=Deputy,C=RU"}}, {"Nobody", {}}};
    check.IsOn = 0;
    alpha.Rules.push_back(check);
    RuleSettings move = Rule("MOVE");
    move.ZCSProfile.clear();
    move.PathOut2 = "/srv/copy";
    move.DelExt = "tmp";
    move.AddExt = "done";
    move.Folders = ":|YYYYMMDD|";
    move.Copyfolders = "copies";
    alpha.Rules.push_back(move);
    RuleSettings pack = Rule("PACK");
    pack.ArchCount = 10;
    pack.ArchSize = -1;
    pack.ArchTimeout = 5;
    pack.ArchName = "pack :|YYYY|";
    alpha.Rules.push_back(pack);
    RuleSettings resign = Rule("RESG");
    resign.ResignProfile = "B";
    resign.InFormatDet = 1;
    resign.ExecName = "/usr/bin/true $IN";
    resign.ExecTimeout = 3;
    alpha.Rules.push_back(resign);

    ProfileSettings beta;
    beta.Name = "Бета";
    beta.ZCSProfile = {"B"};
    RuleSettings remove = Rule("DELE");
    remove.PathOut.clear();
    beta.Rules.push_back(remove);

    // ProfileNames and ProfileTable are parallel: the same profiles in the same order. A test that
    // renames or removes a profile has to change both.
    m.ProfileNames = {"alpha", "Бета"};
    m.ProfileTable = {alpha, beta};
    m.Changed = 1;
    return m;
}

// The model as a load gives it back: rules without operation stay in memory only.
std::string PersistedShown(const ConfigModel& m) {
    std::string text;
    // The profile is taken by value, so erasing its hidden rules leaves the caller's model as it
    // was.
    for (ProfileSettings p : m.ProfileTable) {
        std::erase_if(p.Rules, [](const RuleSettings& r) { return r.Operation.empty(); });
        text += Persisted(p);
    }
    return text;
}

class ConfigSaverTest : public testing::ConfigStoreTest {
  protected:
    // EXPECT is used because a fatal ASSERT would need a function returning void. After a failed
    // load the test goes on with whatever the model holds.
    ConfigModel Load() {
        ConfigModel loaded;
        EXPECT_TRUE(LoadConfiguration(loaded, nullptr));
        return loaded;
    }
};

TEST_F(ConfigSaverTest, SaveThenLoadGivesTheModelBack) {
    ConfigModel model = RichModel();
    // The fields are in the order top, bottom, left, right. Four different numbers make a swapped
    // pair visible in the checks below.
    const WindowRect placement{10, 500, 20, 900};
    ASSERT_TRUE(SaveConfiguration(model, placement, nullptr));
    // RichModel sets the flag to 1, so the 0 comes from the save.
    EXPECT_EQ(model.Changed, 0);
    EXPECT_TRUE(boxes.Boxes().empty());

    const ConfigModel loaded = Load();
    EXPECT_EQ(loaded.ProfileNames, (std::vector<std::string>{"alpha", "Бета"}));
    EXPECT_EQ(PersistedShown(loaded), PersistedShown(model));
    EXPECT_EQ(loaded.Extensions.EncExt, "enc");
    EXPECT_EQ(loaded.Extensions.ExtExt, model.Extensions.ExtExt);
    EXPECT_EQ(loaded.LogPath, "/var/log/daskel");
    EXPECT_EQ(loaded.LogFileSize, 1200);
    EXPECT_EQ(loaded.Window.top, 10);
    EXPECT_EQ(loaded.Window.bottom, 500);
    EXPECT_EQ(loaded.Window.left, 20);
    EXPECT_EQ(loaded.Window.right, 900);

    // Rule keys are numbered by position; the hidden rule leaves its number unused.
    platform::RegistryKey rules;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray\\alpha\\rules", rules), 0u);
    std::vector<std::string> names;
    ASSERT_EQ(rules.SubKeyNames(names), 0u);
    // RichModel has six rules at positions 0 to 5 and the hidden one is at 1, hence no "Rule 1".
    // Closing the gap would shift the later key names against the positions in the model.
    EXPECT_EQ(names, (std::vector<std::string>{"Rule 0", "Rule 2", "Rule 3", "Rule 4", "Rule 5"}));

    // A second save without change writes the same store.
    const std::string before = DumpStore();
    ASSERT_TRUE(SaveConfiguration(model, placement, nullptr));
    EXPECT_EQ(DumpStore(), before);
}

// The handler has its own entry point for reading a profile. This guards the format both programs
// share: a change to the saver that only LoadConfiguration understands fails here.
TEST_F(ConfigSaverTest, TheHandlerReadsWhatTheProgramSaved) {
    ConfigModel model = RichModel();
    ASSERT_TRUE(SaveConfiguration(model, {}, nullptr));
    const std::string expected = PersistedShown(model);
    std::string read;
    for (const auto& name : model.ProfileNames) {
        // A fresh object for each profile, so no value of the one before can hide a missing one.
        ProfileSettings s;
        handler::ProfileLoadFailure failure;
        ASSERT_EQ(handler::LoadProfileConfiguration(name, s, failure), 0u) << failure.keyPath;
        // The name reaches the loader as an argument, and Persisted prints it from the struct;
        // setting it here makes the two texts comparable.
        s.Name = name;
        read += Persisted(s);
    }
    EXPECT_EQ(read, expected);
}

TEST_F(ConfigSaverTest, RemovedAndRenamedProfilesLoseTheirKeysAndOtherValuesStay) {
    ConfigModel model = RichModel();
    ASSERT_TRUE(SaveConfiguration(model, {}, nullptr));
    platform::RegistryKey root;
    ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND\\zorptray", root), 0u);
    // Neither this value nor "Unknown" is part of the model. A save that cleared the root before
    // writing would lose both.
    ASSERT_EQ(root.SetMultiString("LastCrlUpdate", {"A;;1700000000"}), 0u);
    ASSERT_EQ(root.SetString("Unknown", "kept"), 0u);
    // Another tool adds a profile meanwhile: the program never loaded it, so it stays.
    platform::RegistryKey outsider;
    ASSERT_EQ(root.CreateSubKey("Outsider\\rules\\Rule 0", outsider), 0u);
    ASSERT_EQ(outsider.SetString("Operation", "HASH"), 0u);

    // "alpha" renamed only in letter case, "Бета" removed.
    model.ProfileTable.pop_back();
    // Key names ignore case, so "Alpha" finds the existing "alpha" key. The save must neither keep
    // the old spelling nor delete the profile as a removed one after writing it.
    model.ProfileNames = {"Alpha"};
    model.ProfileTable[0].Name = "Alpha";
    model.Changed = 1;
    ASSERT_TRUE(SaveConfiguration(model, {}, nullptr));

    std::vector<std::string> profiles;
    ASSERT_EQ(root.SubKeyNames(profiles), 0u);
    EXPECT_EQ(profiles, (std::vector<std::string>{"Alpha", "Outsider"}))
        << "the key carries the new spelling";
    platform::RegistryValue value;
    ASSERT_EQ(root.QueryValue("LastCrlUpdate", value), 0u);
    EXPECT_EQ(value.data, platform::EncodeRegMultiString({"A;;1700000000"}));
    ASSERT_EQ(root.QueryValue("Unknown", value), 0u);
    // The six rules of the profile less the hidden one. Loading also proves that the profile added
    // from outside does not disturb the program.
    EXPECT_EQ(Load().ProfileTable.at(0).Rules.size(), 5u);
}

// Each case starts from a good save, applies one spoiling step and expects a single report, an
// unchanged store and a model still marked as changed.
TEST_F(ConfigSaverTest, AFailedSaveChangesNothingAndKeepsTheChangedFlag) {
    struct Case {
        const char* what;
        std::function<void(ConfigModel&)> spoil;
        std::string report;
    } cases[] = {
        {"a signer list without a name",
         [](ConfigModel& m) {
             // The empty name adds nothing to the key path, which is why the reported path ends in
             // a backslash. The faulty rule is in the second profile, so nothing written for the
             // first may remain either.
             m.ProfileTable[1].Rules[0].SignerLists = {{"", {"CN=X"}}};
         },
         "Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray\\Gamma\\"
         "rules\\Rule 0\\.\r\nError 0x57 - The parameter is incorrect.\r\n"
         "Profile 'Gamma', rule 1."},
        {"a text no reader could read back",
         [](ConfigModel& m) { m.ProfileTable[0].Rules[3].ExecName.assign(4096, 'x'); },
         "Writing string value 'ExecName' into register.\r\n"
         "Error 0x57 - The parameter is incorrect.\r\nProfile 'alpha', rule 4."},

        {"the root key gone", [](ConfigModel&) { ConfigSaverTest::RemoveRootKey(); },
         "Create (open) register key HKEY_CURRENT_USER\\SOFTWARE\\KORRIND\\zorptray.\r\n"
         "Error 0x2 - The system cannot find the file specified."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveRootKey();  // a store without the profiles of the case before
        ASSERT_EQ(handler::CreateConfigKey("SOFTWARE\\KORRIND\\zorptray"), 0u);
        // CreateConfigKey leaves the shared key open. Closing it here keeps the IsOpen check below
        // meaningful.
        handler::CloseConfigKey();
        ConfigModel saved = RichModel();
        ASSERT_TRUE(SaveConfiguration(saved, {}, nullptr));
        // Copied after the save, so the model also carries whatever the save recorded in it.
        ConfigModel model = saved;  // what the program holds after its save
        model.Changed = 1;
        // The rename leaves the next save with a key to create and the old "Бета" key to remove,
        // so a partial save would show in the dump.
        model.ProfileNames[1] = model.ProfileTable[1].Name = "Gamma";  // a new key to create
        c.spoil(model);
        // Taken after the spoiling step, because the last case changes the store itself by
        // removing the root key.
        const std::string before = DumpStore();
        const size_t boxesBefore = boxes.Boxes().size();

        // The placement differs from the one saved before; writing it ahead of the failure would
        // change the dump.
        EXPECT_FALSE(SaveConfiguration(model, {1, 2, 3, 4}, nullptr));
        EXPECT_EQ(model.Changed, 1);
        EXPECT_EQ(DumpStore(), before);
        ASSERT_EQ(boxes.Boxes().size(), boxesBefore + 1);
        EXPECT_EQ(boxes.Boxes().back().text, c.report);
        EXPECT_FALSE(handler::CurrentConfigKey().IsOpen());
        // Creating the root must work again after a failed save, also in the case that removed it.
        ASSERT_EQ(handler::CreateConfigKey("SOFTWARE\\KORRIND\\zorptray"), 0u);
        handler::CloseConfigKey();
    }
}

}  // namespace
}  // namespace daskel::configuration
