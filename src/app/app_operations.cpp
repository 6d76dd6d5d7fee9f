// The vault face's file operations: the questions on the UI thread, the work
// as background tasks (src/operations/), the answers in the completions.
#include <QDesktopServices>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/calculator_vault_app.h"
#include "browser/dialogs.h"
#include "browser/vault_browser.h"
#include "operations/common.h"
#include "operations/extract.h"
#include "operations/import.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

const QString kErrorTitle = QStringLiteral("שגיאה");

fs::path to_path(const QString& text) { return path_from_utf8(text.toStdString()); }

QString refused_import_text() {
    return QStringLiteral("לא ניתן להצפין את תיקיית הכספת, דבר שנמצא בתוכה או תיקייה שמכילה אותה.");
}

QString not_added_text(std::size_t n) {
    if (n == 1) return QStringLiteral("פריט אחד לא נוסף לכספת ונשאר במקומו.");
    return QStringLiteral("%1 פריטים לא נוספו לכספת ונשארו במקומם.").arg(n);
}

QString not_extracted_text(std::size_t n) {
    if (n == 1) return QStringLiteral("קובץ אחד לא חולץ ונשאר בכספת.");
    return QStringLiteral("%1 קבצים לא חולצו ונשארו בכספת.").arg(n);
}

struct ExtractionReport {
    ExtractOutcome outcome;
    bool finished = false;  // the task ran to its save
};

}  // namespace

namespace {

// The user's application for a copy: the system's opener, else Qt's (the
// desktop's own opener or portal).
void open_with_desktop(const fs::path& copy) {
    if (platform::open_with_default_application(copy) == platform::OpenOutcome::opened) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path_to_utf8(copy)))))
        throw std::runtime_error("no application can open the file");
}

}  // namespace

void CalculatorVaultApp::set_watcher_options(WatcherOptions options) {
    if (options.copies_dir.empty()) options.copies_dir = copies_dir_.empty() ? temp_dir : copies_dir_;
    if (!options.open_copy) options.open_copy = open_with_desktop;
    if (!options.on_registry_changed)
        options.on_registry_changed = [this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (vault_frame) vault_frame->mark_open_files();
                },
                Qt::QueuedConnection);
        };
    if (!options.on_open_failed)
        options.on_open_failed = [this](const std::string& name, const std::string&) {
            const QString text =
                QStringLiteral("אין יישום שיכול לפתוח את הקובץ \"%1\".").arg(QString::fromStdString(name));
            QMetaObject::invokeMethod(
                this, [this, text] { dialogs_->error(this, kErrorTitle, text); }, Qt::QueuedConnection);
        };
    file_watchers_ = std::make_unique<FileWatchers>(*this, std::move(options));
}

// ---------------------------------------------------------------------------
// Import

void CalculatorVaultApp::add_files() {
    const QStringList chosen = dialogs_->choose_files(this, QStringLiteral("בחר קבצים להצפנה"));
    if (chosen.isEmpty()) return;
    std::vector<fs::path> files;
    for (const QString& f : chosen) {
        files.push_back(to_path(f));
        if (import_touches_vault(*this, files.back())) {
            dialogs_->error(this, kErrorTitle, refused_import_text());
            return;
        }
    }
    const std::string parent = current_parent();
    auto outcome = std::make_shared<ImportOutcome>();
    run_with_progress(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [this, files = std::move(files), parent, outcome] { *outcome = import_files(*this, files, parent); },
        [this, outcome] {
            vault_frame->refresh_file_list();
            if (outcome->not_added > 0)
                dialogs_->error(this, kErrorTitle, not_added_text(outcome->not_added));
        });
}

void CalculatorVaultApp::add_directory() {
    const QString chosen = dialogs_->choose_folder(this, QStringLiteral("בחר תיקייה שלמה להצפנה"));
    if (chosen.isEmpty()) return;
    const fs::path folder = to_path(chosen);
    if (import_touches_vault(*this, folder)) {
        dialogs_->error(this, kErrorTitle, refused_import_text());
        return;
    }
    const std::string parent = current_parent();
    auto outcome = std::make_shared<ImportOutcome>();
    run_with_progress(
        QStringLiteral("מצפין תיקייה"), QStringLiteral("סורק ומצפין..."),
        [this, folder, parent, outcome] { *outcome = import_directory(*this, folder, parent); },
        [this, outcome] {
            vault_frame->refresh_folder_tree();
            vault_frame->select_folder(current_folder_id);
            if (outcome->not_added > 0)
                dialogs_->error(this, kErrorTitle, not_added_text(outcome->not_added));
        });
}

// ---------------------------------------------------------------------------
// Opened files

void CalculatorVaultApp::open_file_watchdog(const std::string& node_id, const NodeRecord& data) {
    file_watchers_->open_file_watchdog(node_id, data);
}

std::vector<KeptCopy> CalculatorVaultApp::sync_temp_files() { return file_watchers_->sync_temp_files(); }

void CalculatorVaultApp::close_open_copies(const std::string& node_id) {
    auto kept = std::make_shared<std::vector<KeptCopy>>();
    run_with_progress(
        QStringLiteral("סוגר קובץ"), QStringLiteral("מצפין שינויים ומשמיד את העותק..."),
        [this, node_id, kept] { *kept = file_watchers_->close_copies(node_id); },
        [this, kept] {
            vault_frame->mark_open_files();
            for (const KeptCopy& k : *kept)
                dialogs_->error(this, kErrorTitle,
                                QStringLiteral("השינויים בקובץ \"%1\" לא הוצפנו חזרה (%2).\n"
                                               "העותק נשאר פתוח ושום דבר לא אבד.")
                                    .arg(QString::fromStdString(k.name), QString::fromStdString(k.reason)));
        });
}

// ---------------------------------------------------------------------------
// Extraction

namespace {

// Where extraction may not write: into the vault folder, whose secure
// temporary folder is emptied at every start.
bool inside_vault(const VaultState& state, const fs::path& chosen) {
    std::error_code ec;
    const fs::path vault = fs::weakly_canonical(state.vault_dir, ec);
    const fs::path target = fs::weakly_canonical(chosen, ec);
    return path_within(target, vault);
}

}  // namespace

void CalculatorVaultApp::extract_selected(const std::vector<std::string>& node_ids) {
    run_extraction(node_ids, {QStringLiteral("אפשרויות חילוץ"),
                              QStringLiteral("לשחזר קבצים למיקום המקורי?\n\nכן = למיקום המקורי\n"
                                             "לא = בחר תיקייה חדשה"),
                              QStringLiteral("בחר מיקום לחילוץ"), QStringLiteral("מפענח קבצים..."),
                              QStringLiteral("החילוץ הסתיים בהצלחה."), current_folder_id});
}

void CalculatorVaultApp::extract_entire_vault() {
    std::vector<std::string> top = top_level_nodes(*this);
    if (top.empty()) {
        dialogs_->information(this, QStringLiteral("כספת ריקה"), QStringLiteral("אין מה לחלץ."));
        return;
    }
    run_extraction(std::move(top),
                   {QStringLiteral("חילוץ"),
                    QStringLiteral("לשחזר את כל הקבצים למיקומם המקורי?\n\nכן = למיקום המקורי\n"
                                   "לא = בחר תיקייה חדשה"),
                    QStringLiteral("בחר מיקום לחילוץ כל הכספת"), QStringLiteral("מפענח את הכספת במנות..."),
                    QStringLiteral("כל התוכן חולץ בהצלחה."), "root"});
}

void CalculatorVaultApp::run_extraction(std::vector<std::string> node_ids, const ExtractionTexts& texts) {
    const Dialogs::Answer answer = dialogs_->ask_yes_no_cancel(this, texts.question_title, texts.question);
    if (answer == Dialogs::Answer::Cancel) return;
    const bool restore = answer == Dialogs::Answer::Yes;
    fs::path base;
    if (!restore) {
        const QString chosen = dialogs_->choose_folder(this, texts.chooser_title);
        if (chosen.isEmpty()) return;
        base = to_path(chosen);
        if (inside_vault(*this, base)) {
            dialogs_->error(this, kErrorTitle, QStringLiteral("לא ניתן לחלץ לתוך תיקיית הכספת."));
            return;
        }
    }
    auto report = std::make_shared<ExtractionReport>();
    run_with_progress(
        QStringLiteral("מחלץ נתונים"), texts.progress_message,
        [this, node_ids = std::move(node_ids), base, restore, report] {
            report->outcome = _extract_nodes_recursive(*this, node_ids, base, restore);
            save_index();
            report->finished = true;
        },
        [this, report, success = texts.success, select = texts.folder_after] {
            vault_frame->refresh_folder_tree();
            vault_frame->select_folder(select);
            if (report->outcome.failed > 0)
                dialogs_->error(this, kErrorTitle, not_extracted_text(report->outcome.failed));
            else if (!report->finished)
                dialogs_->error(this, kErrorTitle, QStringLiteral("החילוץ לא הושלם."));
            else
                dialogs_->information(this, QStringLiteral("הושלם"), success);
        });
}

// ---------------------------------------------------------------------------
// Deletion

void CalculatorVaultApp::delete_selected(const std::vector<std::string>& node_ids) {
    if (!dialogs_->ask_yes_no(this, QStringLiteral("אזהרה"),
                              QStringLiteral("למחוק את הפריטים המסומנים לצמיתות?")))
        return;
    run_with_progress(
        QStringLiteral("מוחק נתונים"), QStringLiteral("משמיד קבצים בכספת..."),
        [this, node_ids] {
            delete_nodes(*this, node_ids);
            save_index();
        },
        [this] {
            vault_frame->refresh_folder_tree();
            vault_frame->select_folder(current_folder_id);
        });
}

}  // namespace calcvault
