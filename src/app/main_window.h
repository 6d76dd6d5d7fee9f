#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>

#include "session/passcode_entry.h"

class QCloseEvent;
class QStackedWidget;

namespace calcvault {

class CalculatorFace;
class Dialogs;
class ProgressWindow;
class VaultActions;
class VaultBrowser;
class VaultSession;
class ViewerWindow;

// The path of a packaged read-only resource: the program's resources travel
// inside it (Qt resource system), so "1.ico" is ":/1.ico".
QString resource_path(const QString& relative_path);

// The one application window: the calculator face while the vault is
// locked, the vault face while it is open, switched on the session's
// signals; the progress window of the session's running task; and the close
// request, handed to the session. The vault itself is the session's.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `dialogs` answers every modal question. The session outlives the
    // window.
    MainWindow(VaultSession& session, std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);
    ~MainWindow() override;

    VaultSession& session() { return session_; }
    Dialogs& dialogs() { return *dialogs_; }
    CalculatorFace* calculator_face() const { return calc_face_; }
    VaultBrowser* browser() const { return browser_; }
    VaultActions& actions() { return *actions_; }
    const PasscodeEntry& passcode_entry() const { return entry_; }
    // The built-in viewer while it is open; null otherwise.
    ViewerWindow* viewer() const;
    // Shows a stored file of the current folder in the built-in viewer (made
    // when none is open), whose arrows walk through that folder's files.
    void show_viewer(const std::string& node_id);
    // The progress window of the running background task; null when none runs.
    ProgressWindow* progress_window() const;

    // One key press of the calculator; `key` is the key's own character.
    void on_calc_click(const QString& key);
    QString display_text() const;

    // Brings the window (and a modal window over it) to the front: a later
    // start asked for it.
    void bring_to_front();
    // The end of the session around the program (logout, a termination
    // signal): the session ends unattended (see VaultSession::end_unattended)
    // and the window closes, without any question. Does nothing once the
    // session has ended or closed.
    void end_session();
    // As end_session(), for a display that is gone: no window is touched.
    void end_session_without_display();

signals:
    // A background task's progress window has been shown (title as given).
    void task_started(const QString& title);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Passes on a window manager's close request that the toolkit holds back
    // because the modal progress window blocks this window.
    bool nativeEvent(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    void show_vault_face();
    void show_calculator_face();
    void keep_on_screen();
    void show_display();
    void close_questions();
    void connect_session();
    void connect_vault_face();

    VaultSession& session_;
    std::shared_ptr<Dialogs> dialogs_;
    PasscodeEntry entry_;
    QStackedWidget* faces_ = nullptr;
    CalculatorFace* calc_face_ = nullptr;
    VaultBrowser* browser_ = nullptr;
    VaultActions* actions_ = nullptr;
    QPointer<ProgressWindow> progress_win_;
    QPointer<ViewerWindow> viewer_;
};

}  // namespace calcvault
