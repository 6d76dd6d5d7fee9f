// The health check's flows on the vault face: the check as a background
// task, its report window, each repair asked about and carried out, and the
// unlock of a vault whose index no longer reads.
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/dialogs.h"
#include "browser/health_texts.h"
#include "browser/health_window.h"
#include "browser/vault_actions.h"
#include "browser/vault_browser.h"
#include "operations/common.h"
#include "operations/error_text.h"
#include "operations/health_repair.h"
#include "operations/progress.h"
#include "session/error_line.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "vault/health_check.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

// Runs the vault's health check and its repairs as background tasks. In each, the work lambda
// fills a shared run record, and the completion lambda reads it to tell the user. A finished check
// shows a report window whose signals start another check or a repair, and a finished repair
// starts a new check. Errors reach the completion as text in the record. An unreadable index joins
// the same path: a previous or empty index is opened, checked, and the containers it does not list
// go to the bring-back repair. After a question the session is tested again, because a lock may
// have come while it was open.
const QString kErrorTitle = QStringLiteral("שגיאה");

// Goes through UTF-8 because on Windows a path made from a plain std::string is read in the
// system's code page, which can lose Hebrew folder names.
fs::path to_path(const QString& text) { return path_from_utf8(text.toStdString()); }

}  // namespace

// ---------------------------------------------------------------------------
// Health check

namespace {

// The check's progress in the progress window's terms: its bytes as they are
// read, a file when its container is done, "ביטול" as its stop.
class HealthTaskProgress final : public HealthProgress {
public:
    // Keeps only a reference, so the TaskProgress must outlive it. Both tasks that use it make it
    // on the stack inside the work lambda, which shares ownership of the progress.
    explicit HealthTaskProgress(TaskProgress& progress) : progress_(progress) {}
    void set_totals(std::uint64_t files, std::uint64_t bytes) override {
        progress_.set_totals({files, bytes});
    }
    void add_bytes(std::uint64_t bytes) override { progress_.add_bytes(bytes); }
    // The container's bytes were already counted by add_bytes as they were read, so 0 is passed
    // here to avoid counting them twice.
    void file_done() override { progress_.item_done(0); }
    bool stop_requested() const override { return progress_.cancel_requested(); }

private:
    TaskProgress& progress_;
};

// The check's result on its way from the work lambda to the completion lambda. When `failure` is
// set, the report holds nothing to show.
struct HealthRun {
    HealthReport report;
    std::vector<Node> nodes;  // the index the check read
    std::optional<std::string> failure;
};

}  // namespace

void VaultActions::check_health() { run_health_check(); }

void VaultActions::run_health_check(std::function<void(const HealthReport&)> then) {
    // Returns silently when the vault is locked or on its way to it; `then` is not called in that
    // case.
    if (!session_.is_unlocked() || session_.state() != VaultSession::State::Unlocked) return;
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    auto run = std::make_shared<HealthRun>();
    // The task keeps its own list of nodes, so the check and the report window speak of the same
    // index even if the vault's changes in between.
    run->nodes = session_.vault().nodes();
    // `run` and `progress` are shared pointers captured by value, since this method returns while
    // the task still needs them. The vault state is captured by reference and has to stay alive
    // until the work is done.
    session_.tasks().run(
        QStringLiteral("בדיקת תקינות"), QStringLiteral("קורא ומאמת כל קובץ בכספת..."),
        [&state = session_.vault(), run, progress] {
            try {
                // An empty key means the vault was locked before the work began. The throw sends
                // this down the same path as a failed check, instead of reading containers without
                // a key.
                const SecureBytes key = state.dek_copy();
                if (key.empty()) throw std::runtime_error("the vault is locked");
                HealthTaskProgress told(*progress);
                run->report = check_vault(state, key, run->nodes, &told);
            } catch (const std::exception& e) {
                print_error(e.what());
                run->failure = failure_detail(e);
            }
        },
        [this, run, then = std::move(then)] {
            if (run->failure) {
                tell_error(kErrorTitle,
                           QStringLiteral("בדיקת התקינות נכשלה:\n") + QString::fromStdString(*run->failure));
                return;
            }
            // Locked or locking meanwhile: nothing of the vault is shown.
            if (session_.state() != VaultSession::State::Unlocked) return;
            // The window and its connections are made together and reused by later checks.
            // Connecting on each check would make one press start several repairs.
            if (!health_window_) {
                health_window_ = new HealthWindow(window_);
                connect(health_window_, &HealthWindow::recheck_requested, this,
                        [this] { guarded([this] { run_health_check(); }); });
                connect(health_window_, &HealthWindow::repair_requested, this,
                        [this](HealthRepair r) { guarded([this, r] { repair(r); }); });
                // The report names the vault's files, so it must not stay on the screen once a
                // lock begins.
                connect(&session_, &VaultSession::lock_started, health_window_, &QWidget::close);
            }
            health_window_->show_report(run->report, run->nodes);
            health_window_->show();
            health_window_->raise();
            health_window_->activateWindow();
            // Called last, when the report window is up, so that a question asked by `then` can
            // lie over it. A failed check or a lock returns earlier and skips it.
            if (then) then(run->report);
        },
        progress, this);
}

namespace {

const QString kHealthTitle = QStringLiteral("בדיקת תקינות");

// What one repair task did.
struct RepairRun {
    // Stays empty for extract_readable, which tells its results through `written` and
    // `not_written` instead.
    RepairReport report;
    // The readable parts written (the node's name, the file, its bytes), and
    // the nodes whose part could not be written, with why.
    std::vector<std::pair<std::string, PartialExtraction>> written;
    std::vector<std::pair<std::string, std::string>> not_written;
    std::optional<std::string> failure;
};

// `many` must carry a %1 for the count. The callers ask only for counts above zero; zero would
// take the plural.
QString items_line(std::size_t n, const QString& one, const QString& many) {
    return n == 1 ? one : many.arg(n);
}

// Builds the message for a finished repair and sets `failed` when part of it did not succeed.
// `failed` is never set to false here, so the caller must start it as false. With five items of
// which three were done, `done` is 3 and `not_done` is 2: the text tells both and `failed` becomes
// true. The result is empty when there is nothing to tell.
QString repair_outcome_text(HealthRepair which, const RepairRun& run, bool& failed) {
    QStringList lines;
    const RepairReport& r = run.report;
    const std::size_t done = r.done_count();
    const std::size_t not_done = r.items.size() - done;
    switch (which) {
        case HealthRepair::bring_back_orphans: {
            QStringList names;
            for (const RepairItem& item : r.items)
                if (item.done) names << QString::fromStdString(item.name);
            if (!names.isEmpty())
                lines << QStringLiteral("הקבצים הבאים הוחזרו לתיקייה \"%1\":").arg(recovered_folder_name())
                      << names;
            if (not_done > 0)
                lines << items_line(
                    not_done, QStringLiteral("קובץ אחד לא הוחזר: הוא כבר רשום, השתנה או אינו קריא."),
                    QStringLiteral("%1 קבצים לא הוחזרו: הם כבר רשומים, השתנו או אינם קריאים."));
            break;
        }
        case HealthRepair::move_to_root:
            if (done > 0)
                lines << items_line(done, QStringLiteral("פריט אחד הועבר לתיקייה הראשית."),
                                    QStringLiteral("%1 פריטים הועברו לתיקייה הראשית."));
            if (not_done > 0)
                lines << items_line(not_done,
                                    QStringLiteral("פריט אחד לא הועבר: מקומו כבר תקין או שאינו קיים."),
                                    QStringLiteral("%1 פריטים לא הועברו: מקומם כבר תקין או שאינם קיימים."));
            break;
        case HealthRepair::extract_readable:
            for (const auto& [name, part] : run.written) {
                // An empty path means that nothing in the file could be read. This is told to the
                // user but does not count as a failure.
                if (part.path.empty())
                    lines << QStringLiteral("\"%1\": אין בו חלק קריא, ולא נכתב דבר.")
                                 .arg(QString::fromStdString(name));
                else
                    lines << QStringLiteral("\"%1\": החלק הקריא (%2) נכתב אל %3")
                                 .arg(QString::fromStdString(name),
                                      QString::fromStdString(human_readable_size(part.bytes)),
                                      QString::fromStdString(path_to_utf8(part.path)));
            }
            for (const auto& [name, why] : run.not_written) {
                lines << QStringLiteral("\"%1\": לא ניתן לכתוב את החלק הקריא: %2")
                             .arg(QString::fromStdString(name), QString::fromStdString(why));
                failed = true;
            }
            break;
        case HealthRepair::remove_missing:
            if (done > 0)
                lines << items_line(done, QStringLiteral("רשומה אחת הוסרה מהכספת."),
                                    QStringLiteral("%1 רשומות הוסרו מהכספת."));
            if (not_done > 0)
                lines << items_line(not_done,
                                    QStringLiteral("רשומה אחת לא הוסרה: הקובץ המוצפן שלה נמצא שוב."),
                                    QStringLiteral("%1 רשומות לא הוסרו: הקבצים המוצפנים שלהן נמצאו שוב."));
            break;
        case HealthRepair::remove_leftovers:
            if (done > 0)
                lines << items_line(done, QStringLiteral("קובץ זמני אחד נמחק."),
                                    QStringLiteral("%1 קבצים זמניים נמחקו."));
            if (not_done > 0)
                lines << items_line(not_done, QStringLiteral("קובץ אחד לא נמחק ונשאר במקומו."),
                                    QStringLiteral("%1 קבצים לא נמחקו ונשארו במקומם."));
            break;
    }
    if (not_done > 0) failed = true;
    // The repair took effect in memory but not on the disk. Items reported as done above stay so,
    // yet the whole is shown as an error.
    if (r.index_changed && !r.index_saved) {
        lines << QStringLiteral(
                     "השינויים נשמרו בזיכרון בלבד: שמירת רשימת הקבצים נכשלה (%1). הם יישמרו בשמירה הבאה.")
                     .arg(QString::fromStdString(r.save_error));
        failed = true;
    }
    if (run.failure) {
        lines << QStringLiteral("התיקון נכשל: ") + QString::fromStdString(*run.failure);
        failed = true;
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

void VaultActions::repair(HealthRepair which) {
    // The subjects come from the report the window shows, so without a window there is nothing to
    // repair. A running task also stops it here, before any question is asked.
    if (!health_window_ || session_.state() != VaultSession::State::Unlocked || session_.tasks().busy())
        return;
    std::vector<std::string> subjects;
    std::vector<std::string> names;  // the nodes' names, for the readable parts
    for (const HealthFinding* f : findings_for(health_window_->report(), which)) {
        // Orphans and leftovers are files that no node lists, so only their container names them.
        // The other repairs work on entries of the index and go by node id.
        const bool by_file =
            which == HealthRepair::bring_back_orphans || which == HealthRepair::remove_leftovers;
        subjects.push_back(by_file ? f->container : f->node_id);
    }
    if (subjects.empty()) return;
    if (!dialogs_.ask_yes_no(health_window_, repair_caption(which), repair_question(which, subjects.size())))
        return;
    // Stays empty for the repairs that write nothing outside the vault.
    fs::path dest;
    if (which == HealthRepair::extract_readable) {
        const QString chosen =
            dialogs_.choose_folder(health_window_, QStringLiteral("בחר תיקייה לחלקים הקריאים"));
        // No folder chosen counts as a cancel, even though the repair itself was already agreed
        // to.
        if (chosen.isEmpty()) return;
        dest = to_path(chosen);
    }
    // Locked while a question was open: nothing is repaired.
    if (session_.state() != VaultSession::State::Unlocked) return;
    run_repair(which, std::move(subjects), std::move(dest));
}

// Asks nothing and does not test the session's state: the caller must already have the user's
// consent and an unlocked vault.
void VaultActions::run_repair(HealthRepair which, std::vector<std::string> subjects, fs::path dest) {
    // Only bringing back orphans hands the progress on as something that can be stopped. The other
    // repairs never look at a cancel request, so they do not offer one.
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/which == HealthRepair::bring_back_orphans);
    auto run = std::make_shared<RepairRun>();
    session_.tasks().run(
        kHealthTitle, QStringLiteral("מתקן..."),
        [&state = session_.vault(), which, subjects = std::move(subjects), dest = std::move(dest), run,
         progress] {
            try {
                switch (which) {
                    case HealthRepair::bring_back_orphans: {
                        HealthTaskProgress told(*progress);
                        run->report = bring_back_orphans(state, state.dek_copy(), subjects, &told);
                        break;
                    }
                    case HealthRepair::move_to_root:
                        run->report = move_to_root(state, subjects);
                        break;
                    case HealthRepair::extract_readable: {
                        const SecureBytes key = state.dek_copy();
                        // Counts files only. With four subjects the totals are {4, 0}, and each
                        // item_done(0) below moves the count by one file.
                        progress->set_totals({subjects.size(), 0});
                        for (const std::string& id : subjects) {
                            const std::optional<Node> node = state.find(id);
                            // Falls back to the id when the node is gone or has no name, so that
                            // each line of the outcome still says which file it means.
                            const std::string name = node && node->name ? *node->name : id;
                            // Each file has its own try, so one failure does not stop the rest. If
                            // the second of three fails, `written` gets two entries, `not_written`
                            // one, and the user sees three lines in an error box.
                            try {
                                run->written.emplace_back(name, extract_readable_part(state, key, id, dest));
                            } catch (const std::exception& e) {
                                print_error(e.what());
                                run->not_written.emplace_back(name, failure_detail(e));
                            }
                            // Also reached after a failure, so the count still arrives at its
                            // total.
                            progress->item_done(0);
                        }
                        break;
                    }
                    case HealthRepair::remove_missing:
                        run->report = remove_missing_entries(state, subjects);
                        break;
                    case HealthRepair::remove_leftovers:
                        run->report = remove_leftovers(state, subjects);
                        break;
                }
            } catch (const std::exception& e) {
                print_error(e.what());
                run->failure = failure_detail(e);
            }
        },
        [this, which, run] {
            // A repair may have added, moved or removed nodes. The tree is refreshed first, then
            // the current folder is selected again so that its list follows.
            browser_->refresh_folder_tree();
            browser_->select_folder(browser_->current_folder_id());
            bool failed = false;
            const QString text = repair_outcome_text(which, *run, failed);
            if (failed)
                tell_error(kErrorTitle, text);
            else if (!text.isEmpty())
                tell_information(QStringLiteral("הושלם"), text);
            // The report shows the vault as it is now.
            run_health_check();
        },
        progress, this);
}

// ---------------------------------------------------------------------------
// An index that no longer reads

void VaultActions::index_unreadable(const QString& detail, bool previous_exists) {
    // The session holds a pending key while these questions are open. Each way out of this method
    // either drops that key or has opened an index.
    const QString title = QStringLiteral("רשימת הקבצים פגומה");
    const QString damaged = QStringLiteral(
        "רשימת הקבצים והתיקיות של הכספת (vault_index.enc) פגומה ולא ניתן לקרוא אותה.\n"
        "הקבצים המוצפנים עצמם לא נפגעו.");
    const QString cause = QStringLiteral("\n\nפרטים: ") + detail;
    if (previous_exists) {
        const QString question = damaged +
                                 QStringLiteral(
                                     "\n\nנשמרה גרסה קודמת של הרשימה. לפתוח את הכספת ממנה?\n"
                                     "אחר כך תיבדק הכספת, וקבצים שנוספו מאז יוצעו לשחזור.\n"
                                     "דבר לא ישתנה בדיסק עד שתסכים.") +
                                 cause;
        // A lock trigger while the box was open took the key: nothing opens,
        // whatever the answer.
        if (!dialogs_.ask_yes_no(window_, title, question) || !session_.has_pending_key()) {
            // Declining the previous version ends the unlock. It does not lead on to the rebuild,
            // which is offered only when there is no previous version or it fails to open.
            session_.drop_pending_key();
            return;
        }
        // When this returns false the previous version is unreadable too, and control falls
        // through to the offer of a new list.
        if (session_.open_previous_index()) {
            run_health_check([this](const HealthReport& report) { offer_orphans_after_previous(report); });
            return;
        }
    }
    // With `previous_exists` set, this point is reached only after opening the previous version
    // has failed, so the text can say so.
    const QString rebuild =
        (previous_exists
             ? QStringLiteral("גם הגרסה הקודמת של הרשימה אינה קריאה.")
             : QStringLiteral("לכספת אין גרסה קודמת של הרשימה."));
    // The arg() applies to the one literal before it, not to the joined text, so a percent sign in
    // `cause` is left as it is.
    const QString question = damaged + QStringLiteral("\n") + rebuild +
                             QStringLiteral(
                                 "\n\nלבנות רשימה חדשה מכל הקבצים המוצפנים? כל הקבצים שניתן לקרוא "
                                 "יוחזרו לתיקייה \"%1\" בשמות חדשים לפי סוגם; שמות הקבצים והתיקיות "
                                 "המקוריים אבדו.")
                                 .arg(recovered_folder_name()) +
                             cause;
    // Tested again because a lock may also have come during this second question.
    if (!dialogs_.ask_yes_no(window_, title, question) || !session_.has_pending_key()) {
        session_.drop_pending_key();
        return;
    }
    session_.open_empty_index();
    // The user has agreed to bring every container back: the check finds
    // them as containers no node lists, and they are brought back at once.
    run_health_check([this](const HealthReport& report) {
        // The names are copied out of the report, since the repair runs as a task of its own after
        // this callback has returned.
        std::vector<std::string> containers;
        for (const HealthFinding* f : findings_for(report, HealthRepair::bring_back_orphans))
            containers.push_back(f->container);
        if (!containers.empty()) run_repair(HealthRepair::bring_back_orphans, std::move(containers), {});
    });
}

// Runs as the follow-up of the check on a vault opened from its previous index. Files added since
// that version was saved have containers it does not list, and they show up here as orphans.
void VaultActions::offer_orphans_after_previous(const HealthReport& report) {
    std::vector<std::string> containers;
    for (const HealthFinding* f : findings_for(report, HealthRepair::bring_back_orphans))
        containers.push_back(f->container);
    // The previous version lists every container found, so there is nothing to ask.
    if (containers.empty()) return;
    const QString found =
        containers.size() == 1
            ? QStringLiteral("נמצא קובץ מוצפן אחד שאינו רשום בה (קובץ שנוסף או שונה מאז).")
            : QStringLiteral("נמצאו %1 קבצים מוצפנים שאינם רשומים בה (קבצים שנוספו או שונו מאז).")
                  .arg(containers.size());
    const QString question = QStringLiteral("הכספת נפתחה מהגרסה הקודמת של רשימת הקבצים. ") + found +
                             QStringLiteral("\n\nלהחזיר אותם לתיקייה \"%1\"?").arg(recovered_folder_name());
    // The report window has just been raised, so the question belongs over it; the main window is
    // the fallback.
    if (!dialogs_.ask_yes_no(health_window_ ? static_cast<QWidget*>(health_window_) : window_, kHealthTitle,
                             question))
        return;
    // A lock may have come while the question was open, and run_repair does not test for it.
    if (session_.state() != VaultSession::State::Unlocked) return;
    run_repair(HealthRepair::bring_back_orphans, std::move(containers), {});
}

}  // namespace calcvault
