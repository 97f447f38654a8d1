// The configuration program's saving, read by the real handler: rules the program saves are
// rules the handler runs.
#include <gtest/gtest.h>

#include "HandlerSandbox.h"
#include "PkiFixture.h"
#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "platform/Registry.h"

namespace daskel::e2e {
namespace {

using configuration::ConfigModel;
using configuration::RuleSettings;

RuleSettings Rule(const std::string& operation, const RuleFolders& folders) {
    RuleSettings r;
    r.Operation = operation;
    r.ZCSProfile = "E2E RSA";
    r.PathIn = folders.in.string();
    r.PathOut = folders.out.string();
    r.PathError = folders.error.string();
    r.Masks = {"*.txt", "*.p7e"};
    r.ZipFile = 1;
    r.IsOn = 1;
    return r;
}

TEST(ConfigurationEndToEnd, RulesSavedByTheProgramRunInTheHandler) {
    HandlerSandbox box;
    box.AddCsProfile("E2E RSA", "rsa-both");
    // Folders only: the rules themselves come from the configuration program's save.
    const RuleFolders outgoing = box.AddRule({.operation = "HASH"});
    RuleFolders incoming = box.AddRule({.operation = "HASH"});
    // The decrypting rule drops its own input folder and reads the encrypting rule's output
    // instead, so one source file passes through both.
    fs::remove_all(incoming.in);
    incoming.in = outgoing.out;

    ConfigModel model;
    ASSERT_TRUE(configuration::LoadConfiguration(model, nullptr));
    // Guards the ProfileTable[0] access below: the sandbox's profile must be the only one loaded.
    ASSERT_EQ(model.ProfileNames, (std::vector<std::string>{box.Profile()}));
    auto& profile = model.ProfileTable[0];
    configuration::PadCsProfileLists(profile);
    RuleSettings encrypt = Rule("ENCR", outgoing);
    encrypt.Recipients = {zorp1test::TestPki::Get().Identity("rsa-both").subject};
    encrypt.Descryption = "Исходящие";
    // Replaces the whole rule list. Encryption comes first, so its output is ready when the
    // decrypting rule's turn comes.
    profile.Rules = {encrypt, Rule("DECR", incoming)};
    model.Changed = 1;
    ASSERT_TRUE(configuration::SaveConfiguration(model, {}, nullptr));

    platform::RegistryKey rules;
    ASSERT_EQ(platform::RegistryKey::Open(
                  "SOFTWARE\\KORRIND\\zorptray\\" + box.Profile() + "\\rules", rules),
              0u);
    std::vector<std::string> names;
    ASSERT_EQ(rules.SubKeyNames(names), 0u);
    // The saved key names count from 0, in the order of the list.
    EXPECT_EQ(names, (std::vector<std::string>{"Rule 0", "Rule 1"}));

    const std::string content = "report of the day\n";
    WriteBytes(outgoing.in / "report.txt", content);
    box.Start();
    // One record for encrypting report.txt and one for decrypting it. The final name and bytes
    // must equal the source.
    ASSERT_TRUE(box.WaitForRecords(2)) << box.OperationsLog() << box.ErrorsLog();
    EXPECT_EQ(box.Stop(), 0);
    EXPECT_EQ(Names(incoming.out), (std::vector<std::string>{"report.txt"}));
    EXPECT_EQ(ReadBytes(incoming.out / "report.txt"), content);
    EXPECT_TRUE(Names(outgoing.error).empty() && Names(incoming.error).empty());
}

}  // namespace
}  // namespace daskel::e2e
