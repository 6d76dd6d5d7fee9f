#include <QApplication>
#include <QColor>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/main_window.h"
#include "app/session_end.h"
#include "browser/dialogs.h"
#include "browser/hebrew.h"
#include "platform/platform.h"
#include "session/single_instance.h"
#include "session/vault_session.h"
#include "session/walk_away.h"
#include "vault/vault_state.h"
#include "viewer/viewer_window.h"

namespace {

// The dark appearance with a blue accent, made the default before any window
// exists so that every window and dialog takes it.
void use_dark_appearance(QApplication& app) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QColor window(0x2B, 0x2B, 0x2B);
    const QColor base(0x1F, 0x1F, 0x1F);
    const QColor text(0xDC, 0xE4, 0xEE);
    const QColor accent(0x1F, 0x6A, 0xA5);
    const QColor disabled(0x80, 0x80, 0x80);

    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3A));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x4A, 0x4A, 0x4A));
    p.setColor(QPalette::Midlight, QColor(0x3F, 0x3F, 0x3F));
    p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
    p.setColor(QPalette::Dark, QColor(0x1A, 0x1A, 0x1A));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x3B, 0x8E, 0xD0));
    p.setColor(QPalette::LinkVisited, QColor(0x36, 0x71, 0x9F));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x40, 0x40, 0x40));
    app.setPalette(p);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any key or plaintext is in memory.
    calcvault::platform::disable_core_dumps();
    // Before the toolkit looks for a message bus, and before any thread: where
    // the session has none, one that ends with the program.
    calcvault::platform::use_private_session_bus_where_none();
    calcvault::ViewerWindow::choose_media_backend();

    QApplication app(argc, argv);
    // Ties the window to the installed desktop entry (its icon and name in
    // the dock and task switcher, also under Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.keypadcalculator.Calculator"));
    use_dark_appearance(app);
    // Every text of the program is Hebrew; so are Qt's, whatever the system's
    // language.
    if (!calcvault::use_hebrew(app))
        std::cout << "Error: Qt's Hebrew translations (qtbase_he.qm) were not found" << std::endl;
    const std::filesystem::path home = QDir::homePath().toStdString();
    // Closing the window ends the event loop (it is the last window); the
    // window and then the session are destroyed here, before the application
    // object; the session waits for any background task still running.
    std::unique_ptr<calcvault::VaultSession> session;
    try {
        session = std::make_unique<calcvault::VaultSession>(home);
    } catch (const calcvault::VaultInUse&) {
        // The program that holds the vault folder comes to the front; this
        // start ends without having touched the folder.
        using namespace std::chrono_literals;
        if (calcvault::ask_running_instance_to_raise(calcvault::VaultState(home).vault_dir, 10s)) return 0;
        std::cout << "Error: the program that holds the vault folder does not answer" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return 1;
    }
    std::unique_ptr<calcvault::MainWindow> window;
    try {
        window = std::make_unique<calcvault::MainWindow>(*session, std::make_shared<calcvault::QtDialogs>());
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return 1;
    }
    calcvault::SessionEnd session_end(*window);
    // The vault locks when the screen locks and before the machine sleeps.
    calcvault::lock_when_user_walks_away(*session, window.get());
    window->show();
    return app.exec();
}
