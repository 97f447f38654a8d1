// A private registry database per test, in the test's own temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Registry.h"

namespace daskel::platform::testing {

class TempRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "daskel-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        database_ = dir_ / "config" / "daskel" / "registry.db";
        ASSERT_EQ(setenv("DASKEL_REGISTRY", database_.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("DASKEL_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    std::filesystem::path database_;
};

// Every key below (and including) a key, by its stored path, with its values' stored
// names, types and bytes in enumeration order; what a lossless copy must reproduce.
using RegistrySnapshot =
    std::map<std::string, std::vector<std::tuple<std::string, uint32_t, std::vector<uint8_t>>>>;

inline void TakeSnapshot(const RegistryKey& key, RegistrySnapshot& out) {
    auto& values = out[key.Path()];
    std::vector<std::string> names;
    ASSERT_EQ(key.ValueNames(names), kRegOk);
    for (const auto& name : names) {
        RegistryValue value;
        ASSERT_EQ(key.QueryValue(name, value), kRegOk);
        values.emplace_back(name, value.type, value.data);
    }
    ASSERT_EQ(key.SubKeyNames(names), kRegOk);
    for (const auto& name : names) {
        RegistryKey sub;
        ASSERT_EQ(key.OpenSubKey(name, sub), kRegOk);
        TakeSnapshot(sub, out);
    }
}

inline RegistrySnapshot Snapshot(const std::string& path) {
    RegistrySnapshot out;
    RegistryKey key;
    if (RegistryKey::Open(path, key) == kRegOk) {
        TakeSnapshot(key, out);
    }
    return out;
}

}  // namespace daskel::platform::testing
