// The runtime folder of a test program that runs Qt: its own, as a desktop session gives one,
// where none is set. Qt would otherwise make "runtime-<user>" in the temporary folder and leave
// it there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace daskel::testing {

class RuntimeFolder {
  public:
    RuntimeFolder() {
        if (getenv("XDG_RUNTIME_DIR") != nullptr) {
            return;
        }
        std::string pattern = ::testing::TempDir() + "daskel-runtime-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {  // 0700, as a runtime folder must be
            folder_ = pattern;
            setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        }
    }
    ~RuntimeFolder() {
        if (!folder_.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  private:
    std::filesystem::path folder_;
};

}  // namespace daskel::testing
