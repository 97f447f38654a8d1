// The operations called as the worker calls them: a rule over fresh folders, crypto contexts
// of the test PKI, and the logs with their time stamps masked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PkiFixture.h"
#include "handler/config/ProfileSettings.h"
#include "platform/Text.h"
#include "tests/handler/support/LibraryContexts.h"
#include "zorp1/zorp1.h"

namespace daskel::handler::testing {

namespace fs = std::filesystem;
using zorp1test::TestPki;

inline std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Deterministic bytes of every value.
inline std::string Pattern(size_t size, uint32_t seed = 7) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Every file name below a folder, sorted.
inline std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "HH:MM:SS DD/MM/YYYY" at the start of each record becomes "<time>".
inline std::string MaskTimes(const std::string& text) {
    static const std::regex stamp(R"(\d\d:\d\d:\d\d \d\d/\d\d/\d\d\d\d)");
    return std::regex_replace(text, stamp, "<time>");
}

// A failure record of the errors log as a pattern: the code's text (a pattern), the rule
// prefix of rule 1 ('ops') and the detail (a pattern in which %in stands for the input and
// %size for its size), and the crypto library's stack after it when trailer is set.
inline std::string FailureRecordPattern(const std::string& code, std::string detail,
                                        const fs::path& input, size_t size, bool trailer) {
    for (size_t at; (at = detail.find("%in")) != std::string::npos;) {
        detail.replace(at, 3, input.string());
    }
    for (size_t at; (at = detail.find("%size")) != std::string::npos;) {
        detail.replace(at, 5, std::to_string(size));
    }
    return "<time> \\| " + code + "[^\r]*\\. Rule 1 \\('ops'\\)\\. " + detail +
           (trailer ? "[\\s\\S]*QCERT stek" : "");
}

class OperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetEdition(platform::Edition::English);
        // Made once, below the temp dir as it is before the cache folder points into this test.
        ContextOf("rsa-both");
        std::string pattern = ::testing::TempDir() + "daskel-ops-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* sub : {"in", "out", "err", "logs", "tmp"}) {
            fs::create_directories(dir_ / sub);
        }
        // The private temporary folder of packing and unpacking lands in the test's folder.
        const char* tmp = std::getenv("XDG_CACHE_HOME");
        savedTmp_ = tmp != nullptr ? tmp : "";
        hadTmp_ = tmp != nullptr;
        ::setenv("XDG_CACHE_HOME", (dir_ / "tmp").c_str(), 1);
    }

    void TearDown() override {
        if (hadTmp_) {
            ::setenv("XDG_CACHE_HOME", savedTmp_.c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
        platform::SetEdition(platform::Edition::English);
    }

    fs::path In() const { return dir_ / "in"; }
    fs::path Out() const { return dir_ / "out"; }
    fs::path Err() const { return dir_ / "err"; }
    fs::path Logs() const { return dir_ / "logs"; }

    // Files left in the private temporary folder (packing and unpacking leave none).
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> all;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "tmp", ec)) {
            if (entry.is_regular_file()) {
                all.push_back(entry.path().string());
            }
        }
        return all;
    }

    // One rule (index 0) on the folders, with the context of identity `id`.
    ProfileSettings Profile(const std::string& operation, int zipFile, const std::string& id,
                            int renameConflicts = 0) {
        contexts_ = {CsProfileContext("Ops " + id)};
        contexts_[0].IsInitialized = 1;
        contexts_[0].LibraryContext = ContextOf(id);
        ProfileSettings profile;
        profile.RenameConfFiles = renameConflicts;
        profile.ZCSProfile = {"Ops " + id};
        RuleSettings rule;
        rule.Operation = operation;
        rule.ZCSProfile = "Ops " + id;
        rule.PathIn = In().string();
        rule.PathOut = Out().string();
        rule.PathError = Err().string();
        rule.Descryption = "ops";
        rule.ZipFile = zipFile;
        rule.ContextIndex = 0;
        profile.Rules.push_back(rule);
        return profile;
    }

    // A further CS profile "Ops <id>" with its context; its index in both lists.
    int32_t AddContext(ProfileSettings& profile, const std::string& id) {
        contexts_.emplace_back("Ops " + id);
        contexts_.back().IsInitialized = 1;
        contexts_.back().LibraryContext = ContextOf(id);
        profile.ZCSProfile.push_back("Ops " + id);
        return static_cast<int32_t>(contexts_.size() - 1);
    }

    // The operations log and the errors log, times masked.
    std::string OperationsLog() const { return Log(false); }
    std::string ErrorsLog() const { return Log(true); }

    fs::path dir_;
    std::vector<CsProfileContext> contexts_;

  private:
    std::string Log(bool errors) const {
        for (const auto& name : Names(Logs())) {
            const bool isErrors = name.find(" - errors") != std::string::npos;
            if (isErrors == errors) {
                return MaskTimes(ReadBytes(Logs() / name));
            }
        }
        return {};
    }

    std::string savedTmp_;
    bool hadTmp_ = false;
};

}  // namespace daskel::handler::testing
