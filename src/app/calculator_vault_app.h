#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/rtl.h"
#include "operations/opened_files.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

class QCloseEvent;
class QWidget;

namespace calcvault {

// What the lock's work could not do. Nothing of it is dropped: copies whose
// change could not be sealed back stay on the disk and registered, and an
// index that could not be saved stays in memory.
struct LockReport {
    std::vector<KeptCopy> kept;             // opened copies not sealed back
    std::optional<std::string> save_error;  // the index save's failure
    // Files an application saved beside its copy, brought into the vault.
    std::vector<std::string> recovered;
    bool ok() const { return kept.empty() && !save_error; }
};

class CalculatorFace;
class Dialogs;
class InstanceServer;
class ProgressWindow;
class TaskProgress;
class VaultBrowser;

namespace platform {
class ExclusiveFileLock;
}

// The path of a packaged read-only resource: the program's resources travel
// inside it (Qt resource system), so "1.ico" is ":/1.ico".
QString resource_path(const QString& relative_path);

// The one application window: the calculator face, the vault face, and the
// transitions between them. The vault's shared state (paths, DEK, index,
// opened-files registry, state lock) comes from VaultState.
class CalculatorVaultApp : public QMainWindow, public VaultState {
    Q_OBJECT
public:
    // `home` is the user's home folder; `dialogs` answers every modal question.
    // Creates the vault folder and takes hold of it (a lock on its
    // "instance.lock", kept while the window lives) before anything else
    // touches it; throws VaultInUse, having touched nothing else, when
    // another program holds it. Then listens for later starts' requests to
    // come to the front, removes what a crash left beside the key store and
    // the index, and empties "SecureTemp". Throws when the vault folder or
    // "SecureTemp" cannot be created or the folder cannot be locked.
    CalculatorVaultApp(const std::filesystem::path& home, std::shared_ptr<Dialogs> dialogs,
                       QWidget* parent = nullptr);
    // Waits for a background task still running (its cleanup is then
    // dropped), so that no worker outlives the window. A window destroyed
    // without having been closed ends the session unattended (see
    // end_session).
    ~CalculatorVaultApp() override;

    std::string calc_mode = "normal";
    std::string temp_setup_pin;

    // The calculator face (shown while locked) and the vault face.
    CalculatorFace* calc_frame = nullptr;
    VaultBrowser* vault_frame = nullptr;
    // The progress window of the running background task; null when none runs.
    QPointer<ProgressWindow> progress_win;

    // --- Calculator face and passcode flow ---
    void setup_calculator_ui();
    void check_first_run();
    // One key press; `key` is the key's own character.
    void on_calc_click(const QString& key);
    QString display_text() const;
    void set_display_text(const QString& text);

    // --- Key store and faces ---
    // Creates the key store for a new vault, saves its empty index and opens
    // it. Throws when the key store or the index cannot be written; the vault
    // then stays locked.
    void create_new_vault(const std::string& pin);
    // True (and the DEK set) when `pin` opens "master.key". Throws only when
    // "salt.bin" can be neither read nor created.
    bool attempt_unlock(const std::string& pin);
    void change_passcode();
    void open_vault_interface();

    // --- Background tasks, locking, closing ---
    // Shows the modal progress window and runs task_func on a worker thread;
    // on_complete_func then runs on the UI thread (also when the task threw,
    // which writes "Error: <description>" to standard output). A call made
    // while another task runs waits for that task's completion to have run.
    // A task that reports to `progress` gets a window that shows how far it
    // has come (and a "ביטול" button when it is cancellable).
    void run_with_progress(const QString& title, const QString& message, std::function<void()> task_func,
                           std::function<void()> on_complete_func = {},
                           std::shared_ptr<TaskProgress> progress = nullptr);
    bool task_running() const { return task_running_; }
    // Locks through a background task running lock_work(). When that left
    // something unsaved the vault stays open and the user is asked whether
    // to try again, lock anyway (what was not saved is then lost, and told)
    // or keep the vault open.
    void lock_vault();
    // The lock's work, without any question: seals back and destroys the
    // opened copies (reconciliation), then saves the index. Each failure is
    // written as an "Error: " line and returned; a copy that could not be
    // sealed back is never destroyed here. Runs on any thread.
    // `patience`: how long to wait, in all, for copies still being written
    // (default: the watchers' own).
    LockReport lock_work(std::optional<std::chrono::milliseconds> patience = {});
    // The close request: locks first when unlocked, then removes
    // "SecureTemp" and closes the window. While a background task runs the
    // request is remembered and carried out once that task has completed.
    void on_closing();

    // --- One program per vault, session end ---
    // Brings the window (and a modal window over it) to the front: a later
    // start asked for it.
    void bring_to_front();
    // The end of the session around the program (logout, a termination
    // signal): the lock's work and the close's clean-up run at once, on this
    // thread, without a progress window or any question. A running task is
    // waited for and its completion dropped; tasks not yet started are
    // dropped. Changed opened copies are sealed back and the index is saved;
    // each failure is written as an "Error: " line. "SecureTemp" is removed,
    // except copies still registered after the reconciliation (those that
    // could not be sealed back), which stay. Then the window closes. Once
    // ended, nothing starts again: lock, close and tasks do nothing. Does
    // nothing after a close has been carried out.
    void end_session();
    // As end_session(), for a display that is gone: no window is touched.
    void end_session_without_display();
    // Saves the index while the vault stays open (a session manager's
    // request to save); a failure is written as an "Error: " line.
    void save_unattended();
    bool session_ended() const { return session_ended_; }

    Dialogs& dialogs() { return *dialogs_; }
    VaultBrowser* browser() { return vault_frame; }

    // Vault operations (app_operations.cpp).
    void add_files();
    void add_directory();
    // Files and folders dropped from a file manager into a folder ("root" or
    // a folder id): one import task, as "הוסף קבצים" and "הצפן תיקייה" run
    // theirs. Ignored while another task runs or the vault is locked.
    void add_dropped(const QStringList& paths, const std::string& folder_id);
    // Opens a stored file in the user's application; a file whose container
    // holds at least open_progress_from bytes is unsealed under the progress
    // window.
    void open_file_watchdog(const std::string& node_id, const Node& data);
    std::uint64_t open_progress_from = 64ull << 20;
    void extract_selected(const std::vector<std::string>& node_ids);
    void extract_entire_vault();
    void delete_selected(const std::vector<std::string>& node_ids);
    // Reconciles opened copies; runs in the lock's task before its save.
    std::vector<KeptCopy> sync_temp_files();
    // Brings back what an earlier run left in the copies folders (changes
    // never sealed back, files saved beside copies), as a background task
    // after the unlock, and tells the user in one box. Nothing when there is
    // nothing.
    void recover_left_files();
    // Closes the opened copies of one file (the file list's menu): seals
    // back a change, then destroys them, as a background task. A copy whose
    // change could not be sealed back stays open, and an error box says so.
    void close_open_copies(const std::string& node_id);
    // The folder opened copies are made in.
    const std::filesystem::path& copies_dir() const { return copies_dir_; }
    // The watcher threads of opened files. Tests stand in for the user's
    // application by giving other options (before any file is opened);
    // what they leave out (the copies folder, the opener, the notices to the
    // window) is the program's own.
    FileWatchers& file_watchers() { return *file_watchers_; }
    void set_watcher_options(WatcherOptions options);

signals:
    // A background task's progress window has been shown (title as given).
    void task_started(const QString& title);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Remembers a window manager's close request that the toolkit holds back
    // because the modal progress window blocks this window.
    bool nativeEvent(const QByteArray& event_type, void* message, qintptr* result) override;

private:
    struct PendingTask {
        QString title;
        QString message;
        std::function<void()> task;
        std::function<void()> on_complete;
        std::shared_ptr<TaskProgress> progress;
    };

    // The texts and the folder shown afterwards that set one extraction flow
    // apart from the other.
    struct ExtractionTexts {
        QString question_title;
        QString question;
        QString chooser_title;
        QString progress_message;
        QString success;
        std::string folder_after;
    };
    // Asks where to extract (original places or a chosen folder) and runs the
    // extraction of node_ids as a background task.
    void run_extraction(std::vector<std::string> node_ids, const ExtractionTexts& texts);

    // The work of end_session(); false when the session or the close had
    // already ended.
    bool end_session_work();

    void start_task(PendingTask task);
    void finish_task(std::function<void()> on_complete);
    void show_calculator_face();
    void connect_vault_face();
    void finish_close();
    // Removes "SecureTemp" and the copies folder, but for work not yet in
    // the vault and its record.
    void remove_copies_folders();
    void finish_lock(bool for_close);
    void on_lock_failed(const LockReport& report, bool for_close);

    std::shared_ptr<Dialogs> dialogs_;
    std::filesystem::path copies_dir_;
    // Found in the copies folders at the start, for the first unlock.
    std::vector<LeftFile> left_at_start_;
    // The running task's progress: the session's end asks it to stop.
    std::shared_ptr<TaskProgress> running_progress_;
    // Held from the start: this program alone uses the vault folder.
    std::unique_ptr<platform::ExclusiveFileLock> instance_lock_;
    InstanceServer* instance_server_ = nullptr;
    bool session_ended_ = false;
    std::thread worker_;
    bool task_running_ = false;
    std::deque<PendingTask> queued_tasks_;
    bool close_pending_ = false;  // a close request arrived while a task ran
    bool closing_ = false;        // the close's lock has started
    bool close_allowed_ = false;  // the close has been carried out
    bool in_close_event_ = false;
    // Destroyed with the members, before the state its threads touch.
    std::unique_ptr<FileWatchers> file_watchers_ = std::make_unique<FileWatchers>(*this);
};

}  // namespace calcvault
