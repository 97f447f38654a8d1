// A private registry database per test, in the test's own temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace daskel::platform::testing
