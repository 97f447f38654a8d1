// The configuration program's import of a profile rules file (".prx"): the file is read
// whole and cut into rules, the summary the user confirms is laid out, and the rules are
// added to a profile and saved into the workspace's store, from which they must load back
// as they were saved. Byte 0 bit 0 picks the Russian edition (cp1251 for a text that is not
// UTF-8) instead of the English one (cp1252); the rest is the file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "configuration/core/ConfigLoader.h"
#include "configuration/core/ConfigSaver.h"
#include "configuration/core/KeyReports.h"
#include "configuration/core/RuleExport.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

using namespace daskel::configuration;
namespace fs = daskel::fuzz::fs;

// Keeps the last box instead of printing every refusal.
class LastBox : public daskel::handler::MessageBoxSink {
  public:
    int Show(daskel::handler::WindowHandle, const std::string& text, const std::string&,
             uint32_t type) override {
        last = text;
        return daskel::handler::DefaultAnswer(type);
    }
    std::string last;
};

LastBox& Boxes() {
    static LastBox boxes;
    return boxes;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "rules file: %s\n%s\n", what.c_str(), Boxes().last.c_str());
    std::abort();
}

// The configuration as the first load left it: the store goes back to it with every save.
const ConfigModel& Pristine() {
    static const ConfigModel model = [] {
        daskel::fuzz::Workspace();
        daskel::handler::SetMessageBoxSink(&Boxes());
        daskel::handler::SetReportingProgram(ConfigurationReporting());
        daskel::platform::RegistryKey profiles;
        if (daskel::platform::RegistryKey::Create(std::string(kCsProfilesKeyPath), profiles) != 0) {
            Fail("no CS profiles key");
        }
        ConfigModel loaded;
        if (!LoadConfiguration(loaded, nullptr) || loaded.ProfileTable.empty()) {
            Fail("the first load failed");
        }
        return loaded;
    }();
    return model;
}

// The values a save writes and a load reads back.
std::string Persisted(const RuleSettings& r) {
    std::string text;
    for (const std::string* field :
         {&r.Operation, &r.PathIn, &r.PathOut, &r.PathOut2, &r.PathError, &r.Descryption,
          &r.ZCSProfile, &r.ResignProfile, &r.DelExt, &r.AddExt, &r.Folders, &r.Copyfolders,
          &r.ArchName, &r.ExecName}) {
        text += "[" + *field + "]";
    }
    for (int32_t n : {r.IsOn, r.InFormatDet, r.OutFormatDet, r.ZipFile, r.ArchCount, r.ArchSize,
                      r.ArchTimeout, r.ExecTimeout}) {
        text += " " + std::to_string(n);
    }
    const auto list = [&text](const char* name, const std::vector<std::string>& values) {
        text += std::string("\n") + name + ":";
        for (const auto& v : values) {
            text += " [" + v + "]";
        }
    };
    list("masks", r.Masks);
    list("recipients", r.Recipients);
    // Signer lists are keys of their own, which the store gives back in its own order.
    auto lists = r.SignerLists;
    std::sort(lists.begin(), lists.end(),
              [](const auto& a, const auto& b) { return a.ListName < b.ListName; });
    for (const auto& signers : lists) {
        list(("list " + signers.ListName).c_str(), signers.Signers);
    }
    return text + "\n";
}

std::string Persisted(const std::vector<RuleSettings>& rules) {
    std::string text;
    for (const auto& rule : rules) {
        text += Persisted(rule);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Pristine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace daskel;
    if (size < 1) {
        return 0;
    }
    platform::SetEdition((data[0] & 1) != 0 ? platform::Edition::Russian
                                            : platform::Edition::English);
    const fs::path file = fuzz::ScratchFile("import.prx", data + 1, size - 1);
    std::string bytes;
    if (!ReadRulesFile(file, bytes, nullptr)) {
        Fail("the file cannot be read");
    }
    const ImportedRules imported = ParseRulesText(bytes);
    if (imported.rules.size() + imported.refused.size() > imported.records) {
        Fail("more rules than records");
    }
    (void)ImportSummary(file, "fuzz", imported);
    if (imported.rules.empty()) {
        return 0;
    }

    ConfigModel model = Pristine();
    auto& rules = model.ProfileTable.front().Rules;
    rules.insert(rules.end(), imported.rules.begin(), imported.rules.end());
    model.Changed = 1;
    if (!SaveConfiguration(model, model.Window, nullptr)) {
        Fail("imported rules cannot be saved");
    }
    ConfigModel loaded;
    if (!LoadConfiguration(loaded, nullptr)) {
        Fail("the saved configuration cannot be loaded");
    }
    const size_t at = loaded.FindProfile(model.ProfileNames.front());
    if (at == kNoProfile) {
        Fail("the profile is gone");
    }
    // What the store makes of a rule: one without an operation is not saved; one without
    // masks has a mask count of 0, which loads as the one older mask value, empty; and the
    // first recipient stands for an empty resign CS profile (RESG) or second output folder
    // (MOVE), where older rules kept them.
    std::vector<RuleSettings> expected;
    for (RuleSettings rule : rules) {
        if (rule.Operation.empty()) {
            continue;
        }
        if (rule.Masks.empty()) {
            rule.Masks = {""};
        }
        if (!rule.Recipients.empty()) {
            if (rule.Operation == "RESG" && rule.ResignProfile.empty()) {
                rule.ResignProfile = rule.Recipients[0];
            }
            if (rule.Operation == "MOVE" && rule.PathOut2.empty()) {
                rule.PathOut2 = rule.Recipients[0];
            }
        }
        expected.push_back(std::move(rule));
    }
    if (Persisted(loaded.ProfileTable[at].Rules) != Persisted(expected)) {
        Fail("the rules load back changed:\n" + Persisted(expected) + "-- loaded:\n" +
             Persisted(loaded.ProfileTable[at].Rules));
    }
    return 0;
}
