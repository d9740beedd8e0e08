// GoogleTest main for tests that need a Qt application object (event loop,
// QStandardPaths, widgets). The platform comes from QT_QPA_PLATFORM, which the
// build sets to "offscreen" for every test.
#include <gtest/gtest.h>

#include "TestSupport.h"

#ifdef BREVINDAL_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    // Before the application object: QStandardPaths and QSettings then only ever see the
    // private folders, even when the binary is run by hand.
    const testsupport::PrivateHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
