#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "browser/health_window.h"
#include "vault/vault_index.h"

class QWidget;

namespace calcvault {

class Dialogs;
class VaultBrowser;
class VaultSession;
struct KeptCopy;
struct LockReport;

// One path of an import task: a folder is taken in as a tree of virtual
// folders, anything else as one file (a link is refused there).
struct ImportItem {
    std::filesystem::path path;
    bool folder = false;
};

// The user's application for a copy: the system's opener, else Qt's (the
// desktop's own opener or portal). Throws when neither can open it.
void open_with_desktop(const std::filesystem::path& copy);

// The vault face's user flows: the question, then the background task, then
// the box that tells how it went. Questions go through the dialogs interface
// (parented to `window`), work through the session's task runner; a
// completion that arrives after the window has gone is dropped.
class VaultActions : public QObject {
    Q_OBJECT
public:
    VaultActions(VaultSession& session, Dialogs& dialogs, VaultBrowser* browser, QWidget* window);

    void add_files();
    void add_directory();
    // Files and folders dropped from a file manager into a folder ("root" or
    // a folder id): one import task, as "הוסף קבצים" and "הצפן תיקייה" run
    // theirs. Ignored while another task runs or the vault is locked.
    void add_dropped(const QStringList& paths, const std::string& folder_id);
    // Opens a stored file in the user's application; a file whose container
    // holds at least open_progress_from() bytes is unsealed under the
    // progress window.
    void open_file_watchdog(const std::string& node_id, const Node& data);
    std::uint64_t open_progress_from() const { return open_progress_from_; }
    void set_open_progress_from(std::uint64_t bytes) { open_progress_from_ = bytes; }
    // Closes the opened copies of one file (the file list's menu): seals
    // back a change, then destroys them, as a background task. A copy whose
    // change could not be sealed back stays open, and an error box says so.
    void close_open_copies(const std::string& node_id);
    void extract_selected(const std::vector<std::string>& node_ids);
    void extract_entire_vault();
    void delete_selected(const std::vector<std::string>& node_ids);
    void change_passcode();
    // The health check ("בדיקת תקינות"): every stored file read back and
    // authenticated as a background task, then the report window, whose
    // repairs are asked about and carried out here. The window closes when a
    // lock begins.
    void check_health();
    HealthWindow* health_window() const { return health_window_; }

    // Brings back what an earlier run left in the copies folders (changes
    // never sealed back, files saved beside copies), as a background task
    // after the unlock, and tells the user in one box. Nothing when there is
    // nothing.
    void recover_left_files();

    // What the session tells, said to the user.
    void vault_exists();
    // "vault_index.enc" could not be read at the unlock (the key is pending):
    // the box offers its previous generation, then the check and the files
    // added since; without one (or when it cannot be read either), an index
    // rebuilt from every container. Declined: the vault stays locked and
    // nothing on the disk has changed.
    void index_unreadable(const QString& detail, bool previous_exists);
    void open_failed(const QString& name);
    void files_recovered(const std::vector<std::string>& names, const std::vector<std::string>& both_kept);
    // A lock that left something unsaved: the user is asked whether to try
    // again, lock anyway (what was not saved is then lost, and told) or keep
    // the vault open.
    void lock_failed(const LockReport& report, bool for_close);
    void copies_not_destroyed(const std::vector<std::string>& names);
    void lock_forced(const std::vector<KeptCopy>& discarded, bool index_unsaved);

    // What a task's completion tells: shown now, or, while the vault is
    // locked or being locked with nobody there to answer (the screen lock,
    // sleep), held and shown after the next unlock, so that the calculator
    // face shows nothing of the vault and the lock waits on no box.
    void tell_error(const QString& title, const QString& text);
    void tell_information(const QString& title, const QString& text);
    void tell_held();

private:
    struct Notice {
        bool error = false;
        QString title;
        QString text;
    };
    void tell(Notice notice);
    std::vector<Notice> held_;

    void run_import(const QString& title, const QString& message, std::vector<ImportItem> items,
                    const std::string& parent, bool refresh_tree);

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

    // Runs the check as a task; `then` runs after the report is shown.
    void run_health_check(std::function<void(const HealthReport&)> then = {});
    void repair(HealthRepair repair);
    // Carries out a repair on `subjects` (containers or node ids; `dest` for
    // the readable parts) as a task, tells how it went, then checks again.
    void run_repair(HealthRepair repair, std::vector<std::string> subjects, std::filesystem::path dest);
    void offer_orphans_after_previous(const HealthReport& report);

    VaultSession& session_;
    Dialogs& dialogs_;
    QPointer<HealthWindow> health_window_;
    VaultBrowser* browser_;
    QWidget* window_;
    std::uint64_t open_progress_from_ = 64ull << 20;
};

}  // namespace calcvault
