#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QIcon>
#include <QKeySequence>
#include <QScreen>
#include <QStackedWidget>
#include <algorithm>
#include <exception>
#include <utility>

#include "browser/dialogs.h"
#include "browser/progress_window.h"
#include "browser/rtl.h"
#include "browser/vault_actions.h"
#include "browser/vault_browser.h"
#include "calculator/calculator_face.h"
#include "platform/platform.h"
#include "platform/window_system.h"
#include "session/error_line.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "vault/sealed_reader.h"
#include "viewer/viewer_window.h"

// The resources are compiled into a static library: registering them here
// keeps the linker from dropping them.
static void register_resources() { Q_INIT_RESOURCE(calcvault_resources); }

namespace calcvault {

namespace {

constexpr int kCalcWidth = 350;
constexpr int kCalcHeight = 550;
constexpr int kVaultWidth = 1000;
constexpr int kVaultHeight = 700;

std::vector<std::string> to_ids(const QStringList& list) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list) ids.push_back(s.toStdString());
    return ids;
}

}  // namespace

QString resource_path(const QString& relative_path) { return QStringLiteral(":/") + relative_path; }

MainWindow::MainWindow(VaultSession& session, std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QMainWindow(parent), session_(session), dialogs_(std::move(dialogs)), entry_(session) {
    setWindowTitle(QStringLiteral("Calculator"));
    setFixedSize(kCalcWidth, kCalcHeight);

    platform::set_app_user_model_id();
    register_resources();
    // A missing or unreadable icon leaves the toolkit's default icon.
    setWindowIcon(QIcon(resource_path(QStringLiteral("1.ico"))));

    faces_ = new QStackedWidget(this);
    faces_->setObjectName(QStringLiteral("central"));
    setCentralWidget(faces_);

    calc_face_ = new CalculatorFace(faces_);
    faces_->addWidget(calc_face_);
    connect(calc_face_, &CalculatorFace::key_pressed, this, &MainWindow::on_calc_click);

    browser_ = new VaultBrowser(session_.vault(), *dialogs_, faces_);
    browser_->setObjectName(QStringLiteral("vault_frame"));
    browser_->set_open_nodes_source([this] { return session_.file_watchers().nodes_with_copies(); });
    browser_->set_reader_source([this](const std::string& id) { return session_.open_reader(id); });
    faces_->addWidget(browser_);
    faces_->setCurrentWidget(calc_face_);

    actions_ = new VaultActions(session_, *dialogs_, browser_, this);
    session_.set_default_opener(open_with_desktop);

    connect_session();
    connect_vault_face();

    entry_.reset();
    show_display();
    // A session already open (a window made anew over it) shows the vault.
    if (session_.is_unlocked()) show_vault_face();
}

MainWindow::~MainWindow() = default;

ProgressWindow* MainWindow::progress_window() const { return progress_win_; }

ViewerWindow* MainWindow::viewer() const { return viewer_; }

void MainWindow::show_viewer(const std::string& node_id) {
    if (session_.state() != VaultSession::State::Unlocked) return;
    std::vector<ViewerEntry> files;
    for (const ListRow& row : session_.vault().list_rows(browser_->current_folder_id()))
        if (row.kind == NodeKind::file) files.push_back({row.id, row.name});
    if (!viewer_) {
        // Closed and deleted at the start of a lock; "פתח ביישום" is the
        // file list's own way of opening a file.
        viewer_ = ViewerWindow::for_session(
            session_,
            [this](const std::string& id) {
                guarded([this, &id] {
                    const std::optional<Node> node = session_.vault().find(id);
                    if (node) actions_->open_file_watchdog(id, *node);
                });
            },
            this);
        connect(viewer_, &ViewerWindow::lock_requested, this, [this] {
            if (!session_.tasks().busy()) guarded([this] { session_.lock(); });
        });
    }
    viewer_->set_folder(std::move(files));
    viewer_->show_file(node_id);
    viewer_->show();
    viewer_->raise();
    viewer_->activateWindow();
}

// ---------------------------------------------------------------------------
// Calculator face

QString MainWindow::display_text() const { return calc_face_->display_text(); }

void MainWindow::show_display() { calc_face_->set_display_text(entry_.display()); }

void MainWindow::on_calc_click(const QString& key) {
    const PasscodeEntry::Result result = entry_.press(key);
    show_display();
    if (result == PasscodeEntry::Result::vault_exists) actions_->vault_exists();
}

// ---------------------------------------------------------------------------
// Faces

void MainWindow::show_vault_face() {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(kVaultWidth, kVaultHeight);
    keep_on_screen();
    setWindowTitle(QStringLiteral("Secure Vault"));
    faces_->setCurrentWidget(browser_);
    browser_->refresh_folder_tree();
    browser_->select_folder("root");
    actions_->recover_left_files();
    // What tasks stopped by an unattended lock had to tell.
    actions_->tell_held();
}

// The vault face is larger than the calculator and grows from its top-left
// corner: where the calculator stood near the screen's right or bottom edge,
// the window moves back so that it shows whole (its top-left corner first
// where the screen is smaller than it).
void MainWindow::keep_on_screen() {
    const QScreen* where = screen();
    if (!where || !isVisible()) return;
    const QRect room = where->availableGeometry();
    const QRect frame = frameGeometry();
    const int x = std::max(room.left(), std::min(frame.left(), room.left() + room.width() - frame.width()));
    const int y = std::max(room.top(), std::min(frame.top(), room.top() + room.height() - frame.height()));
    if (x != frame.left() || y != frame.top()) move(x, y);
}

void MainWindow::show_calculator_face() {
    browser_->clear_panes();
    faces_->setCurrentWidget(calc_face_);
    setFixedSize(kCalcWidth, kCalcHeight);
    setWindowTitle(QStringLiteral("Calculator"));
    entry_.clear_display();
    show_display();
}

void MainWindow::connect_session() {
    connect(&session_, &VaultSession::unlocked, this, [this] { guarded([this] { show_vault_face(); }); });
    connect(&session_, &VaultSession::locked, this, [this] {
        close_questions();
        show_calculator_face();
    });
    // The box opens the vault from the previous index or an empty one, or
    // drops the key held for that.
    connect(&session_, &VaultSession::index_unreadable, actions_, &VaultActions::index_unreadable);
    // The user walked away from that box: it goes, answered as its Escape
    // key answers it, and the key with it.
    connect(&session_, &VaultSession::pending_key_dropped, this, &MainWindow::close_questions);
    connect(&session_, &VaultSession::files_recovered, actions_, &VaultActions::files_recovered);
    connect(&session_, &VaultSession::lock_failed, actions_, &VaultActions::lock_failed);
    connect(&session_, &VaultSession::copies_not_destroyed, actions_, &VaultActions::copies_not_destroyed);
    connect(&session_, &VaultSession::lock_forced, actions_, &VaultActions::lock_forced);
    connect(&session_, &VaultSession::open_failed, actions_, &VaultActions::open_failed);
    connect(&session_, &VaultSession::open_copies_changed, browser_, &VaultBrowser::mark_open_files);
    // Thumbnails are plaintext: they go when a lock begins, not when it ends.
    connect(&session_, &VaultSession::lock_started, browser_, &VaultBrowser::drop_thumbnails);
    connect(&session_, &VaultSession::raise_requested, this, &MainWindow::bring_to_front);
    // Queued: a close carried out inside closeEvent is accepted there; one
    // carried out later (after the close's lock) closes the window anew.
    connect(
        &session_, &VaultSession::close_ready, this, [this] { close(); }, Qt::QueuedConnection);

    TaskRunner& tasks = session_.tasks();
    connect(
        &tasks, &TaskRunner::task_started, this,
        [this](const QString& title, const QString& message, const std::shared_ptr<TaskProgress>& progress) {
            auto* win = new ProgressWindow(title, r(message), this, progress);
            progress_win_ = win;
            win->show();
            emit task_started(title);
        });
    connect(&tasks, &TaskRunner::task_finished, this, [this] {
        if (ProgressWindow* win = progress_win_) {
            win->finish();
            win->close();
            win->deleteLater();
        }
        progress_win_ = nullptr;
    });
}

void MainWindow::connect_vault_face() {
    VaultActions* a = actions_;
    connect(browser_, &VaultBrowser::add_files_requested, a, [a] { guarded([a] { a->add_files(); }); });
    connect(browser_, &VaultBrowser::add_directory_requested, a,
            [a] { guarded([a] { a->add_directory(); }); });
    connect(browser_, &VaultBrowser::lock_requested, this, [this] { guarded([this] { session_.lock(); }); });
    // The lock key: Ctrl+L locks as the lock button does, on the vault face
    // only (the action lives there), and not while a task's progress window
    // holds the input.
    auto* lock_key = new QAction(browser_);
    lock_key->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    lock_key->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    browser_->addAction(lock_key);
    connect(lock_key, &QAction::triggered, this, [this] {
        if (!session_.tasks().busy()) guarded([this] { session_.lock(); });
    });
    connect(browser_, &VaultBrowser::change_passcode_requested, a,
            [a] { guarded([a] { a->change_passcode(); }); });
    connect(browser_, &VaultBrowser::extract_all_requested, a,
            [a] { guarded([a] { a->extract_entire_vault(); }); });
    connect(browser_, &VaultBrowser::health_check_requested, a, [a] { guarded([a] { a->check_health(); }); });
    connect(browser_, &VaultBrowser::open_file_requested, a, [this, a](const QString& id) {
        guarded([this, a, &id] {
            const std::string node_id = id.toStdString();
            const std::optional<Node> node = session_.vault().find(node_id);
            if (!node) return;
            a->open_file_watchdog(node_id, *node);
        });
    });
    connect(browser_, &VaultBrowser::view_file_requested, this,
            [this](const QString& id) { guarded([this, &id] { show_viewer(id.toStdString()); }); });
    connect(browser_, &VaultBrowser::close_copy_requested, a,
            [a](const QString& id) { guarded([a, &id] { a->close_open_copies(id.toStdString()); }); });
    // Queued: the drag's source is told the drop is done before any question
    // or progress window comes up.
    connect(
        browser_, &VaultBrowser::files_dropped, a,
        [a](const QStringList& paths, const QString& folder) {
            guarded([&] { a->add_dropped(paths, folder.toStdString()); });
        },
        Qt::QueuedConnection);
    connect(browser_, &VaultBrowser::extract_requested, a,
            [a](const QStringList& ids) { guarded([&] { a->extract_selected(to_ids(ids)); }); });
    connect(browser_, &VaultBrowser::delete_requested, a,
            [a](const QStringList& ids) { guarded([&] { a->delete_selected(to_ids(ids)); }); });
}

// ---------------------------------------------------------------------------
// Front, close, end

void MainWindow::bring_to_front() {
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

void MainWindow::close_questions() {
    // A question left open when the vault locked without its user (the
    // screen lock, sleep) goes, answered as its Escape key answers it, so
    // that the calculator face shows nothing of the vault; the flow that
    // asked sees the vault locked and stops.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || !dialog->isVisible() || w == progress_win_.data()) continue;
        dialog->close();
    }
}

void MainWindow::end_session() {
    if (!session_.end_unattended()) return;
    if (ProgressWindow* win = progress_win_) {
        win->close();
        win->deleteLater();
    }
    progress_win_ = nullptr;
    close();  // accepted: the session has ended
}

void MainWindow::end_session_without_display() { session_.end_unattended(); }

bool MainWindow::nativeEvent(const QByteArray& event_type, void* message, qintptr* result) {
    // While the progress window is up the toolkit drops the close request of
    // the blocked main window; the session remembers it like any other close
    // request during a task and carries it out after the task's completion.
    if (session_.tasks().busy() && platform::is_window_close_request(event_type, message))
        session_.request_close();
    return QMainWindow::nativeEvent(event_type, message, result);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!session_.closed()) guarded([this] { session_.request_close(); });
    if (session_.closed())
        event->accept();
    else
        event->ignore();
}

}  // namespace calcvault
