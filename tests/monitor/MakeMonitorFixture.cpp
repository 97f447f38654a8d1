// Writes the monitor's fixture: logs that the real daskel-handler writes, for profiles whose
// names hold a blank, dots, and " - errors", in both editions. Each profile encrypts one
// file (success) and, but for "v1.2", fails to decrypt one that is no CMS file (an error
// with the crypto library's stack in the errors log).
//
//   monitor_fixture_maker OUTPUT_FOLDER      (scripts/make-monitor-fixture runs it)
#include <filesystem>
#include <iostream>
#include <string>

#include "HandlerSandbox.h"
#include "PkiFixture.h"

namespace {

namespace fs = std::filesystem;
using daskel::e2e::HandlerSandbox;

struct FixtureProfile {
    std::string name;
    std::string edition;
    bool failure;
};

bool MakeLogs(const FixtureProfile& profile, const fs::path& output) {
    HandlerSandbox box(profile.name);
    box.AddCsProfile("Fixture RSA", "rsa-both");
    const auto encrypt =
        box.AddRule({.operation = "ENCR",
                     .csProfile = "Fixture RSA",
                     .recipients = {zorp1test::TestPki::Get().Identity("rsa-both").subject}});
    daskel::e2e::WriteBytes(encrypt.in / "report.txt", "quarterly report\n");
    size_t records = 1;
    if (profile.failure) {
        const auto decrypt = box.AddRule({.operation = "DECR", .csProfile = "Fixture RSA"});
        daskel::e2e::WriteBytes(decrypt.in / "garbage.p7e", "this is no CMS file\n");
        ++records;
    }
    box.Start(profile.edition);
    if (!box.WaitForRecords(records) || box.Stop() != 0) {
        std::cerr << "the handler did not write the records of " << profile.name << ":\n"
                  << box.HandlerStderr();
        return false;
    }
    for (const auto& entry : fs::directory_iterator(box.Logs())) {
        fs::copy_file(entry.path(), output / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: monitor_fixture_maker OUTPUT_FOLDER\n";
        return 2;
    }
    const fs::path output = fs::absolute(argv[1]);
    fs::create_directories(output);
    const FixtureProfile profiles[] = {
        {"night batch", "en", true},
        {"v1.2", "en", false},
        {"x - errors y", "en", true},
        {"отчёт", "ru", true},
    };
    for (const auto& profile : profiles) {
        if (!MakeLogs(profile, output)) {
            return 1;
        }
    }
    return 0;
}
