// The vault face's file operations: the questions on the UI thread, the work
// as background tasks (src/operations/), the answers in the completions.
#include <QDesktopServices>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <future>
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
#include "operations/progress.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

const QString kErrorTitle = QStringLiteral("שגיאה");

// QString::toStdString gives UTF-8, the encoding path_from_utf8 reads, so Hebrew names survive the
// way from a dialog or a drop to the file system. path_to_utf8 is the way back.
fs::path to_path(const QString& text) { return path_from_utf8(text.toStdString()); }

QString refused_import_text() {
    return QStringLiteral("לא ניתן להצפין את תיקיית הכספת, דבר שנמצא בתוכה או תיקייה שמכילה אותה.");
}

// One item has its own sentence because the Hebrew wording changes with the number. A count of 0
// would get the plural text, so run_import asks for it only when something was left out.
QString not_added_text(std::size_t n) {
    if (n == 1) return QStringLiteral("פריט אחד לא נוסף לכספת ונשאר במקומו.");
    return QStringLiteral("%1 פריטים לא נוספו לכספת ונשארו במקומם.").arg(n);
}

// The full count and the listed paths are separate fields, and the list may be shorter than the
// count. The heading takes its number from the count.
QString originals_left_text(const ImportOutcome& outcome) {
    QStringList lines;
    lines << (outcome.originals_left == 1
                  ? QStringLiteral("נוסף לכספת, אך המקור לא נמחק (קובץ אחד):")
                  : QStringLiteral("נוסף לכספת, אך המקור לא נמחק (%1 קבצים):").arg(outcome.originals_left));
    for (const fs::path& p : outcome.originals_left_paths) lines << QString::fromStdString(path_to_utf8(p));
    // With 12 originals left and 10 paths listed, this adds a line saying 2 more. The comparison
    // also guards the subtraction: both values are unsigned, so a count below the list's size
    // would wrap to a huge number.
    if (outcome.originals_left > outcome.originals_left_paths.size())
        lines << QStringLiteral("ועוד %1.").arg(outcome.originals_left - outcome.originals_left_paths.size());
    // The empty QString puts a blank line between the paths and the closing sentence.
    lines << QString() << QStringLiteral("הקבצים שמורים בכספת; את המקורות יש למחוק ידנית.");
    return lines.join(QLatin1Char('\n'));
}

QString not_extracted_text(std::size_t n) {
    if (n == 1) return QStringLiteral("קובץ אחד לא חולץ ונשאר בכספת.");
    return QStringLiteral("%1 קבצים לא חולצו ונשארו בכספת.").arg(n);
}

QString not_deleted_text(std::size_t n) {
    if (n == 1)
        return QStringLiteral("קובץ אחד לא נמחק ונשאר בכספת: השינויים בעותק הפתוח שלו לא הוצפנו חזרה.");
    return QStringLiteral("%1 קבצים לא נמחקו ונשארו בכספת: השינויים בעותקים הפתוחים שלהם לא הוצפנו חזרה.")
        .arg(n);
}

// Shown when a cancel left files undone and none failed. With 0 extracted the plural wording is
// used.
QString cancelled_extraction_text(const ExtractOutcome& outcome) {
    const QString done = outcome.extracted == 1 ? QStringLiteral("קובץ אחד חולץ")
                                                : QStringLiteral("%1 קבצים חולצו").arg(outcome.extracted);
    return QStringLiteral("החילוץ בוטל. ") + done + QStringLiteral("; כל השאר נשאר בכספת.");
}

// Filled by the task and read by its completion, which share it through a shared_ptr. `finished`
// is set as the task's last step, so it stays false when extraction or the save of the index
// throws.
struct ExtractionReport {
    ExtractOutcome outcome;
    bool finished = false;  // the task ran to its save
};

}  // namespace

namespace {

// The user's application for a copy: the system's opener, else Qt's (the
// desktop's own opener or portal).
void open_with_desktop(const fs::path& copy) {
    // Any outcome other than `opened` falls through to Qt. Only when Qt refuses as well does this
    // throw, which is how the opener reports failure to its caller.
    if (platform::open_with_default_application(copy) == platform::OpenOutcome::opened) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path_to_utf8(copy)))))
        throw std::runtime_error("no application can open the file");
}

}  // namespace

// Fills in only what the caller left unset, so given folders and callbacks are kept. Each call
// builds a new FileWatchers and drops the previous one.
void CalculatorVaultApp::set_watcher_options(WatcherOptions options) {
    // The order of choice is the caller's folder, then copies_dir_, then temp_dir.
    if (options.copies_dir.empty()) options.copies_dir = copies_dir_.empty() ? temp_dir : copies_dir_;
    if (!options.open_copy) options.open_copy = open_with_desktop;
    if (!options.on_registry_changed)
        options.on_registry_changed = [this] {
            // The call is queued to the thread this object lives in, since widgets may be touched
            // only on the UI thread. vault_frame is tested when the queued call runs, not when it
            // is posted, because the frame may be gone by then.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (vault_frame) vault_frame->mark_open_files();
                },
                Qt::QueuedConnection);
        };
    if (!options.on_open_failed)
        options.on_open_failed = [this](const std::string& name, const std::string&) {
            // The text is built before posting and captured by value: `name` is a reference that
            // need not outlive this callback, while the box opens later from the event loop.
            const QString text =
                QStringLiteral("אין יישום שיכול לפתוח את הקובץ \"%1\".").arg(QString::fromStdString(name));
            QMetaObject::invokeMethod(
                this, [this, text] { dialogs_->error(this, kErrorTitle, text); }, Qt::QueuedConnection);
        };
    // `options` is moved from here, so the defaults above must be in place first. The left files
    // are handed over after this, as the new object has not been given them.
    file_watchers_ = std::make_unique<FileWatchers>(*this, std::move(options));
    file_watchers_->set_left_files(left_at_start_);
}

// ---------------------------------------------------------------------------
// Import

namespace {

// One path of an import task: a folder is taken in as a tree of virtual
// folders, anything else as one file (a link is refused there).
struct ImportItem {
    // `folder` chooses between import_directory and import_files, so it must be settled before the
    // task starts.
    fs::path path;
    bool folder = false;
};

// The work of one import task: every item in order, consecutive files
// together, all reporting to `progress` and stopping at its cancel.
ImportOutcome import_items(VaultState& state, const std::vector<ImportItem>& items, const std::string& parent,
                           TaskProgress& progress) {
    // Two passes over the items: the first only counts, so that the progress has its totals before
    // any work, and the second imports.
    ProgressTotals totals;
    std::vector<fs::path> files;
    for (const ImportItem& item : items) {
        if (!item.folder) {
            files.push_back(item.path);
            continue;
        }
        // Folders are counted one by one, with `progress` passed along; loose files are gathered
        // and counted together after the loop.
        const ProgressTotals below = count_folder(item.path, &progress);
        totals.files += below.files;
        totals.bytes += below.bytes;
    }
    const ProgressTotals loose = count_files(files);
    progress.set_totals({totals.files + loose.files, totals.bytes + loose.bytes});

    ImportOutcome outcome;
    auto add = [&outcome](const ImportOutcome& o) { outcome.merge(o); };
    // The counting pass left every loose file in this list. Without the clear they would be
    // imported here and then again in the second pass.
    files.clear();
    // Hands over the files gathered so far and empties the list, so no file is passed on twice. It
    // does nothing on an empty list, as happens between two folders in a row.
    auto import_pending_files = [&] {
        if (files.empty()) return;
        add(import_files(state, files, parent, {}, &progress));
        files.clear();
    };
    for (const ImportItem& item : items) {
        // Looked at between items; within an item the import functions get the same `progress` and
        // can see the cancel themselves.
        if (progress.cancel_requested()) break;
        if (!item.folder) {
            files.push_back(item.path);
            continue;
        }
        // Files before a folder go first, which keeps the order given. For a, b, folder F, c the
        // calls are import_files(a, b), import_directory(F), import_files(c).
        import_pending_files();
        add(import_directory(state, item.path, parent, {}, &progress));
    }
    // Takes the files after the last folder, or all of them when there was no folder. After a
    // cancel it still passes on what was gathered, with the cancelled `progress`.
    import_pending_files();
    return outcome;
}

// One import task: the vault's own files refused before anything is
// touched, the progress window with its counts and "ביטול", and the box that
// counts what was not added.
void run_import(CalculatorVaultApp& app, const QString& title, const QString& message,
                std::vector<ImportItem> items, const std::string& parent, bool refresh_tree) {
    // One item that touches the vault turns down the whole selection, including items that could
    // have been imported alone. All are checked before the task starts.
    for (const ImportItem& item : items) {
        if (import_touches_vault(app, item.path)) {
            app.dialogs().error(&app, kErrorTitle, refused_import_text());
            return;
        }
    }
    // `progress` and `outcome` are shared pointers because the task and its completion use them
    // after this function may have returned. `app` is captured by reference and must outlive both.
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    auto outcome = std::make_shared<ImportOutcome>();
    app.run_with_progress(
        title, message,
        [&app, items = std::move(items), parent, outcome, progress] {
            *outcome = import_items(app, items, parent, *progress);
        },
        [&app, outcome, refresh_tree] {
            // An import that can add virtual folders rebuilds the tree and then selects the
            // current folder again. Otherwise refreshing the file list is enough.
            if (refresh_tree) {
                app.browser()->refresh_folder_tree();
                app.browser()->select_folder(app.browser()->current_folder_id());
            } else {
                app.browser()->refresh_file_list();
            }
            // The two counts are independent: items that never entered the vault, and items that
            // did but whose originals remain. Both boxes can therefore appear, one after the
            // other.
            if (outcome->not_added > 0)
                app.dialogs().error(&app, kErrorTitle, not_added_text(outcome->not_added));
            if (outcome->originals_left > 0)
                app.dialogs().error(&app, QStringLiteral("אזהרה"), originals_left_text(*outcome));
        },
        progress);
}

}  // namespace

void CalculatorVaultApp::add_files() {
    const QStringList chosen = dialogs_->choose_files(this, QStringLiteral("בחר קבצים להצפנה"));
    if (chosen.isEmpty()) return;
    std::vector<ImportItem> items;
    // Whatever the file chooser returns goes in as a file; folders come through add_directory or a
    // drop.
    for (const QString& f : chosen) items.push_back({to_path(f), false});
    run_import(*this, QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."), std::move(items),
               vault_frame->current_parent(), false);
}

void CalculatorVaultApp::add_directory() {
    const QString chosen = dialogs_->choose_folder(this, QStringLiteral("בחר תיקייה שלמה להצפנה"));
    if (chosen.isEmpty()) return;
    // The last argument asks for a rebuilt tree, since the folder becomes virtual folders there.
    run_import(*this, QStringLiteral("מצפין תיקייה"), QStringLiteral("סורק ומצפין..."),
               {{to_path(chosen), true}}, vault_frame->current_parent(), true);
}

void CalculatorVaultApp::add_dropped(const QStringList& paths, const std::string& folder_id) {
    // The window is busy (a task's progress window is up, or the lock has
    // begun): the drop is not taken, and nothing is touched.
    if (task_running_ || !is_unlocked() || paths.isEmpty()) return;
    std::vector<ImportItem> items;
    for (const QString& p : paths) {
        const fs::path path = to_path(p);
        // The error code keeps symlink_status from throwing. A path that cannot be examined does
        // not count as a directory, so it goes on as a file and import_files has to deal with it.
        std::error_code ec;
        // A link is not followed, to a folder neither: it is refused as a
        // file is that is not a regular one.
        items.push_back({path, fs::is_directory(fs::symlink_status(path, ec))});
    }
    // One folder among the dropped items is enough for the folder wording. This is worked out
    // before `items` is moved into run_import.
    const bool folders =
        std::any_of(items.begin(), items.end(), [](const ImportItem& i) { return i.folder; });
    // The id "root" is turned into the empty parent that the import functions are given for the
    // top level. The tree is refreshed even when only files were dropped.
    run_import(*this, folders ? QStringLiteral("מצפין תיקייה") : QStringLiteral("מצפין נתונים"),
               folders ? QStringLiteral("סורק ומצפין...") : QStringLiteral("אנא המתן..."), std::move(items),
               folder_id == "root" ? std::string() : folder_id, true);
}

// ---------------------------------------------------------------------------
// Opened files

void CalculatorVaultApp::open_file_watchdog(const std::string& node_id, const Node& data) {
    // The size decides the route: below open_progress_from the file is opened directly, and from
    // exactly that size on it runs behind the progress window.
    const std::uint64_t bytes = container_bytes(*this, data);
    if (bytes < open_progress_from) {
        file_watchers_->open_file_watchdog(node_id, data);
        return;
    }
    // A large file takes a while to unseal: the progress window shows it,
    // and the window takes no input meanwhile.
    auto progress = std::make_shared<TaskProgress>();
    progress->set_totals({1, bytes});
    run_with_progress(
        QStringLiteral("פותח קובץ"), QStringLiteral("מפענח קובץ..."),
        [this, node_id, data, progress] {
            // The watchers report the end through a callback, so the task waits on a promise to
            // keep the progress window up until then. The promise is shared because it cannot be
            // copied, while a callback stored in a std::function must be copyable.
            auto made = std::make_shared<std::promise<void>>();
            std::future<void> done = made->get_future();
            file_watchers_->open_file_watchdog(node_id, data, {progress, [made] { made->set_value(); }});
            // This returns only once the callback has run, so it must be called on failure too,
            // and exactly once: a second set_value would throw.
            done.wait();
        },
        {}, progress);
}

std::vector<KeptCopy> CalculatorVaultApp::sync_temp_files() { return file_watchers_->sync_temp_files(); }

// The closing runs as a task, and the copies that could not be sealed back come to the completion
// through `kept`. Each gets its own box with its name and reason.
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
    // weakly_canonical resolves links and ".." in the part of a path that exists. A chosen folder
    // that is a link into the vault is thus compared by where it really leads.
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
                              QStringLiteral("החילוץ הסתיים בהצלחה."), vault_frame->current_folder_id()});
}

void CalculatorVaultApp::extract_entire_vault() {
    std::vector<std::string> top = top_level_nodes(*this);
    if (top.empty()) {
        dialogs_->information(this, QStringLiteral("כספת ריקה"), QStringLiteral("אין מה לחלץ."));
        return;
    }
    // Passing "root" as the folder to show afterwards makes the view return to the top, whereas
    // extract_selected stays in the current folder.
    run_extraction(std::move(top),
                   {QStringLiteral("חילוץ"),
                    QStringLiteral("לשחזר את כל הקבצים למיקומם המקורי?\n\nכן = למיקום המקורי\n"
                                   "לא = בחר תיקייה חדשה"),
                    QStringLiteral("בחר מיקום לחילוץ כל הכספת"), QStringLiteral("מפענח את הכספת במנות..."),
                    QStringLiteral("כל התוכן חולץ בהצלחה."), "root"});
}

// Yes restores to the original places and leaves `base` empty, No asks for a folder, and Cancel or
// an empty choice ends here with nothing started.
void CalculatorVaultApp::run_extraction(std::vector<std::string> node_ids, const ExtractionTexts& texts) {
    const Dialogs::Answer answer = dialogs_->ask_yes_no_cancel(this, texts.question_title, texts.question);
    if (answer == Dialogs::Answer::Cancel) return;
    const bool restore = answer == Dialogs::Answer::Yes;
    fs::path base;
    if (!restore) {
        const QString chosen = dialogs_->choose_folder(this, texts.chooser_title);
        if (chosen.isEmpty()) return;
        base = to_path(chosen);
        // Checked before the task starts, so a refused folder has had nothing written to it.
        if (inside_vault(*this, base)) {
            dialogs_->error(this, kErrorTitle, QStringLiteral("לא ניתן לחלץ לתוך תיקיית הכספת."));
            return;
        }
    }
    auto report = std::make_shared<ExtractionReport>();
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    run_with_progress(
        QStringLiteral("מחלץ נתונים"), texts.progress_message,
        [this, node_ids = std::move(node_ids), base, restore, report, progress] {
            // The totals come before the extraction; the completion later compares files_done with
            // them to judge a cancel.
            progress->set_totals(count_nodes(*this, node_ids, true));
            report->outcome = _extract_nodes_recursive(*this, node_ids, base, restore, progress.get(),
                                                       file_watchers_.get());
            // The index is saved after the extraction, also after a cancelled one that returned
            // normally. `finished` follows the save, so a failed save is not reported as success.
            save_index();
            report->finished = true;
        },
        [this, report, progress, success = texts.success, select = texts.folder_after] {
            vault_frame->refresh_folder_tree();
            vault_frame->select_folder(select);
            // A cancel that came after the last file changed nothing.
            const ProgressSnapshot seen = progress->snapshot();
            // A cancel at 3 of 10 files counts as stopped early. One that arrives when 10 of 10
            // are done does not, and the success text is shown.
            const bool stopped_early = progress->cancel_requested() && seen.files_done < seen.files_total;
            // One box at most, the most serious case first: failed files, then a task that did not
            // reach its end, then a cancel, then success. A cancelled run with failures thus
            // reports the failures.
            if (report->outcome.failed > 0)
                dialogs_->error(this, kErrorTitle, not_extracted_text(report->outcome.failed));
            else if (!report->finished)
                dialogs_->error(this, kErrorTitle, QStringLiteral("החילוץ לא הושלם."));
            else if (stopped_early)
                dialogs_->information(this, QStringLiteral("בוטל"),
                                      cancelled_extraction_text(report->outcome));
            else
                dialogs_->information(this, QStringLiteral("הושלם"), success);
        },
        progress);
}

// ---------------------------------------------------------------------------
// Deletion

void CalculatorVaultApp::delete_selected(const std::vector<std::string>& node_ids) {
    if (!dialogs_->ask_yes_no(this, QStringLiteral("אזהרה"),
                              QStringLiteral("למחוק את הפריטים המסומנים לצמיתות?")))
        return;
    auto progress = std::make_shared<TaskProgress>();
    // The same pattern as ExtractionReport: `finished` is set last, so the completion can tell a
    // task that broke off from one that ran through.
    struct Report {
        DeleteOutcome outcome;
        bool finished = false;
    };
    auto report = std::make_shared<Report>();
    run_with_progress(
        QStringLiteral("מוחק נתונים"), QStringLiteral("משמיד קבצים בכספת..."),
        [this, node_ids, progress, report] {
            progress->set_totals(count_nodes(*this, node_ids, false));
            // The watchers are passed along because a selected file may have an open copy. Files
            // whose changed copy could not be sealed back are counted as failed and stay in the
            // vault.
            report->outcome = delete_nodes(*this, node_ids, progress.get(), file_watchers_.get());
            report->finished = true;
        },
        [this, report] {
            vault_frame->refresh_folder_tree();
            // The tree is rebuilt first, then the folder the frame now reports as current is
            // selected again.
            vault_frame->select_folder(vault_frame->current_folder_id());
            // Unlike extraction, a deletion that went through shows no box; the refreshed view is
            // the answer.
            if (report->outcome.failed > 0)
                dialogs_->error(this, kErrorTitle, not_deleted_text(report->outcome.failed));
            else if (!report->finished)
                dialogs_->error(this, kErrorTitle, QStringLiteral("המחיקה לא הושלמה."));
        },
        progress);
}

}  // namespace calcvault
