#include "app/calculator_vault_app.h"

#include <openssl/crypto.h>

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLineEdit>
#include <QVBoxLayout>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "app/single_instance.h"
#include "browser/dialogs.h"
#include "browser/progress_window.h"
#include "browser/vault_browser.h"
#include "calculator/calculator_face.h"
#include "calculator/safe_math_eval.h"
#include "operations/error_text.h"
#include "platform/platform.h"
#include "platform/window_system.h"

// The resources are compiled into a static library: registering them here
// keeps the linker from dropping them.
static void register_resources() { Q_INIT_RESOURCE(calcvault_resources); }

namespace calcvault {

namespace {

constexpr int kCalcWidth = 350;
constexpr int kCalcHeight = 550;
constexpr int kVaultWidth = 1000;
constexpr int kVaultHeight = 700;
// How long the session's end waits for copies still being written: a session
// manager gives a program a few seconds before it kills it.
constexpr std::chrono::milliseconds kSessionEndPatience{2000};

// The five words of which every prompt and every error text of the display
// holds at least one; such a text is thrown away by the next key.
bool holds_marker_word(const QString& text) {
    static const QString kMarkers[] = {
        QStringLiteral("סיסמה"), QStringLiteral("שגיאה"), QStringLiteral("מספרים"),
        QStringLiteral("תואם"),  QStringLiteral("הגדר"),
    };
    for (const QString& m : kMarkers)
        if (text.contains(m)) return true;
    return false;
}

// Non-empty and nothing but the digits 0-9 (the keypad's digits; no other
// script's digits).
bool is_passcode_text(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

void print_error(const char* what) { std::cout << "Error: " << what << std::endl; }

// Overwrites a text's characters where they are, for texts that may hold a
// passcode, before they are dropped. Every copy sharing the buffer sees the
// zeros. Literals live in read-only memory and hold no typed text.
void wipe_in_place(QString& text) {
    if (text.isEmpty() || !text.data_ptr().isMutable()) return;
    OPENSSL_cleanse(const_cast<QChar*>(text.constData()),
                    static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

void wipe_in_place(std::string& text) {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

// A std::string copy of a text that may hold a passcode, wiped when it goes.
class WipedString {
public:
    explicit WipedString(const QString& text) : value_(text.toStdString()) {}
    ~WipedString() { wipe_in_place(value_); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    const std::string& str() const { return value_; }

private:
    std::string value_;
};

// Runs a UI-thread handler; a failure that escapes it is written to standard
// output instead of unwinding through the event loop.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        print_error(e.what());
    } catch (...) {
        print_error("unknown error");
    }
}

}  // namespace

QString resource_path(const QString& relative_path) { return QStringLiteral(":/") + relative_path; }

CalculatorVaultApp::CalculatorVaultApp(const std::filesystem::path& home, std::shared_ptr<Dialogs> dialogs,
                                       QWidget* parent)
    : QMainWindow(parent), VaultState(home), dialogs_(std::move(dialogs)) {
    setWindowTitle(QStringLiteral("Calculator"));
    setFixedSize(kCalcWidth, kCalcHeight);

    platform::set_app_user_model_id();
    register_resources();
    // A missing or unreadable icon leaves the toolkit's default icon.
    setWindowIcon(QIcon(resource_path(QStringLiteral("1.ico"))));

    create_vault_dir();
    // Before anything else in the vault folder: a second program on the same
    // folder would empty this one's "SecureTemp" and save over its index.
    instance_lock_ = platform::ExclusiveFileLock::try_acquire(vault_dir / kInstanceLockName);
    if (!instance_lock_)
        throw VaultInUse("the vault folder is in use by another program: " + vault_dir.string());
    instance_server_ = new InstanceServer(vault_dir, this);
    connect(instance_server_, &InstanceServer::raise_requested, this, &CalculatorVaultApp::bring_to_front);
    remove_crash_leftovers();
    // "SecureTemp" and the copies folder are emptied of everything but work
    // an earlier run could not bring into the vault, which the first unlock
    // brings back.
    left_at_start_ = prepare_copies_folder(temp_dir);
    platform::hide_folder(temp_dir);
    // Opened copies go to a private folder in memory where the system has
    // one; where it cannot be made they go to "SecureTemp".
    copies_dir_ = copies_folder_for(*this);
    if (copies_dir_ != temp_dir) {
        try {
            std::vector<LeftFile> more = prepare_copies_folder(copies_dir_);
            left_at_start_.insert(left_at_start_.end(), more.begin(), more.end());
        } catch (const std::exception& e) {
            print_error(e.what());
            copies_dir_ = temp_dir;
        }
    }
    set_watcher_options({});

    clear_dek();
    clear_index();
    clear_opened_copies();
    calc_mode = "normal";
    wipe_in_place(temp_setup_pin);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    setup_calculator_ui();
    layout->addWidget(calc_frame);

    vault_frame = new VaultBrowser(*this, *dialogs_, central);
    vault_frame->setObjectName(QStringLiteral("vault_frame"));
    vault_frame->hide();
    layout->addWidget(vault_frame);
    connect_vault_face();

    check_first_run();
}

CalculatorVaultApp::~CalculatorVaultApp() {
    if (worker_.joinable()) worker_.join();
    file_watchers_->stop_all();
    // Destroyed without the close path (the event loop was ended under the
    // window, as at the end of a session): the lock's work and the close's
    // clean-up still happen, without any window.
    end_session_work();
    wipe_in_place(temp_setup_pin);
}

// ---------------------------------------------------------------------------
// Calculator face and passcode flow

void CalculatorVaultApp::setup_calculator_ui() {
    calc_frame = new CalculatorFace(this);
    connect(calc_frame, &CalculatorFace::key_pressed, this, &CalculatorVaultApp::on_calc_click);
}

void CalculatorVaultApp::check_first_run() {
    if (!key_store().has_master_key()) {
        calc_mode = "setup_1";
        set_display_text(QStringLiteral("הגדר סיסמה ולחץ ="));
    }
}

QString CalculatorVaultApp::display_text() const { return calc_frame->display_text(); }

void CalculatorVaultApp::set_display_text(const QString& text) {
    // The text going may be a typed passcode: it is wiped where it lies. So
    // that this wipes nothing else, the display holds a buffer of its own
    // (a key's text, say, could otherwise share it).
    QString old = display_text();
    const QString own = text.isEmpty() ? QString() : QString(text.constData(), text.size());
    wipe_in_place(old);
    calc_frame->set_display_text(own);
}

void CalculatorVaultApp::on_calc_click(const QString& key) {
    QString t = display_text();
    if (holds_marker_word(t)) t.clear();

    if (key == QStringLiteral("C")) {
        set_display_text(QString());
        return;
    }
    if (key != QStringLiteral("=")) {
        set_display_text(t + key);
        return;
    }

    if (calc_mode == "setup_1") {
        if (is_passcode_text(t)) {
            const WipedString entry(t);
            wipe_in_place(temp_setup_pin);
            temp_setup_pin = entry.str();
            calc_mode = "setup_2";
            set_display_text(QStringLiteral("אימות סיסמה ולחץ ="));
        } else {
            set_display_text(QStringLiteral("מספרים בלבד"));
        }
    } else if (calc_mode == "setup_2") {
        const WipedString entry(t);
        if (!temp_setup_pin.empty() && entry.str() == temp_setup_pin) {
            try {
                create_new_vault(temp_setup_pin);
            } catch (const VaultExists& e) {
                // A vault was made here meanwhile (the key store is never
                // replaced): set-up ends, and that vault opens with its own
                // passcode.
                print_error(e.what());
                calc_mode = "normal";
                wipe_in_place(temp_setup_pin);
                set_display_text(QString());
                dialogs_->error(this, QStringLiteral("שגיאה"),
                                QStringLiteral("כבר קיימת כספת. הסיסמה החדשה לא נשמרה; הכספת הקיימת נפתחת "
                                               "בסיסמה שלה."));
                return;
            } catch (const std::exception& e) {
                // The key store or the index could not be written: the vault
                // stays locked, the digits stay on the display and the same
                // entry can be confirmed again.
                print_error(e.what());
                return;
            }
            calc_mode = "normal";
            wipe_in_place(temp_setup_pin);
        } else {
            calc_mode = "setup_1";
            wipe_in_place(temp_setup_pin);
            set_display_text(QStringLiteral("לא תואם. הגדר מחדש:"));
        }
    } else {
        if (is_passcode_text(t)) {
            bool unlocked = false;
            try {
                const WipedString entry(t);
                unlocked = attempt_unlock(entry.str());
            } catch (const std::exception& e) {
                // "salt.bin" can be neither read nor created: the key press is
                // abandoned and the display keeps the digits.
                print_error(e.what());
                return;
            }
            if (unlocked) {
                open_vault_interface();
                return;
            }
        }
        const WipedString expression(t);
        set_display_text(QString::fromStdString(safe_math_eval(expression.str())));
    }
}

// ---------------------------------------------------------------------------
// Key store and faces

void CalculatorVaultApp::create_new_vault(const std::string& pin) {
    set_dek(key_store().create(pin));
    try {
        clear_index();
        save_index();
    } catch (...) {
        clear_dek();
        throw;
    }
    open_vault_interface();
}

bool CalculatorVaultApp::attempt_unlock(const std::string& pin) {
    const KeyStore store = key_store();
    if (!store.has_master_key()) return false;
    std::optional<SecureBytes> key = store.unlock(pin);
    if (!key) return false;
    set_dek(std::move(*key));
    return true;
}

void CalculatorVaultApp::change_passcode() {
    std::optional<QString> entry = dialogs_->ask_text(
        this, QStringLiteral("שינוי סיסמה"), r(QStringLiteral("הזן את הסיסמה החדשה (מספרים בלבד):")));
    struct WipeEntry {
        std::optional<QString>& entry;
        ~WipeEntry() {
            if (entry) wipe_in_place(*entry);
        }
    } wipe_entry{entry};
    if (!entry || !is_passcode_text(*entry)) {
        dialogs_->error(this, QStringLiteral("שגיאה"),
                        QStringLiteral("סיסמה לא חוקית. אנא הזן מספרים בלבד."));
        return;
    }
    try {
        const SecureBytes key = dek_copy();
        if (key.empty()) throw std::runtime_error("the vault is locked");
        const WipedString pin(*entry);
        key_store().reseal(pin.str(), key);
    } catch (const std::exception& e) {
        // The previous "master.key" is still whole: the old passcode keeps
        // working, and the user is told that the change did not happen.
        print_error(e.what());
        dialogs_->error(this, QStringLiteral("שגיאה"),
                        QStringLiteral("שינוי הסיסמה נכשל.") + QLatin1Char('\n') +
                            QString::fromStdString(failure_detail(e)));
        return;
    }
    dialogs_->information(this, QStringLiteral("הושלם"), QStringLiteral("הסיסמה שונתה בהצלחה!"));
}

void CalculatorVaultApp::open_vault_interface() {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(kVaultWidth, kVaultHeight);
    setWindowTitle(QStringLiteral("Secure Vault"));

    try {
        load_index();
    } catch (const std::exception& e) {
        print_error(e.what());
        clear_dek();
        dialogs_->error(this, QStringLiteral("שגיאה"),
                        QStringLiteral("האינדקס פגום. אנא מחק את תיקיית הכספת הישנה.") + QLatin1Char('\n') +
                            QString::fromStdString(failure_detail(e)));
        return;
    }

    calc_frame->hide();
    vault_frame->show();
    set_display_text(QString());
    vault_frame->refresh_folder_tree();
    vault_frame->select_folder("root");
    recover_left_files();
}

void CalculatorVaultApp::show_calculator_face() {
    vault_frame->hide();
    setFixedSize(kCalcWidth, kCalcHeight);
    setWindowTitle(QStringLiteral("Calculator"));
    calc_frame->show();
}

void CalculatorVaultApp::connect_vault_face() {
    auto to_ids = [](const QStringList& list) {
        std::vector<std::string> ids;
        ids.reserve(static_cast<std::size_t>(list.size()));
        for (const QString& s : list) ids.push_back(s.toStdString());
        return ids;
    };
    connect(vault_frame, &VaultBrowser::add_files_requested, this,
            [this] { guarded([this] { add_files(); }); });
    connect(vault_frame, &VaultBrowser::add_directory_requested, this,
            [this] { guarded([this] { add_directory(); }); });
    connect(vault_frame, &VaultBrowser::lock_requested, this, [this] { guarded([this] { lock_vault(); }); });
    connect(vault_frame, &VaultBrowser::change_passcode_requested, this,
            [this] { guarded([this] { change_passcode(); }); });
    connect(vault_frame, &VaultBrowser::extract_all_requested, this,
            [this] { guarded([this] { extract_entire_vault(); }); });
    connect(vault_frame, &VaultBrowser::open_file_requested, this, [this](const QString& id) {
        guarded([this, &id] {
            const std::string node_id = id.toStdString();
            const std::optional<Node> node = VaultState::find(node_id);
            if (!node) return;
            open_file_watchdog(node_id, *node);
        });
    });
    connect(vault_frame, &VaultBrowser::close_copy_requested, this,
            [this](const QString& id) { guarded([this, &id] { close_open_copies(id.toStdString()); }); });
    // Queued: the drag's source is told the drop is done before any question
    // or progress window comes up.
    connect(
        vault_frame, &VaultBrowser::files_dropped, this,
        [this](const QStringList& paths, const QString& folder) {
            guarded([&] { add_dropped(paths, folder.toStdString()); });
        },
        Qt::QueuedConnection);
    connect(vault_frame, &VaultBrowser::extract_requested, this,
            [this, to_ids](const QStringList& ids) { guarded([&] { extract_selected(to_ids(ids)); }); });
    connect(vault_frame, &VaultBrowser::delete_requested, this,
            [this, to_ids](const QStringList& ids) { guarded([&] { delete_selected(to_ids(ids)); }); });
}

// ---------------------------------------------------------------------------
// Background tasks, locking, closing

void CalculatorVaultApp::run_with_progress(const QString& title, const QString& message,
                                           std::function<void()> task_func,
                                           std::function<void()> on_complete_func,
                                           std::shared_ptr<TaskProgress> progress) {
    if (session_ended_) return;  // nothing starts once the session has ended
    PendingTask task{title, message, std::move(task_func), std::move(on_complete_func), std::move(progress)};
    // One progress window at a time: a task asked for while another runs
    // starts when that one has completed.
    if (task_running_) {
        queued_tasks_.push_back(std::move(task));
        return;
    }
    start_task(std::move(task));
}

void CalculatorVaultApp::start_task(PendingTask task) {
    task_running_ = true;
    running_progress_ = task.progress;
    auto* win = new ProgressWindow(task.title, r(task.message), this, std::move(task.progress));
    progress_win = win;
    win->show();
    emit task_started(task.title);

    if (worker_.joinable()) worker_.join();  // the previous worker has posted its cleanup
    worker_ = std::thread([this, work = std::move(task.task),
                           on_complete = std::move(task.on_complete)]() mutable {
        try {
            if (work) work();
        } catch (const std::exception& e) {
            print_error(e.what());
        } catch (...) {
            print_error("unknown error");
        }
        // The only way back to the window: a cleanup posted to the UI thread.
        // The window's destructor waits for this thread, so `this` is alive
        // here; a cleanup still queued when the window goes is dropped.
        QMetaObject::invokeMethod(
            this,
            [this, on_complete = std::move(on_complete)]() mutable { finish_task(std::move(on_complete)); },
            Qt::QueuedConnection);
    });
}

void CalculatorVaultApp::finish_task(std::function<void()> on_complete) {
    if (session_ended_) return;  // the session's end waited for the task and dropped this
    if (worker_.joinable()) worker_.join();
    if (ProgressWindow* win = progress_win) {
        win->finish();
        win->close();
        win->deleteLater();
    }
    progress_win = nullptr;
    task_running_ = false;
    running_progress_.reset();

    if (on_complete) guarded(on_complete);

    if (task_running_) return;  // the completion started another task
    if (!queued_tasks_.empty()) {
        PendingTask next = std::move(queued_tasks_.front());
        queued_tasks_.pop_front();
        start_task(std::move(next));
        return;
    }
    if (close_pending_ && !close_allowed_) {
        close_pending_ = false;
        on_closing();
    }
}

namespace {

QString quoted(const std::string& name) {
    return QStringLiteral("\"%1\"").arg(QString::fromStdString(name.empty() ? std::string("?") : name));
}

QString recovered_text(const std::vector<std::string>& names) {
    QStringList lines;
    lines << QStringLiteral("קבצים שנשמרו ליד קבצים פתוחים הוצפנו לכספת:");
    for (const std::string& n : names) lines << quoted(n);
    return lines.join(QLatin1Char('\n'));
}

// The one box that tells what was brought back after an unlock.
QString recovery_text(const Recovery& recovery) {
    QStringList lines;
    if (!recovery.sealed_back.empty()) {
        lines << QStringLiteral("שינויים שלא נשמרו בפעם הקודמת הוצפנו חזרה לקבצים:");
        for (const std::string& n : recovery.sealed_back) lines << quoted(n);
    }
    if (!recovery.imported.empty()) {
        if (!lines.isEmpty()) lines << QString();
        lines << QStringLiteral("קבצים שנשארו מהפעם הקודמת נוספו לתיקייה \"%1\":")
                     .arg(QString::fromUtf8(kRecoveredFolderName.data(),
                                            static_cast<qsizetype>(kRecoveredFolderName.size())));
        for (const std::string& n : recovery.imported) lines << quoted(n);
    }
    if (!recovery.failed.empty()) {
        if (!lines.isEmpty()) lines << QString();
        lines << QStringLiteral("לא ניתן היה לשחזר (הקבצים נשמרו, וינסו שוב בפתיחה הבאה):");
        for (const KeptCopy& k : recovery.failed)
            lines << QStringLiteral("%1 (%2)").arg(quoted(k.name), QString::fromStdString(k.reason));
    }
    return lines.join(QLatin1Char('\n'));
}

QString lock_failure_text(const LockReport& report, bool for_close) {
    QStringList lines;
    lines << (for_close ? QStringLiteral("התוכנה לא נסגרה, כי לא הכל נשמר:")
                        : QStringLiteral("הכספת לא ננעלה, כי לא הכל נשמר:"));
    for (const KeptCopy& k : report.kept)
        lines << QStringLiteral("השינויים בקובץ %1 לא הוצפנו חזרה (%2).")
                     .arg(quoted(k.name), QString::fromStdString(k.reason));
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

void CalculatorVaultApp::recover_left_files() {
    std::vector<LeftFile> left = file_watchers_->left_files();
    if (left.empty()) return;
    auto recovery = std::make_shared<Recovery>();
    run_with_progress(
        QStringLiteral("משחזר קבצים"), QStringLiteral("מצפין שינויים שלא נשמרו..."),
        [this, left = std::move(left), recovery] { *recovery = file_watchers_->recover(left); },
        [this, recovery] {
            left_at_start_.clear();
            vault_frame->refresh_folder_tree();
            vault_frame->select_folder(vault_frame->current_folder_id());
            if (recovery->empty()) return;
            if (recovery->failed.empty())
                dialogs_->information(this, QStringLiteral("קבצים ששוחזרו"), recovery_text(*recovery));
            else
                dialogs_->error(this, QStringLiteral("שגיאה"), recovery_text(*recovery));
        });
}

void CalculatorVaultApp::lock_vault() {
    const bool for_close = closing_;
    auto report = std::make_shared<LockReport>();
    run_with_progress(
        QStringLiteral("נועל כספת"), QStringLiteral("מסנכרן קבצים ומצפין..."),
        [this, report] { *report = lock_work(); },
        [this, report, for_close] {
            if (!report->recovered.empty())
                dialogs_->information(this, QStringLiteral("קבצים ששוחזרו"),
                                      recovered_text(report->recovered));
            if (report->ok())
                finish_lock(for_close);
            else
                on_lock_failed(*report, for_close);
        });
}

LockReport CalculatorVaultApp::lock_work(std::optional<std::chrono::milliseconds> patience) {
    LockReport report;
    try {
        report.kept = file_watchers_->sync_temp_files(patience);
        // What applications left beside their copies: by-products go, a file
        // saved there is brought into the vault, nothing stays in plaintext.
        const std::vector<LeftFile> left = file_watchers_->sweep_copies_folder();
        if (!left.empty()) {
            Recovery recovery = file_watchers_->recover(left);
            report.recovered = std::move(recovery.sealed_back);
            report.recovered.insert(report.recovered.end(), recovery.imported.begin(),
                                    recovery.imported.end());
            for (KeptCopy& k : recovery.failed) report.kept.push_back(std::move(k));
        }
    } catch (const std::exception& e) {
        // Out of memory amid the reconciliation: what it had not reached is
        // still registered. The save below still keeps what it can.
        print_error(e.what());
        report.kept.push_back(KeptCopy{{}, {}, {}, failure_detail(e)});
    }
    try {
        save_index();
    } catch (const std::exception& e) {
        print_error(e.what());
        report.save_error = failure_detail(e);
    }
    return report;
}

void CalculatorVaultApp::finish_lock(bool for_close) {
    clear_dek();
    clear_index();
    vault_frame->clear_panes();
    show_calculator_face();
    if (for_close) finish_close();
}

void CalculatorVaultApp::on_lock_failed(const LockReport& report, bool for_close) {
    vault_frame->mark_open_files();
    const Dialogs::Answer answer =
        dialogs_->ask_yes_no_cancel(this, QStringLiteral("שגיאה"), lock_failure_text(report, for_close));
    // The session ended while the question was open: its own end has done
    // the lock's work and kept what could not be sealed back.
    if (session_ended_) return;
    if (answer == Dialogs::Answer::Yes) {
        lock_vault();
        return;
    }
    if (answer == Dialogs::Answer::Cancel) {
        closing_ = false;
        return;
    }
    // Locked in spite of it: the copies that could not be sealed back go,
    // and the index in memory with them.
    auto discarded = std::make_shared<std::vector<KeptCopy>>();
    const bool index_unsaved = report.save_error.has_value();
    run_with_progress(
        QStringLiteral("נועל כספת"), QStringLiteral("מסנכרן קבצים ומצפין..."),
        [this, discarded] { *discarded = file_watchers_->discard_all(); },
        [this, discarded, index_unsaved, for_close] {
            dialogs_->error(this, QStringLiteral("שגיאה"), lost_text(*discarded, index_unsaved));
            finish_lock(for_close);
        });
}

void CalculatorVaultApp::on_closing() {
    if (close_allowed_ || closing_) return;
    if (task_running_) {
        close_pending_ = true;
        return;
    }
    if (is_unlocked()) {
        closing_ = true;
        lock_vault();
    } else {
        finish_close();
    }
}

void CalculatorVaultApp::remove_copies_folders() {
    // Work not yet in the vault (copies that could not be sealed back, left
    // files an unlock has not brought back yet) keeps its folder, and the
    // record that says what it is; everything else goes.
    const std::vector<std::filesystem::path> keep = file_watchers_->files_to_keep();
    auto keeps = [&keep](const std::filesystem::path& dir) {
        std::vector<std::filesystem::path> here;
        for (const auto& p : keep) {
            std::error_code ec;
            if (p.parent_path() == dir && std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
                here.push_back(p);
        }
        return here;
    };
    if (copies_dir_ != temp_dir) {
        const auto here = keeps(copies_dir_);
        if (here.empty())
            remove_copies_folder(copies_dir_);
        else
            remove_copies_folder(copies_dir_, here);
    }
    const auto in_temp = keeps(temp_dir);
    if (in_temp.empty())
        remove_secure_temp();
    else
        remove_copies_folder(temp_dir, in_temp);
}

void CalculatorVaultApp::finish_close() {
    remove_copies_folders();
    close_allowed_ = true;
    // Inside closeEvent the request itself is accepted; otherwise (after the
    // lock's completion) a new close is made.
    if (!in_close_event_) close();
}

// ---------------------------------------------------------------------------
// One program per vault, session end

void CalculatorVaultApp::bring_to_front() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    QWidget* front = this;
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
        modal->raise();
        modal->activateWindow();
        front = modal;
    }
    platform::bring_window_to_front(front);
}

void CalculatorVaultApp::end_session() {
    if (!end_session_work()) return;
    if (ProgressWindow* win = progress_win) {
        win->close();
        win->deleteLater();
    }
    progress_win = nullptr;
    close();  // accepted: the close has been carried out
}

void CalculatorVaultApp::end_session_without_display() { end_session_work(); }

void CalculatorVaultApp::save_unattended() {
    if (session_ended_ || close_allowed_) return;
    guarded([this] { save_index(); });
}

bool CalculatorVaultApp::end_session_work() {
    if (session_ended_ || close_allowed_) return false;
    session_ended_ = true;
    close_allowed_ = true;
    close_pending_ = false;
    queued_tasks_.clear();
    // A running task is asked to stop after the item in hand (as "ביטול"
    // asks), so that the lock's work below comes before the session
    // manager's patience runs out; its completion, still queued, is dropped
    // (finish_task).
    if (running_progress_) running_progress_->request_stop();
    if (worker_.joinable()) worker_.join();
    task_running_ = false;
    running_progress_.reset();
    // The lock's work without its questions; a copy whose change could not
    // be sealed back, or that is still being written, is left where it is,
    // in the record of the copies, and the next unlock brings it back.
    if (is_unlocked()) {
        LockReport report;
        guarded([&] { report = lock_work(kSessionEndPatience); });
        for (const KeptCopy& k : report.kept) {
            if (k.copy.empty()) continue;
            print_error(("a changed copy that could not be sealed back is kept: " + k.copy.string()).c_str());
        }
    }
    file_watchers_->stop_all();
    clear_dek();
    clear_index();
    remove_copies_folders();
    return true;
}

bool CalculatorVaultApp::nativeEvent(const QByteArray& event_type, void* message, qintptr* result) {
    // While the progress window is up the toolkit drops the close request of
    // the blocked main window; it is remembered like any other close request
    // during a task and carried out after the task's completion.
    if (task_running_ && platform::is_window_close_request(event_type, message)) close_pending_ = true;
    return QMainWindow::nativeEvent(event_type, message, result);
}

void CalculatorVaultApp::closeEvent(QCloseEvent* event) {
    if (!close_allowed_) {
        in_close_event_ = true;
        guarded([this] { on_closing(); });
        in_close_event_ = false;
    }
    if (close_allowed_)
        event->accept();
    else
        event->ignore();
}

}  // namespace calcvault
