// The private temporary folder of operations that pack, stamp or strip: when it cannot be
// had, the record names the folder and what to set, in the edition.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "handler/common/protocol/TemporaryFile.h"
#include "platform/PrivateFolders.h"
#include "platform/Text.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;

class TemporaryFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "daskel-tmpfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        }
        platform::SetEdition(platform::Edition::English);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(TemporaryFileTest, AFolderThatCannotBeHadIsNamedWithWhatToSet) {
    // Others may write the cache's folder: refused, as someone else could swap files there.
    const fs::path shared = dir_ / "shared-cache" / "daskel" / "tmp";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    // A home that cannot hold a cache at all (a service account's, say): here a file.
    const fs::path home = dir_ / "home-file";
    std::ofstream(home) << "x";
    const struct {
        const char* what;
        const char* cacheHome;  // nullptr: not set, the home decides
        uint32_t code;
        fs::path folder;
    } cases[] = {
        {"shared folder", "shared-cache", 5, shared},
        {"no usable home", nullptr, 3, home / ".cache" / "daskel" / "tmp"},
    };
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.cacheHome ? ::setenv("XDG_CACHE_HOME", (dir_ / c.cacheHome).c_str(), 1)
                    : ::unsetenv("XDG_CACHE_HOME");
        std::string detail;
        platform::TempFile file;
        platform::SetEdition(platform::Edition::English);
        EXPECT_EQ(MakeTemporaryFile(file, detail), c.code);
        EXPECT_EQ(detail, "Getting temporary directory '" + c.folder.string() +
                              "': set XDG_CACHE_HOME to a folder this account may write, its own "
                              "and closed to others");
        platform::SetEdition(platform::Edition::Russian);
        EXPECT_EQ(MakeTemporaryName(file, detail), c.code);
        EXPECT_EQ(detail, "Определение директории для временных файлов '" + c.folder.string() +
                              "': укажите в XDG_CACHE_HOME каталог, в который эта учётная "
                              "запись может писать, её собственный и закрытый для других");
    }
}

}  // namespace
}  // namespace daskel::handler
