// Test driver for the end-to-end close-during-a-task check: the program's
// window on a real X server, running one background task that waits until the
// file "release" appears in the home folder given as the only argument.
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "app/main_window.h"
#include "browser/dialogs.h"
#include "session/task_runner.h"
#include "session/vault_session.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path home = argv[1];
    QApplication app(argc, argv);
    calcvault::VaultSession session(home);
    calcvault::MainWindow window(session, std::make_shared<calcvault::QtDialogs>());
    window.show();
    QTimer::singleShot(200, &window, [&session, home] {
        session.tasks().run(
            QStringLiteral("busy"), QStringLiteral("waiting"),
            [home] {
                while (!std::filesystem::exists(home / "release"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            },
            [] { std::cout << "completed" << std::endl; });
    });
    return app.exec();
}
