// The vault face's file operations: the questions on the UI thread, the work
// as background tasks (src/operations/), the answers in the completions.
#include "browser/vault_actions.h"

#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/dialogs.h"
#include "browser/health_texts.h"
#include "browser/rtl.h"
#include "browser/vault_browser.h"
#include "operations/common.h"
#include "operations/error_text.h"
#include "operations/extract.h"
#include "operations/import.h"
#include "operations/progress.h"
#include "platform/platform.h"
#include "session/error_line.h"
#include "session/passcode_entry.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "vault/atomic_file.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

const QString kErrorTitle = QStringLiteral("שגיאה");

// The text goes through UTF-8 and path_from_utf8 because a std::string given straight to fs::path
// is read in the platform's narrow encoding, which on Windows need not be UTF-8 and would garble
// Hebrew names.
fs::path to_path(const QString& text) { return path_from_utf8(text.toStdString()); }

QString refused_import_text() {
    return QStringLiteral("לא ניתן להצפין את תיקיית הכספת, דבר שנמצא בתוכה או תיקייה שמכילה אותה.");
}

// One item has its own wording because the Hebrew noun and verbs change with the number. The
// callers of this and of the two similar texts below ask only when the count is above zero, so "0
// items" is never told.
QString not_added_text(std::size_t n) {
    if (n == 1) return QStringLiteral("פריט אחד לא נוסף לכספת ונשאר במקומו.");
    return QStringLiteral("%1 פריטים לא נוספו לכספת ונשארו במקומם.").arg(n);
}

// The count and the list of paths are separate: originals_left is the full number, while
// originals_left_paths may hold fewer. The heading uses the count, the lines use the paths.
QString originals_left_text(const ImportOutcome& outcome) {
    QStringList lines;
    lines << (outcome.originals_left == 1
                  ? QStringLiteral("נוסף לכספת, אך המקור לא נמחק (קובץ אחד):")
                  : QStringLiteral("נוסף לכספת, אך המקור לא נמחק (%1 קבצים):").arg(outcome.originals_left));
    for (const fs::path& p : outcome.originals_left_paths) lines << QString::fromStdString(path_to_utf8(p));
    // With 25 originals left and 20 paths listed, the heading says 25, 20 lines follow and this
    // one says 5 more. The comparison also keeps the unsigned subtraction from wrapping when all
    // are listed.
    if (outcome.originals_left > outcome.originals_left_paths.size())
        lines << QStringLiteral("ועוד %1.").arg(outcome.originals_left - outcome.originals_left_paths.size());
    lines << QString();
    // The two endings give opposite advice. While the file list may not be fully on disk, the
    // originals could be the only usable copy after a power cut, so the user is told to keep them;
    // otherwise they may be deleted by hand.
    if (outcome.list_not_flushed)
        lines << QStringLiteral(
            "רשימת הקבצים לא נכתבה לדיסק עד הסוף, ולכן המקורות נשארו במקומם. אל תמחק אותם לפני שהכספת "
            "ננעלה בהצלחה.");
    else
        lines << QStringLiteral("הקבצים שמורים בכספת; את המקורות יש למחוק ידנית.");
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

// Says that everything not extracted is still in the vault, so it fits only a cancelled run
// without failures. run_extraction tests for failures and for an unfinished task before it uses
// this text.
QString cancelled_extraction_text(const ExtractOutcome& outcome) {
    const QString done = outcome.extracted == 1 ? QStringLiteral("קובץ אחד חולץ")
                                                : QStringLiteral("%1 קבצים חולצו").arg(outcome.extracted);
    return QStringLiteral("החילוץ בוטל. ") + done + QStringLiteral("; כל השאר נשאר בכספת.");
}

// Containers left in the vault folder after their files left it; empty when
// there are none.
QString containers_left_text(std::size_t n) {
    // The empty string lets callers append the result unconditionally, and delete_selected also
    // uses it as the test for "nothing left". The other two texts bring their own blank line, so
    // they must follow a sentence.
    if (n == 0) return {};
    if (n == 1) return QStringLiteral("\n\nהעותק המוצפן של קובץ אחד לא הוסר מתיקיית הכספת.");
    return QStringLiteral("\n\nהעותקים המוצפנים של %1 קבצים לא הוסרו מתיקיית הכספת.").arg(n);
}

// The names written out under other names than their own, for the
// extraction's box; empty when there are none.
QString renamed_text(const ExtractOutcome& outcome) {
    if (outcome.renamed.empty()) return {};
    // Keeps the box to a readable height: with 23 renamed files, 20 are listed and the last line
    // says 3 more.
    constexpr std::size_t kShown = 20;
    QStringList lines;
    lines << QStringLiteral("השמות הבאים אינם מותרים במערכת זו, ולכן נכתבו בשמות אחרים:");
    // Both names go into one arg() call, which replaces its markers in a single pass. Chained
    // calls would also replace a "%2" that is part of a file's own name.
    for (std::size_t i = 0; i < outcome.renamed.size() && i < kShown; ++i)
        lines << QStringLiteral("%1: נכתב בשם %2")
                     .arg(QString::fromUtf8(outcome.renamed[i].name),
                          QString::fromUtf8(outcome.renamed[i].written));
    if (outcome.renamed.size() > kShown)
        lines << QStringLiteral("ועוד %1.").arg(outcome.renamed.size() - kShown);
    return QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
}

// Shared by the worker, which fills it, and the completion, which reads it once the work has
// ended. If the work throws, finished stays false; the outcome may still be filled, when it was
// the save after the extraction that failed.
struct ExtractionReport {
    ExtractOutcome outcome;
    bool finished = false;  // the task ran to its save
};

}  // namespace

// Tries the platform's own way first and Qt's only when that does not report the file as opened.
// Returning means one of the two accepted the copy; when both refuse, the caller gets an exception
// and must handle it.
void open_with_desktop(const fs::path& copy) {
    if (platform::open_with_default_application(copy) == platform::OpenOutcome::opened) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path_to_utf8(copy)))))
        throw std::runtime_error("no application can open the file");
}

// The window is the QObject parent and so deletes this object with itself. The session, the
// dialogs and the browser are only referred to and must outlive it.
VaultActions::VaultActions(VaultSession& session, Dialogs& dialogs, VaultBrowser* browser, QWidget* window)
    : QObject(window), session_(session), dialogs_(dialogs), browser_(browser), window_(window) {}

// ---------------------------------------------------------------------------
// Import

namespace {

// The work of one import task: every item in order, consecutive files
// together, all reporting to `progress` and stopping at its cancel.
ImportOutcome import_items(VaultState& state, const std::vector<ImportItem>& items, const std::string& parent,
                           TaskProgress& progress) {
    // The items are walked twice. The first walk only counts, so that the progress window knows
    // its totals before the first file is sealed; the second does the import. Loose files are
    // gathered and counted in one call.
    ProgressTotals totals;
    std::vector<fs::path> files;
    for (const ImportItem& item : items) {
        if (!item.folder) {
            files.push_back(item.path);
            continue;
        }
        const ProgressTotals below = count_folder(item.path, &progress);
        totals.files += below.files;
        totals.bytes += below.bytes;
    }
    const ProgressTotals loose = count_files(files);
    progress.set_totals({totals.files + loose.files, totals.bytes + loose.bytes});

    // For the items a, b, folder F, c the calls are import_files(a, b), import_directory(F),
    // import_files(c). Each call's counts are merged into this one outcome, which the completion
    // reports as a whole.
    ImportOutcome outcome;
    auto add = [&outcome](const ImportOutcome& o) { outcome.merge(o); };
    files.clear();
    // Seals the files gathered so far as one batch. Without the empty check two folders in a row
    // would cause an import of nothing, and without the clear the same files would be added again
    // with the next batch.
    auto import_pending_files = [&] {
        if (files.empty()) return;
        add(import_files(state, files, parent, {}, &progress));
        files.clear();
    };
    for (const ImportItem& item : items) {
        // Stops before the next item is started. Files already gathered still reach import_files
        // below, which is handed the same progress and can see the cancel itself.
        if (progress.cancel_requested()) break;
        if (!item.folder) {
            files.push_back(item.path);
            continue;
        }
        // The files that came before this folder go in first, which keeps the order of the items.
        import_pending_files();
        add(import_directory(state, item.path, parent, {}, &progress));
    }
    // The last run of files has no folder after it to trigger its import, and when there are no
    // folders this is the only import call.
    import_pending_files();
    return outcome;
}

}  // namespace

// One import task: the vault's own files refused before anything is
// touched, the progress window with its counts and "ביטול", and the box that
// counts what was not added.
void VaultActions::run_import(const QString& title, const QString& message, std::vector<ImportItem> items,
                              const std::string& parent, bool refresh_tree) {
    // Locked while a chooser was open: nothing is taken in.
    if (!session_.is_unlocked()) return;
    // Taken only after the unlock check. The work captures this reference, not a copy, so the
    // vault state has to stay alive until the task has ended.
    VaultState& state = session_.vault();
    // Every item is tested before the task starts, so one refused item refuses the whole selection
    // and nothing is half imported.
    for (const ImportItem& item : items) {
        if (import_touches_vault(state, item.path)) {
            dialogs_.error(window_, kErrorTitle, refused_import_text());
            return;
        }
    }
    // The progress and the outcome are held by shared pointers because this method returns before
    // the task ends: the lambdas keep them alive, first for the worker that writes and then for
    // the completion that reads.
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    auto outcome = std::make_shared<ImportOutcome>();
    session_.tasks().run(
        title, message,
        [&state, items = std::move(items), parent, outcome, progress] {
            *outcome = import_items(state, items, parent, *progress);
        },
        [this, outcome, refresh_tree] {
            // An import of folders changes the tree, so the tree is rebuilt and the current folder
            // selected again. When only files went into the folder on screen, refreshing its list
            // is enough.
            if (refresh_tree) {
                browser_->refresh_folder_tree();
                browser_->select_folder(browser_->current_folder_id());
            } else {
                browser_->refresh_file_list();
            }
            // These two counts do not exclude each other, so one import can bring up two boxes:
            // one for items that were not added, one for items that were added but whose originals
            // are still there.
            if (outcome->not_added > 0) tell_error(kErrorTitle, not_added_text(outcome->not_added));
            if (outcome->originals_left > 0)
                tell_error(QStringLiteral("אזהרה"), originals_left_text(*outcome));
        },
        progress, this);
}

void VaultActions::add_files() {
    const QStringList chosen = dialogs_.choose_files(window_, QStringLiteral("בחר קבצים להצפנה"));
    if (chosen.isEmpty()) return;
    // The false marks each path as a file; import_items batches those and gives folders a call of
    // their own. run_import checks again that the vault is unlocked, since it may have locked
    // while the chooser was open.
    std::vector<ImportItem> items;
    for (const QString& f : chosen) items.push_back({to_path(f), false});
    run_import(QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."), std::move(items),
               browser_->current_parent(), false);
}

void VaultActions::add_directory() {
    const QString chosen = dialogs_.choose_folder(window_, QStringLiteral("בחר תיקייה שלמה להצפנה"));
    if (chosen.isEmpty()) return;
    // The true at the end of the item marks it as a folder, and the one at the end of the call
    // asks for the folder tree to be refreshed, because the import adds folders to it.
    run_import(QStringLiteral("מצפין תיקייה"), QStringLiteral("סורק ומצפין..."), {{to_path(chosen), true}},
               browser_->current_parent(), true);
}

void VaultActions::add_dropped(const QStringList& paths, const std::string& folder_id) {
    // The window is busy (a task's progress window is up, or the lock has
    // begun): the drop is not taken, and nothing is touched.
    if (session_.tasks().busy() || !session_.is_unlocked() || paths.isEmpty()) return;
    std::vector<ImportItem> items;
    for (const QString& p : paths) {
        const fs::path path = to_path(p);
        // Makes symlink_status report an error here instead of throwing. A path whose status
        // cannot be read is then not a directory and goes on as a file, so one bad path does not
        // end the whole drop with an exception.
        std::error_code ec;
        // A link is not followed, to a folder neither: it is refused as a
        // file is that is not a regular one.
        items.push_back({path, fs::is_directory(fs::symlink_status(path, ec))});
    }
    // One folder among the dropped items is enough for the folder wording. This is worked out
    // before the call below moves the items away.
    const bool folders =
        std::any_of(items.begin(), items.end(), [](const ImportItem& i) { return i.folder; });
    // The view names its top folder "root", while import takes an empty parent for the top level,
    // so the id is translated here. The tree is always refreshed, because a drop may bring folders
    // or land in another folder than the one on screen.
    run_import(folders ? QStringLiteral("מצפין תיקייה") : QStringLiteral("מצפין נתונים"),
               folders ? QStringLiteral("סורק ומצפין...") : QStringLiteral("אנא המתן..."), std::move(items),
               folder_id == "root" ? std::string() : folder_id, true);
}

// ---------------------------------------------------------------------------
// Opened files

void VaultActions::open_file_watchdog(const std::string& node_id, const Node& data) {
    // The size of the sealed container decides, as it is known without unsealing anything. Below
    // open_progress_from_ the file is opened directly, with no task and no progress window.
    const std::uint64_t bytes = container_bytes(session_.vault(), data);
    if (bytes < open_progress_from_) {
        session_.file_watchers().open_file_watchdog(node_id, data);
        return;
    }
    // A large file takes a while to unseal: the progress window shows it,
    // and the window takes no input meanwhile.
    auto progress = std::make_shared<TaskProgress>();
    // One file and its container's size are the whole of the work, set before the task starts so
    // that the window can show a share from the beginning.
    progress->set_totals({1, bytes});
    session_.tasks().run(
        QStringLiteral("פותח קובץ"), QStringLiteral("מפענח קובץ..."),
        [&session = session_, node_id, data, progress] {
            // The watcher reports through a callback, so the task waits on this promise to keep
            // the progress window up until the file is done. It is shared because a std::function
            // must be copyable and a promise is not. The callback has to run exactly once: without
            // it the wait below never ends, and a second set_value throws.
            auto made = std::make_shared<std::promise<void>>();
            std::future<void> done = made->get_future();
            session.file_watchers().open_file_watchdog(node_id, data,
                                                       {progress, [made] { made->set_value(); }});
            // Blocks the task's worker, not the UI thread. The callback therefore must not depend
            // on this task ending first.
            done.wait();
        },
        {}, progress, this);
}

// Seals the changes of this file's open copies back and destroys the copies, as a task. What comes
// back in kept are the copies that could not be sealed; they stay open, and each gets its own box
// with its reason.
void VaultActions::close_open_copies(const std::string& node_id) {
    auto kept = std::make_shared<std::vector<KeptCopy>>();
    session_.tasks().run(
        QStringLiteral("סוגר קובץ"), QStringLiteral("מצפין שינויים ומשמיד את העותק..."),
        [&session = session_, node_id, kept] { *kept = session.file_watchers().close_copies(node_id); },
        [this, kept] {
            // The marks are updated before the boxes, so that the list already shows which files
            // are still open while the user reads them.
            browser_->mark_open_files();
            for (const KeptCopy& k : *kept)
                tell_error(kErrorTitle,
                           QStringLiteral("השינויים בקובץ \"%1\" לא הוצפנו חזרה (%2).\n"
                                          "העותק נשאר פתוח ושום דבר לא אבד.")
                               .arg(QString::fromStdString(k.name), QString::fromStdString(k.reason)));
        },
        nullptr, this);
}

// ---------------------------------------------------------------------------
// Extraction

namespace {

// Where extraction may not write: into the vault folder, whose secure
// temporary folder is emptied at every start.
bool inside_vault(const VaultState& state, const fs::path& chosen) {
    // Both paths are resolved before they are compared, so a link or a ".." that leads into the
    // vault folder is recognised too. The weak form also accepts a path whose last parts do not
    // exist yet.
    std::error_code ec;
    const fs::path vault = fs::weakly_canonical(state.vault_dir, ec);
    const fs::path target = fs::weakly_canonical(chosen, ec);
    return path_within(target, vault);
}

}  // namespace

// The folder on screen stays selected afterwards. Its id is read here, before any question is
// asked, and travels with the texts to the completion.
void VaultActions::extract_selected(const std::vector<std::string>& node_ids) {
    run_extraction(node_ids, {QStringLiteral("אפשרויות חילוץ"),
                              QStringLiteral("לשחזר קבצים למיקום המקורי?\n\nכן = למיקום המקורי\n"
                                             "לא = בחר תיקייה חדשה"),
                              QStringLiteral("בחר מיקום לחילוץ"), QStringLiteral("מפענח קבצים..."),
                              QStringLiteral("החילוץ הסתיים בהצלחה."), browser_->current_folder_id()});
}

void VaultActions::extract_entire_vault() {
    // An empty vault is told at once, before the user is asked where to extract to.
    std::vector<std::string> top = top_level_nodes(session_.vault());
    if (top.empty()) {
        dialogs_.information(window_, QStringLiteral("כספת ריקה"), QStringLiteral("אין מה לחלץ."));
        return;
    }
    // Ends at "root" and not at the current folder, because extracted items leave the vault and
    // the folder on screen may be gone with them.
    run_extraction(std::move(top),
                   {QStringLiteral("חילוץ"),
                    QStringLiteral("לשחזר את כל הקבצים למיקומם המקורי?\n\nכן = למיקום המקורי\n"
                                   "לא = בחר תיקייה חדשה"),
                    QStringLiteral("בחר מיקום לחילוץ כל הכספת"), QStringLiteral("מפענח את הכספת במנות..."),
                    QStringLiteral("כל התוכן חולץ בהצלחה."), "root"});
}

// The shared path of both extractions. Yes restores to the original places and leaves base empty,
// No asks for a target folder, and Cancel or a dismissed chooser ends here with nothing changed.
void VaultActions::run_extraction(std::vector<std::string> node_ids, const ExtractionTexts& texts) {
    const Dialogs::Answer answer = dialogs_.ask_yes_no_cancel(window_, texts.question_title, texts.question);
    if (answer == Dialogs::Answer::Cancel) return;
    const bool restore = answer == Dialogs::Answer::Yes;
    fs::path base;
    if (!restore) {
        const QString chosen = dialogs_.choose_folder(window_, texts.chooser_title);
        if (chosen.isEmpty()) return;
        base = to_path(chosen);
        if (inside_vault(session_.vault(), base)) {
            dialogs_.error(window_, kErrorTitle, QStringLiteral("לא ניתן לחלץ לתוך תיקיית הכספת."));
            return;
        }
    }
    if (!session_.is_unlocked()) return;  // locked while a question was open
    auto report = std::make_shared<ExtractionReport>();
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    session_.tasks().run(
        QStringLiteral("מחלץ נתונים"), texts.progress_message,
        [&session = session_, node_ids = std::move(node_ids), base, restore, report, progress] {
            // Counted inside the task, so that walking a large selection does not hold up the
            // window.
            progress->set_totals(count_nodes(session.vault(), node_ids, true));
            report->outcome = _extract_nodes_recursive(session.vault(), node_ids, base, restore,
                                                       progress.get(), &session.file_watchers());
            // Extraction takes nodes out of the vault, so the index is saved before the run counts
            // as finished. If the save throws, finished stays false and the completion says that
            // the extraction did not complete, even though files were written out.
            session.vault().save_index();
            report->finished = true;
        },
        [this, report, progress, success = texts.success, select = texts.folder_after] {
            // Done whatever the result, since a failed or cancelled run may have taken some files
            // out already.
            browser_->refresh_folder_tree();
            browser_->select_folder(select);
            // A cancel that came after the last file changed nothing.
            const ProgressSnapshot seen = progress->snapshot();
            // A cancel at 7 of 10 files counts as stopped early. One that arrives when 10 of 10
            // are done does not, and the run is told as a success.
            const bool stopped_early = progress->cancel_requested() && seen.files_done < seen.files_total;
            // Despite its name this holds both additions, the renamed files and the containers
            // left behind. Each is either empty or starts with a blank line, so it can follow any
            // of the sentences below.
            const QString renamed =
                renamed_text(report->outcome) + containers_left_text(report->outcome.containers_left);
            // The order decides which message wins, as only one box is shown. Failures come first:
            // a run with 2 failed files that was also cancelled tells about the 2 files. Leftover
            // containers turn a success into an error box, but keep the success sentence.
            if (report->outcome.failed > 0)
                tell_error(kErrorTitle, not_extracted_text(report->outcome.failed) + renamed);
            else if (!report->finished)
                tell_error(kErrorTitle, QStringLiteral("החילוץ לא הושלם.") + renamed);
            else if (stopped_early)
                tell_information(QStringLiteral("בוטל"),
                                 cancelled_extraction_text(report->outcome) + renamed);
            else if (report->outcome.containers_left > 0)
                tell_error(kErrorTitle, success + renamed);
            else
                tell_information(QStringLiteral("הושלם"), success + renamed);
        },
        progress, this);
}

// ---------------------------------------------------------------------------
// Deletion

void VaultActions::delete_selected(const std::vector<std::string>& node_ids) {
    // The lock state is tested after the question, because the vault can lock while the box is
    // open; the work would then reach for a vault that is no longer there.
    if (!dialogs_.ask_yes_no(window_, QStringLiteral("אזהרה"),
                             QStringLiteral("למחוק את הפריטים המסומנים לצמיתות?")) ||
        !session_.is_unlocked())
        return;
    auto progress = std::make_shared<TaskProgress>();
    // finished is set only after delete_nodes has returned. It tells a run that deleted everything
    // from one that ended in an exception, whose outcome would otherwise look just as free of
    // failures.
    struct Report {
        DeleteOutcome outcome;
        bool finished = false;
    };
    auto report = std::make_shared<Report>();
    session_.tasks().run(
        QStringLiteral("מוחק נתונים"), QStringLiteral("משמיד קבצים בכספת..."),
        [&session = session_, node_ids, progress, report] {
            progress->set_totals(count_nodes(session.vault(), node_ids, false));
            report->outcome =
                delete_nodes(session.vault(), node_ids, progress.get(), &session.file_watchers());
            report->finished = true;
        },
        [this, report] {
            browser_->refresh_folder_tree();
            browser_->select_folder(browser_->current_folder_id());
            // Empty when no container stayed behind, which is what the last case below tests. A
            // clean deletion shows no box at all.
            const QString left = containers_left_text(report->outcome.containers_left);
            // The message for an unfinished run leaves out the containers: finished is false only
            // if delete_nodes did not return, and then the outcome was never filled.
            if (report->outcome.failed > 0)
                tell_error(kErrorTitle, not_deleted_text(report->outcome.failed) + left);
            else if (!report->finished)
                tell_error(kErrorTitle, QStringLiteral("המחיקה לא הושלמה."));
            else if (!left.isEmpty())
                tell_error(kErrorTitle, QStringLiteral("הפריטים נמחקו מהכספת.") + left);
        },
        progress, this);
}

// ---------------------------------------------------------------------------
// Passcode change

void VaultActions::change_passcode() {
    std::optional<QString> entry = dialogs_.ask_text(window_, QStringLiteral("שינוי סיסמה"),
                                                     r(QStringLiteral("הזן את הסיסמה החדשה (מספרים בלבד):")));
    // Wipes the typed passcode on every way out of this method, the early returns and exceptions
    // included. It refers to entry, so it must be declared after it: locals are destroyed in
    // reverse order, and the text still exists when it is wiped.
    struct WipeEntry {
        std::optional<QString>& entry;
        ~WipeEntry() {
            if (entry) wipe_in_place(*entry);
        }
    } wipe_entry{entry};
    if (!session_.is_unlocked()) return;  // locked while the question was open
    // A missing entry gets the same box as one that is not a passcode. The test for it comes
    // first, because an empty optional must not be dereferenced.
    if (!entry || !is_passcode_text(*entry)) {
        dialogs_.error(window_, kErrorTitle, QStringLiteral("סיסמה לא חוקית. אנא הזן מספרים בלבד."));
        return;
    }
    // Handlers are tried from top to bottom, so NotDurable has to stay above std::exception. The
    // two need different advice: after the first the new passcode is in place but not certain to
    // last, after the second the old one still holds.
    try {
        // Lives only inside the try block, so this copy of the passcode is gone before any of the
        // result boxes opens and waits for the user.
        const WipedString pin(*entry);
        session_.change_passcode(pin.str());
    } catch (const NotDurable& e) {
        // The new "master.key" is in place, but a power cut may still bring
        // the old one back: both passcodes must be kept until a change is
        // confirmed.
        print_error(e.what());
        dialogs_.error(window_, kErrorTitle,
                       QStringLiteral("הסיסמה החדשה נשמרה, אך לא ניתן היה לוודא שנכתבה לדיסק. עד שתשנה "
                                      "אותה שוב בהצלחה, ייתכן שאחרי הפסקת חשמל הכספת תיפתח רק בסיסמה "
                                      "הקודמת: זכור את שתיהן.") +
                           QLatin1Char('\n') + QString::fromStdString(failure_detail(e)));
        return;
    } catch (const std::exception& e) {
        // The previous "master.key" is still whole: the old passcode keeps
        // working, and the user is told that the change did not happen.
        print_error(e.what());
        dialogs_.error(window_, kErrorTitle,
                       QStringLiteral("שינוי הסיסמה נכשל.") + QLatin1Char('\n') +
                           QString::fromStdString(failure_detail(e)));
        return;
    }
    dialogs_.information(window_, QStringLiteral("הושלם"), QStringLiteral("הסיסמה שונתה בהצלחה!"));
}

// ---------------------------------------------------------------------------
// Unlock, lock and what they tell

namespace {

// A file without a known name is shown as "?" so that its line is not just a pair of empty quotes.
QString quoted(const std::string& name) {
    return QStringLiteral("\"%1\"").arg(QString::fromStdString(name.empty() ? std::string("?") : name));
}

// Files changed both in the vault and in an older copy: the newer stayed.
void add_both_kept(QStringList& lines, const std::vector<std::string>& names) {
    // Adds nothing for an empty list, and a blank line only when something stands above. The block
    // can therefore open a text or follow other blocks, as its two callers need.
    if (names.empty()) return;
    if (!lines.isEmpty()) lines << QString();
    lines << QStringLiteral("לקבצים הבאים היו שתי גרסאות: החדשה נשארה הקובץ, והישנה נוספה לתיקייה \"%1\":")
                 .arg(recovered_folder_name());
    for (const std::string& n : names) lines << quoted(n);
}

// For files found while the vault was in use, whereas recovery_text below is for what an unlock
// brought back. Either list may be empty, and only the parts that have names appear.
QString recovered_text(const std::vector<std::string>& names, const std::vector<std::string>& both_kept) {
    QStringList lines;
    if (!names.empty()) {
        lines << QStringLiteral("קבצים שנשמרו ליד קבצים פתוחים הוצפנו לכספת:");
        for (const std::string& n : names) lines << quoted(n);
    }
    add_both_kept(lines, both_kept);
    return lines.join(QLatin1Char('\n'));
}

// The one box that tells what was brought back after an unlock.
QString recovery_text(const Recovery& recovery) {
    // Up to four blocks, each with its heading and names, and a blank line only between blocks. If
    // only failed has entries, the text begins with that heading. The caller tests for an empty
    // recovery first, as this would return an empty text.
    QStringList lines;
    if (!recovery.sealed_back.empty()) {
        lines << QStringLiteral("שינויים שלא נשמרו בפעם הקודמת הוצפנו חזרה לקבצים:");
        for (const std::string& n : recovery.sealed_back) lines << quoted(n);
    }
    if (!recovery.imported.empty()) {
        if (!lines.isEmpty()) lines << QString();
        lines
            << QStringLiteral("קבצים שנשארו מהפעם הקודמת נוספו לתיקייה \"%1\":").arg(recovered_folder_name());
        for (const std::string& n : recovery.imported) lines << quoted(n);
    }
    add_both_kept(lines, recovery.both_kept);
    if (!recovery.failed.empty()) {
        if (!lines.isEmpty()) lines << QString();
        lines << QStringLiteral("לא ניתן היה לשחזר (הקבצים נשמרו, וינסו שוב בפתיחה הבאה):");
        for (const KeptCopy& k : recovery.failed)
            lines << QStringLiteral("%1 (%2)").arg(quoted(k.name), QString::fromStdString(k.reason));
    }
    return lines.join(QLatin1Char('\n'));
}

// Spells out what Yes, No and Cancel mean here, since the buttons themselves do not. The meanings
// must stay in step with the branches in lock_failed: a mismatch could discard changes the user
// wanted to keep.
QString lock_failure_text(const LockReport& report, bool for_close) {
    QStringList lines;
    lines << (for_close ? QStringLiteral("התוכנה לא נסגרה, כי לא הכל נשמר:")
                        : QStringLiteral("הכספת לא ננעלה, כי לא הכל נשמר:"));
    for (const KeptCopy& k : report.kept)
        lines << QStringLiteral("השינויים בקובץ %1 לא הוצפנו חזרה (%2).")
                     .arg(quoted(k.name), QString::fromStdString(k.reason));
    // Sealing the open copies and saving the index can fail independently, so the text may list
    // kept files, this line, or both.
    if (report.save_error)
        lines << QStringLiteral("רשימת הקבצים והתיקיות לא נשמרה (%1).")
                     .arg(QString::fromStdString(*report.save_error));
    lines << QString() << QStringLiteral("הכספת נשארה פתוחה ושום דבר לא אבד.") << QString()
          << QStringLiteral("כן = נסה שוב")
          << (for_close ? QStringLiteral("לא = סגור בכל זאת (מה שלא נשמר יאבד)")
                        : QStringLiteral("לא = נעל בכל זאת (מה שלא נשמר יאבד)"))
          << QStringLiteral("ביטול = השאר את הכספת פתוחה");
    return lines.join(QLatin1Char('\n'));
}

// Tells the two kinds of loss apart: a discarded copy loses only its latest changes, as the
// earlier version is still in the vault, while an unsaved index loses the changes to folders and
// the file list since the last save.
QString lost_text(const std::vector<KeptCopy>& discarded, bool index_unsaved) {
    QStringList lines;
    lines << QStringLiteral("הכספת ננעלה, ומה שלא נשמר אבד:");
    for (const KeptCopy& k : discarded)
        lines << QStringLiteral("השינויים בקובץ %1 אבדו; הגרסה הקודמת שלו נשארה בכספת.").arg(quoted(k.name));
    if (index_unsaved)
        lines << QStringLiteral(
            "השינויים ברשימת הקבצים והתיקיות מאז השמירה האחרונה אבדו (תיקיות, העברות וקבצים שנוספו).");
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

// Shown directly and not through tell(), which would hold it back for as long as no vault is
// unlocked.
void VaultActions::vault_exists() {
    dialogs_.error(window_, kErrorTitle,
                   QStringLiteral("כבר קיימת כספת. הסיסמה החדשה לא נשמרה; הכספת הקיימת נפתחת בסיסמה שלה."));
}

void VaultActions::open_failed(const QString& name) {
    tell_error(kErrorTitle, QStringLiteral("אין יישום שיכול לפתוח את הקובץ \"%1\".").arg(name));
}

void VaultActions::recover_left_files() {
    std::vector<LeftFile> left = session_.left_files();
    // Without left files no task is started, so an ordinary unlock shows no progress window.
    if (left.empty()) return;
    auto recovery = std::make_shared<Recovery>();
    session_.tasks().run(
        QStringLiteral("משחזר קבצים"), QStringLiteral("מצפין שינויים שלא נשמרו..."),
        [&session = session_, left = std::move(left), recovery] {
            *recovery = session.file_watchers().recover(left);
        },
        [this, recovery] {
            // Runs on completion whether or not every file was recovered. Those that failed are
            // listed in the box, which says they are kept for the next unlock.
            session_.forget_left_at_start();
            browser_->refresh_folder_tree();
            browser_->select_folder(browser_->current_folder_id());
            if (recovery->empty()) return;
            // A single failure makes it an error box. Its text still lists what was recovered, so
            // nothing needs a second box.
            if (recovery->failed.empty())
                tell_information(QStringLiteral("קבצים ששוחזרו"), recovery_text(*recovery));
            else
                tell_error(kErrorTitle, recovery_text(*recovery));
        },
        nullptr, this);
}

void VaultActions::files_recovered(const std::vector<std::string>& names,
                                   const std::vector<std::string>& both_kept) {
    // Told while the vault stays open (a file opened twice, both saved): the
    // recovery folder and what it holds show at once.
    if (session_.state() == VaultSession::State::Unlocked) {
        browser_->refresh_folder_tree();
        browser_->select_folder(browser_->current_folder_id());
    }
    // If the vault is already locked by now, tell() keeps this notice until tell_held is called
    // with the vault open.
    tell_information(QStringLiteral("קבצים ששוחזרו"), recovered_text(names, both_kept));
}

// Asks what to do after a lock that could not save everything. The report is read again after the
// answer, so the caller must keep it alive while the box is open.
void VaultActions::lock_failed(const LockReport& report, bool for_close) {
    browser_->mark_open_files();
    const Dialogs::Answer answer =
        dialogs_.ask_yes_no_cancel(window_, kErrorTitle, lock_failure_text(report, for_close));
    // The question no longer stands: the session ended while it was open
    // (its own end has done the lock's work and kept what could not be
    // sealed back), or a lock nobody answered tried again and locked (the
    // box was closed then).
    if (!session_.failed_lock_waits()) return;
    // Yes starts the whole lock again, and Cancel keeps the vault open. The remaining answer gives
    // up what was not saved, and the flag passed on says whether that includes the index.
    if (answer == Dialogs::Answer::Yes)
        session_.lock();
    else if (answer == Dialogs::Answer::Cancel)
        session_.keep_open();
    else
        session_.lock_anyway(report.save_error.has_value());
}

// Nothing is lost in this case: the files are sealed in the vault and only their opened copies
// remain on disk, which is why the text asks the user to close the application that holds them.
void VaultActions::copies_not_destroyed(const std::vector<std::string>& names) {
    QStringList lines;
    lines << QStringLiteral("העותקים הפתוחים של הקבצים הבאים לא נמחקו, כי יישום עדיין מחזיק בהם:");
    for (const std::string& n : names) lines << quoted(n);
    lines << QString()
          << QStringLiteral("הקבצים עצמם שמורים בכספת. העותקים יימחקו בנעילה הבאה או בהפעלה הבאה של התוכנה; "
                            "סגור את היישום שמחזיק בהם כדי שיימחקו.");
    tell_error(kErrorTitle, lines.join(QLatin1Char('\n')));
}

// Shown directly, since the vault is locked by now and tell() would hold the news of the loss back
// until a later unlock.
void VaultActions::lock_forced(const std::vector<KeptCopy>& discarded, bool index_unsaved) {
    dialogs_.error(window_, kErrorTitle, lost_text(discarded, index_unsaved));
}

void VaultActions::tell_error(const QString& title, const QString& text) { tell({true, title, text}); }

void VaultActions::tell_information(const QString& title, const QString& text) { tell({false, title, text}); }

// Every notice from a finished task comes through here. A task can end after the vault has locked,
// or while a lock runs with nobody at the screen; the notice is then put aside in the order it
// came instead of being shown.
void VaultActions::tell(Notice notice) {
    if (!session_.is_unlocked() || session_.locking_unattended()) {
        held_.push_back(std::move(notice));
        return;
    }
    if (notice.error)
        dialogs_.error(window_, notice.title, notice.text);
    else
        dialogs_.information(window_, notice.title, notice.text);
}

void VaultActions::tell_held() {
    std::vector<Notice> held;
    // The list is emptied before the loop because tell() may append to held_ again, which would
    // invalidate an iteration over it. If the vault locks during the first of three boxes, the
    // second and third go back into held_ and wait for the next call.
    held.swap(held_);
    for (Notice& n : held) tell(std::move(n));
}

}  // namespace calcvault
