// GoogleTest under a QApplication on a private X display of 1024 x 768 with a window manager
// (see XDisplay.h), started only when tests run, not when they are listed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "DisplayTest.h"
#include "tests/qt/RuntimeFolder.h"

namespace daskel::e2e {

namespace {

// QApplication keeps a reference to this count and uses argv for as long as it lives, so both stay
// in globals.
int g_argc = 0;
char** g_argv = nullptr;
// Set only between SetUp and TearDown; TestDisplay() dereferences it, so it must not be called
// outside that span.
XDisplay* g_display = nullptr;

class DisplayEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  ("daskel-display-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder_);
        try {
            display_ = std::make_unique<XDisplay>(kScreenWidth, kScreenHeight, folder_);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "no display for the tests: %s\n", e.what());
            std::exit(1);
        }
        g_display = display_.get();
        // Qt picks its platform plugin while the application object is constructed, so this has to
        // come first.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        application_ = std::make_unique<QApplication>(g_argc, g_argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        // The application is a client of the X server, so it goes before the display, and the
        // folder given to the display is removed last.
        application_.reset();
        g_display = nullptr;
        display_.reset();
        std::filesystem::remove_all(folder_);
    }

  private:
    std::filesystem::path folder_;
    std::unique_ptr<XDisplay> display_;
    std::unique_ptr<QApplication> application_;
};

}  // namespace

XDisplay& TestDisplay() {
    return *g_display;
}

}  // namespace daskel::e2e

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const daskel::testing::RuntimeFolder runtime;
    // Taken after InitGoogleTest, which strips its own flags from argc and argv, so QApplication
    // sees only what is left.
    daskel::e2e::g_argc = argc;
    daskel::e2e::g_argv = argv;
    ::testing::AddGlobalTestEnvironment(new daskel::e2e::DisplayEnvironment);
    return RUN_ALL_TESTS();
}
