// Fixtures shared by the handler's tests: a private store, recorded boxes and events, a
// fixed clock in a fixed time zone, a scripted crypto library, and temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <string>

#include "handler/config/ConfigRegistry.h"
#include "handler/log/CryptoErrorSource.h"
#include "handler/log/MessageBox.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Unicode.h"

namespace daskel::handler::testing {

// A crypto library whose texts and error stacks the test sets.
class FakeCryptoErrorSource : public CryptoErrorSource {
  public:
    std::map<uint32_t, std::string> texts;
    std::map<LibraryContextHandle, std::deque<CryptoErrorLine>> stacks;
    std::vector<LibraryContextHandle> freedWith;

    bool ErrorText(uint32_t code, std::string& text) override {
        const auto it = texts.find(code);
        if (it == texts.end()) {
            return false;
        }
        text = it->second;
        return true;
    }
    bool NextErrorLine(LibraryContextHandle context, LibraryContextHandle freeContext,
                       CryptoErrorLine& line) override {
        auto& stack = stacks[context];
        if (stack.empty()) {
            return false;
        }
        line = stack.front();
        stack.pop_front();
        freedWith.push_back(freeContext);
        return true;
    }
};

// A local moment in the test's fixed time zone.
inline std::chrono::system_clock::time_point LocalMoment(int year, int month, int day, int hour,
                                                         int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Installs the recording sinks and a fixed clock (5 March 2024, 09:05:07, UTC), the
// English edition, and a fresh temporary folder; restores everything afterwards.
class HandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("daskel-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Temporary files, and what the worker sweeps from them at start, stay in the test.
        setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        // The journals that recovery reads, likewise.
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        platform::SetEdition(platform::Edition::English);
        SetMessageBoxSink(&boxes);
        platform::SetEventSink(&events);
        platform::SetClock(&clock);
        SetCryptoErrorSource(&crypto);
    }
    void TearDown() override {
        SetCryptoErrorSource(nullptr);
        platform::SetClock(nullptr);
        platform::SetEventSink(nullptr);
        SetMessageBoxSink(nullptr);
        platform::SetEdition(platform::Edition::English);
        unsetenv("XDG_CACHE_HOME");
        unsetenv("XDG_STATE_HOME");
        std::filesystem::remove_all(dir_);
    }
    const std::filesystem::path& Dir() const { return dir_; }

    RecordingMessageBoxSink boxes;
    platform::RecordingSink events;
    platform::FixedClock clock{LocalMoment(2024, 3, 5, 9, 5, 7)};
    FakeCryptoErrorSource crypto;

  private:
    std::filesystem::path dir_;
};

// The folder of the test program's private store, removed when the program ends (by the
// process that made it: a forked child that exits leaves it to its parent).
class ProgramRegistryFolder {
  public:
    ProgramRegistryFolder()
        : owner_(getpid()),
          folder_(std::filesystem::path(::testing::TempDir()) /
                  ("daskel-registry-" + std::to_string(owner_))) {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }
    ~ProgramRegistryFolder() {
        if (getpid() == owner_) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    ProgramRegistryFolder(const ProgramRegistryFolder&) = delete;
    ProgramRegistryFolder& operator=(const ProgramRegistryFolder&) = delete;

    std::string Database() const { return (folder_ / "registry.db").string(); }

  private:
    pid_t owner_;
    std::filesystem::path folder_;
};

// A private store per test program; each test starts with an empty configuration tree
// and the root key current.
class RegistryTest : public HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        static const ProgramRegistryFolder folder;
        setenv("DASKEL_REGISTRY", folder.Database().c_str(), 1);
        CloseConfigKey();
        platform::RegistryKey software;
        ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE", software), 0u);
        software.DeleteSubKeyTree("KORRIND");
        ASSERT_EQ(CreateConfigKey("SOFTWARE\\KORRIND\\zorptray"), 0u);
    }
    void TearDown() override {
        CloseConfigKey();
        HandlerTest::TearDown();
    }

    // Stores raw bytes under a value of the current key.
    static void SetRaw(std::string_view name, uint32_t type, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(CurrentConfigKey().SetValue(name, type, bytes.data(),
                                              static_cast<uint32_t>(bytes.size())),
                  0u);
    }
    static std::vector<uint8_t> Utf16(std::u16string_view text, bool terminator = true) {
        std::vector<uint8_t> bytes;
        for (char16_t c : text) {
            bytes.push_back(static_cast<uint8_t>(c & 0xFF));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        if (terminator) {
            bytes.push_back(0);
            bytes.push_back(0);
        }
        return bytes;
    }
    static std::vector<uint8_t> Multi(std::initializer_list<std::u16string_view> entries) {
        std::vector<uint8_t> bytes;
        for (auto e : entries) {
            auto part = Utf16(e);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }
};

}  // namespace daskel::handler::testing
