// Folders of one rule (in, out, err), its profile record and readers of the two logs, for
// the tests of the per-file protocol and the error-folder moves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TestSinks.h"
#include "handler/common/protocol/ErrorFolder.h"
#include "handler/config/ProfileSettings.h"

namespace daskel::handler::testing {

class ProtocolFixture : public HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        in = Dir() / "in";
        out = Dir() / "out";
        err = Dir() / "err";
        logs = Dir() / "log";
        for (const auto& folder : {in, out, err, logs}) {
            std::filesystem::create_directories(folder);
        }
        RuleSettings rule;
        rule.Operation = "TEST";
        rule.PathIn = in.string();
        rule.PathOut = out.string();
        rule.PathError = err.string();
        rule.IsOn = 1;
        profile.Rules.push_back(rule);
    }

    static void Write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool Exists(const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    }
    // Names in a folder, sorted.
    static std::vector<std::string> Names(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The logs of profile "p" on the fixed day.
    std::string OperationsLog() const { return Read(logs / "2024.03.05 p.txt"); }
    std::string ErrorsLog() const { return Read(logs / "2024.03.05 p - errors.txt"); }
    LogTarget Log() { return {logs, profile, profileName}; }

    std::filesystem::path in, out, err, logs;
    std::string profileName = "p";
    ProfileSettings profile;
};

}  // namespace daskel::handler::testing
