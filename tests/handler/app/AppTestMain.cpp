// GoogleTest under a QApplication without a display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "tests/qt/RuntimeFolder.h"

int main(int argc, char** argv) {
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    const daskel::testing::RuntimeFolder runtime;
    QApplication application(argc, argv);
    // Closing a test's last window must not quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
