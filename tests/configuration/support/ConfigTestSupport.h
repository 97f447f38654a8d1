// Fixtures of the configuration program's tests: a private store with the crypto library's
// CS profile keys, a dump of the whole store to prove what a save changed, and the persisted
// values of the records as text, so that a difference shows where it is.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "configuration/core/ConfigModel.h"
#include "configuration/core/KeyReports.h"
#include "handler/config/ConfigRegistry.h"
#include "platform/Registry.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::configuration::testing {

// Every key and value below SOFTWARE\KORRIND, in enumeration order, values as type and bytes.
inline void DumpKey(const platform::RegistryKey& key, const std::string& path, std::ostream& out) {
    out << "[" << path << "]\n";
    std::vector<std::string> values;
    key.ValueNames(values);
    for (const auto& name : values) {
        platform::RegistryValue value;
        key.QueryValue(name, value);
        out << "  " << name << " type " << value.type << ":";
        for (uint8_t b : value.data) {
            out << ' ' << static_cast<int>(b);
        }
        out << "\n";
    }
    std::vector<std::string> subkeys;
    key.SubKeyNames(subkeys);
    for (const auto& name : subkeys) {
        platform::RegistryKey sub;
        if (key.OpenSubKey(name, sub) == 0) {
            DumpKey(sub, path + "\\" + name, out);
        }
    }
}

inline std::string DumpStore() {
    platform::RegistryKey root;
    if (platform::RegistryKey::Open("SOFTWARE\\KORRIND", root) != 0) {
        return "(none)";
    }
    std::ostringstream out;
    DumpKey(root, "SOFTWARE\\KORRIND", out);
    return out.str();
}

// The values a save writes and a load reads back, one per line.
inline std::string Persisted(const RuleSettings& r) {
    std::ostringstream out;
    const auto list = [&out](const char* name, const std::vector<std::string>& values) {
        out << name << ":";
        for (const auto& v : values) {
            out << " [" << v << "]";
        }
        out << "\n";
    };
    out << "Operation " << r.Operation << "\nPathIn " << r.PathIn << "\nPathOut " << r.PathOut
        << "\nPathOut2 " << r.PathOut2 << "\nPathError " << r.PathError << "\nDescryption "
        << r.Descryption << "\nZCSProfile " << r.ZCSProfile << "\nResignProfile " << r.ResignProfile
        << "\nDelExt " << r.DelExt << "\nAddExt " << r.AddExt << "\nFolders " << r.Folders
        << "\nCopyfolders " << r.Copyfolders << "\nArchName " << r.ArchName << "\nExecName "
        << r.ExecName << "\nIsOn " << r.IsOn << " InFormatDet " << r.InFormatDet << " OutFormatDet "
        << r.OutFormatDet << " ZipFile " << r.ZipFile << " ArchCount " << r.ArchCount
        << " ArchSize " << r.ArchSize << " ArchTimeout " << r.ArchTimeout << " ExecTimeout "
        << r.ExecTimeout << "\n";
    list("Masks", r.Masks);
    list("Recipients", r.Recipients);
    for (const auto& signers : r.SignerLists) {
        list(("List " + signers.ListName).c_str(), signers.Signers);
    }
    return out.str();
}

inline std::string Persisted(const ProfileSettings& p, bool withRules = true) {
    std::ostringstream out;
    const auto ints = [&out](const char* name, const std::vector<int32_t>& values) {
        out << name << ":";
        for (int32_t v : values) {
            out << ' ' << v;
        }
        out << "\n";
    };
    out << "Profile " << p.Name << "\nZCSProfile:";
    for (const auto& v : p.ZCSProfile) {
        out << " [" << v << "]";
    }
    out << "\nServerTSP:";
    for (const auto& v : p.ServerTSP) {
        out << " [" << v << "]";
    }
    out << "\n";
    ints("NotUseLDAP", p.NotUseLDAP);
    ints("NotAddCert", p.NotAddCert);
    ints("NotCopyToLocal", p.NotCopyToLocal);
    ints("AutoVerifyTSP", p.AutoVerifyTSP);
    ints("NoTSPisError", p.NoTSPisError);
    ints("UseAIA", p.UseAIA);
    ints("AutoUseTSP", p.AutoUseTSP);
    ints("NotLoadCrl", p.NotLoadCrl);
    ints("CrlUpdatePeriod", p.CrlUpdatePeriod);
    out << "HandlerTimeout " << p.HandlerTimeout << " VerifyFile " << p.VerifyFile
        << " VerifyXFile " << p.VerifyXFile << " VerifyDetFile " << p.VerifyDetFile
        << " VerifyResignFile " << p.VerifyResignFile << " RenameConfFiles " << p.RenameConfFiles
        << "\n";
    if (withRules) {
        for (const auto& rule : p.Rules) {
            out << "-- rule\n" << Persisted(rule);
        }
    }
    return out.str();
}

// A private store holding the root key and the crypto library's profiles key; reports are
// the configuration program's.
class ConfigStoreTest : public handler::testing::RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        handler::SetReportingProgram(ConfigurationReporting());
        handler::CloseConfigKey();
        platform::RegistryKey profiles;
        ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp\\Profiles", profiles), 0u);
    }
    void TearDown() override {
        handler::SetReportingProgram({});
        RegistryTest::TearDown();
    }

    // A CS profile of the library, as its own key holds it.
    static void AddCsProfileKey(const std::string& key, const std::string& profileName) {
        platform::RegistryKey k;
        ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\KORRIND\\zorp\\Profiles\\" + key, k),
                  0u);
        ASSERT_EQ(k.SetString("ProfileName", profileName), 0u);
    }
    static void RemoveRootKey() {
        platform::RegistryKey korrind;
        ASSERT_EQ(platform::RegistryKey::Open("SOFTWARE\\KORRIND", korrind), 0u);
        korrind.DeleteSubKeyTree("zorptray");
    }
};

}  // namespace daskel::configuration::testing
