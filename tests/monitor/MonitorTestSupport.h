// Fixtures shared by the monitor's tests: a private folder, store and state folders, the
// English edition, recorded reports, a fixed clock (the zone is UTC), the fixture of
// handler-written logs, and records written through the handler's own log writer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "handler/log/LogFile.h"
#include "monitor/core/MonitorRegistry.h"
#include "monitor/core/Reports.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tests/handler/support/TestSinks.h"

namespace daskel::monitor::testing {

namespace fs = std::filesystem;

// Records reports in place of boxes. Both the writing and the reading side take the mutex, so a
// report may come from another thread while a test looks at the list.
class RecordingReports : public ReportSink {
  public:
    void ShowError(Owner owner, const std::string& text, bool systemModal) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({owner, text, systemModal});
    }
    struct Report {
        Owner owner;
        std::string text;
        bool systemModal;
    };
    // Hands out a copy made under the lock, so the caller can walk it while further reports
    // arrive.
    std::vector<Report> All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    // Takes its list from All() and must not lock mutex_ itself: std::mutex is not recursive, and
    // a second lock on the same thread would hang.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& report : All()) {
            texts.push_back(report.text);
        }
        return texts;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

inline fs::path FixtureLogs() {
    return fs::path(DASKEL_SOURCE_DIR) / "tests" / "monitor" / "fixture" / "logs";
}

// Binary, so the bytes come back unchanged. A file that cannot be opened gives an empty string,
// the same as an empty file.
inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the file when it is missing, but not its folder. What the file already holds stays in
// front of the new bytes.
inline void AppendFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Swaps process-wide state (environment, edition, report sink, clock, log size limit) for the
// length of one test. A derived SetUp calls this one first, and a derived TearDown calls this one
// last, since the folders and sinks come from here.
class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Log stamps are written in local time, so a fixed zone gives the same text on each
        // machine. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        std::string pattern = ::testing::TempDir() + "daskel-monitor-XXXXXX";
        // mkdtemp writes the folder's real name over the six X, which is why the pattern is a
        // writable string and is read only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* sub : {"config", "state", "logs"}) {
            fs::create_directories(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::owner_all);
        }
        // Saved before the lines below overwrite them. nullopt stands for a variable that was not
        // set, so TearDown can tell it from one set to an empty value.
        for (const char* name : {"DASKEL_REGISTRY", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name,
                                old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("DASKEL_REGISTRY", (dir_ / "config" / "registry.db").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        platform::SetEdition(platform::Edition::English);
        // The sink and the clock are members of this fixture object, so TearDown has to detach
        // both before the object goes.
        SetReportSink(&reports);
        platform::SetClock(&clock);
        handler::SetLogSizeLimit(handler::kDefaultLogFileSize);
    }
    void TearDown() override {
        handler::SetLogSizeLimit(handler::kDefaultLogFileSize);
        platform::SetClock(nullptr);
        SetReportSink(nullptr);
        platform::SetEdition(platform::Edition::English);
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& Dir() const { return dir_; }
    fs::path Logs() const { return dir_ / "logs"; }

    // The fixture's logs in Logs(), and the clock late on their day (after their records).
    void CopyFixture() {
        for (const auto& entry : fs::directory_iterator(FixtureLogs())) {
            fs::copy_file(entry.path(), Logs() / entry.path().filename());
        }
        // Takes the day from whichever log the folder lists first, so all fixture logs must be of
        // one day. "2026.12.16 v1.2.txt" gives 2026, 12 and 16, and the clock stands at 23:00:00
        // that day.
        const std::string name = fs::directory_iterator(FixtureLogs())->path().filename();
        clock.Set(handler::testing::LocalMoment(std::stoi(name.substr(0, 4)),
                                                std::stoi(name.substr(5, 2)),
                                                std::stoi(name.substr(8, 2)), 23, 0, 0));
    }

    // One call of the handler's log writer for the profile, at the clock's time.
    void Write(const std::string& profile, uint32_t code, const std::string& message,
               const std::string& trailer = {}) {
        // names_ keeps one LogFileNames per profile between calls; the first call for a profile
        // starts with an empty one.
        ASSERT_EQ(handler::WriteLog(Logs(), names_[profile], profile, code, message, {},
                                    code != 0 ? "Rule 1. " : "", {}, trailer),
                  0u);
    }

    // The monitor key with a period of one second, as the window's start makes it.
    static void MakeMonitorKey(uint32_t timeout = 1) {
        platform::RegistryKey key;
        ASSERT_EQ(platform::RegistryKey::Create(kMonitorKeyPath, key), 0u);
        ASSERT_EQ(key.SetDword(kMonitorTimeoutValue, timeout), 0u);
    }

    // Stands still until a test sets it, so records written one after another carry the same
    // second.
    platform::FixedClock clock{handler::testing::LocalMoment(2024, 3, 5, 10, 0, 0)};
    RecordingReports reports;

  private:
    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::map<std::string, handler::LogFileNames> names_;
};

}  // namespace daskel::monitor::testing
