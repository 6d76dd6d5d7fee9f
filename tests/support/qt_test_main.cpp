// The main() of the Qt test programs: a QApplication on the offscreen
// platform (unless a platform is given), speaking Hebrew from right to left
// as the program does, then every GoogleTest case. Without it a Qt test
// aborts where there is no display, also when CTest only lists its cases.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

#include "browser/hebrew.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    calcvault::use_hebrew(app);
    return RUN_ALL_TESTS();
}
