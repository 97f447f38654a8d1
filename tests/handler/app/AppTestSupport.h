// A private configuration store, log folder, lock folder and recorded boxes per test, and a
// tray icon the test can click.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "handler/app/HandlerDialog.h"
#include "handler/app/TrayIcon.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/log/MessageBox.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace daskel::handler::app::testing {

namespace fs = std::filesystem;

inline constexpr const char* kRootKey = "SOFTWARE\\KORRIND\\zorptray";

// Takes the place of the desktop tray: Add and Remove only change fields, and RightClick emits the
// menu signal directly.
class FakeTrayIcon : public TrayIcon {
  public:
    uint32_t Add(const QIcon&, const QString& tip) override {
        // A nonzero failWith becomes the return code and leaves shown, tip and adds untouched, so
        // adds counts successful calls only.
        if (failWith) {
            return failWith;
        }
        shown = true;
        this->tip = tip;
        ++adds;
        return 0;
    }
    void Remove() override { shown = false; }
    bool IsShown() const override { return shown; }
    void RightClick() { emit MenuRequested(); }

    bool shown = false;
    int adds = 0;
    QString tip;
    uint32_t failWith = 0;
};

// A worker the test holds in the middle of its "cycle" until it lets it go.
class Gate {
  public:
    // There is no way to close the gate again: later waiters pass straight through.
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and an Open that came before the Wait.
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Processes events until pred holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // pred is tested before the clock, so a condition that already holds succeeds even with a zero
    // limit.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // qWait runs the event loop, so timers and queued signals are delivered between checks; a
        // plain sleep would hold them back.
        QTest::qWait(5);
    }
    return true;
}

// Gives each test its own folder and recorders for message boxes and events. The environment
// variables stay set after a test, and the next SetUp overwrites them.
class HandlerAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "daskel-app-XXXXXX";
        // If this fails, SetUp returns early with dir_ empty, and TearDown still runs.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        logs_ = dir_ / "logs";
        fs::create_directories(logs_);
        fs::create_directories(dir_ / "run");
        chmod((dir_ / "run").c_str(), 0700);
        setenv("DASKEL_REGISTRY", (dir_ / "config" / "registry.db").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        platform::SetEdition(platform::Edition::English);
        SetMessageBoxSink(&boxes_);
        platform::SetEventSink(&events_);
    }

    void TearDown() override {
        // The dialog goes first, while the sinks, the configuration key and the folder it may use
        // still exist.
        dialog_.reset();
        CloseConfigKey();
        // The sinks are members of this fixture, so the global pointers must be cleared before it
        // is destroyed.
        SetMessageBoxSink(nullptr);
        platform::SetEventSink(nullptr);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The root key with LogPath, by default the test's log folder.
    void MakeRoot(std::optional<std::string> logPath = std::nullopt) {
        platform::RegistryKey root;
        // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for
        // the failure itself.
        ASSERT_EQ(platform::RegistryKey::Create(kRootKey, root), 0u);
        ASSERT_EQ(root.SetString("LogPath", logPath.value_or(logs_.string())), 0u);
    }

    // For the name "A" the key created is SOFTWARE\KORRIND\zorptray\A\rules; no values are
    // written.
    void MakeProfile(const std::string& name) {
        platform::RegistryKey rules;
        ASSERT_EQ(
            platform::RegistryKey::Create(std::string(kRootKey) + "\\" + name + "\\rules", rules),
            0u);
    }

    HandlerOptions Options() {
        HandlerOptions options;
        // Answers the profile query with a fixed name and the code 0.
        options.csProfileQuery = [](WindowHandle, std::string& name) {
            name = "Test CS profile";
            return 0u;
        };
        return options;
    }

    HandlerDialog& MakeDialog(HandlerOptions options) {
        auto tray = std::make_unique<FakeTrayIcon>();
        // Taken before the move, since the dialog then owns the icon; tray_ must not be used once
        // that dialog is gone.
        tray_ = tray.get();
        dialog_ = std::make_unique<HandlerDialog>(std::move(tray), std::move(options));
        // Connected after construction, so an Ended emitted by the constructor itself would not be
        // recorded.
        QObject::connect(dialog_.get(), &HandlerDialog::Ended,
                         [this](int code) { endedWith_ = code; });
        return *dialog_;
    }

    // Reads the dialog's phase rather than endedWith_, and needs MakeDialog to have run first.
    bool Ended() const { return dialog_->CurrentPhase() == HandlerDialog::Phase::Ended; }

    // Every log file's text, one after the other.
    std::string Logs(const fs::path& folder) const {
        std::string all;
        std::error_code ec;
        // With ec a missing folder yields an empty string instead of an exception. The order of
        // the files is unspecified, so tests should not depend on it.
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += "[" + entry.path().filename().string() + "]\n" + text.str();
        }
        return all;
    }
    std::string Logs() const { return Logs(logs_); }

    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes_.Boxes()) {
            texts.push_back(box.text);
        }
        return texts;
    }

    fs::path dir_;
    fs::path logs_;
    RecordingMessageBoxSink boxes_;
    platform::RecordingSink events_;
    std::unique_ptr<HandlerDialog> dialog_;
    FakeTrayIcon* tray_ = nullptr;
    // Empty until the dialog emits Ended, which sets a code of 0 apart from no end at all.
    std::optional<int> endedWith_;
};

}  // namespace daskel::handler::app::testing
