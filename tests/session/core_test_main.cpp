// The main() of the tests that run without widgets: a QCoreApplication (no
// display of any kind), then every GoogleTest case.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
