// The window around locks that do not come from the lock button: the lock
// key (Ctrl+L) on the vault face, and the unattended lock (the screen lock,
// sleep), which leaves the calculator face with an empty display, no
// progress window and no question of the vault on the screen, and shows what
// the stopped task had to tell after the next unlock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "app/main_window.h"
#include "browser/dialogs.h"
#include "browser/progress_window.h"
#include "browser/vault_actions.h"
#include "browser/vault_browser.h"
#include "calculator/calculator_face.h"
#include "operations/progress.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/fake_dialogs.h"
#include "support/made_vault.h"
#include "support/qt_wait.h"
#include "vault/random.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using testing::wait_until;
using namespace std::chrono_literals;

class UnattendedLockTest : public ::testing::Test {
protected:
    UnattendedLockTest() {
        home = testing::fresh_home("calcvault-lockkey-");
        const VaultState vs(home);
        vs.create_vault_dir();  // the key store is made in it
        testing::make_vault(home, vs.key_store().create("2580"));
        session = std::make_unique<VaultSession>(home);
        app = std::make_unique<MainWindow>(*session, dialogs);
        app->show();
    }
    ~UnattendedLockTest() override {
        app.reset();
        session.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // The window anew, asking its questions through `asked`.
    void use_dialogs(std::shared_ptr<Dialogs> asked) {
        app.reset();
        app = std::make_unique<MainWindow>(*session, std::move(asked));
        app->show();
    }
    void unlock() {
        for (QChar c : QStringLiteral("2580=")) app->on_calc_click(QString(c));
        ASSERT_TRUE(session->is_unlocked());
        ASSERT_TRUE(app->browser()->isVisible());
    }
    void add_folder(const std::string& name) { session->vault().add_folder(name, ""); }
    bool on_calculator_face() const {
        return app->calculator_face()->isVisible() && !app->browser()->isVisible() &&
               app->windowTitle() == QStringLiteral("Calculator") && app->size() == QSize(350, 550);
    }

    fs::path home;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<VaultSession> session;
    std::unique_ptr<MainWindow> app;
};

// Ctrl+L locks as the lock button does; on the calculator face, and while a
// task's progress window holds the input, it does nothing.
TEST_F(UnattendedLockTest, CtrlLLocksTheVaultFaceOnly) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    QTest::keyClick(app->windowHandle(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_FALSE(session->tasks().busy()) << "locked: the key does nothing";

    unlock();
    std::atomic<bool> release{false};
    session->tasks().run(QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."), [&release] {
        while (!release) std::this_thread::sleep_for(2ms);
    });
    ASSERT_NE(app->progress_window(), nullptr);
    QTest::keyClick(app->windowHandle(), Qt::Key_L, Qt::ControlModifier);
    release = true;
    ASSERT_TRUE(wait_until([&] { return !session->tasks().busy(); }));
    EXPECT_TRUE(session->is_unlocked()) << "no lock behind a task's progress window";

    app->activateWindow();  // back from the progress window
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    add_folder("kept");
    QStringList titles;
    QObject::connect(app.get(), &MainWindow::task_started, [&titles](const QString& t) { titles << t; });
    QTest::keyClick(app->windowHandle(), Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return session->state() == VaultSession::State::Locked; }));
    EXPECT_EQ(titles, QStringList{QStringLiteral("נועל כספת")});
    EXPECT_TRUE(on_calculator_face());
    EXPECT_EQ(app->display_text(), QString());
}

// The unattended lock while a task runs behind its progress window: the
// window is gone, the calculator face shows an empty display, the task's
// box waits for the next unlock, and nothing of the vault is on the screen.
TEST_F(UnattendedLockTest, LockDuringATaskLeavesTheCalculatorAndTellsAfterTheNextUnlock) {
    unlock();
    app->on_calc_click(QStringLiteral("7"));  // a key pressed before: not shown after the lock
    add_folder("during the task");
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    session->tasks().run(
        QStringLiteral("מחלץ נתונים"), QStringLiteral("מפענח קבצים..."),
        [progress] {
            while (!progress->cancel_requested()) std::this_thread::sleep_for(2ms);
        },
        [this] { app->actions().tell_error(QStringLiteral("שגיאה"), QStringLiteral("החילוץ לא הושלם.")); },
        progress, app.get());
    ASSERT_NE(app->progress_window(), nullptr);
    // A question of the vault left open by its user.
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("אזהרה"),
                                QStringLiteral("למחוק את הפריטים המסומנים לצמיתות?"),
                                QMessageBox::Yes | QMessageBox::No, app.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    QPointer<QMessageBox> watched(box);

    EXPECT_TRUE(session->lock_unattended());
    QCoreApplication::processEvents();
    EXPECT_EQ(session->state(), VaultSession::State::Locked);
    EXPECT_EQ(app->progress_window(), nullptr);
    EXPECT_TRUE(on_calculator_face());
    EXPECT_EQ(app->display_text(), QString());
    EXPECT_TRUE(watched.isNull() || !watched->isVisible()) << "the question is gone";
    EXPECT_TRUE(dialogs->asked().empty()) << "no box while locked";
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible() && w != app.get() && w->isWindow() && w->isModal())
            << w->windowTitle().toStdString();

    unlock();
    ASSERT_EQ(dialogs->asked().size(), 1u);
    EXPECT_EQ(dialogs->asked()[0].text, QStringLiteral("החילוץ לא הושלם."));
}

// --- The user walks away from the question of a failed lock ---------------------

// Asks the failed lock's question in Qt's own box, which only the program can
// close while the user is away. While it is open, `while_open` runs (a lock
// trigger); if the box is still open after it, the user, back, keeps the
// vault open ("ביטול"). With `late` set no box opens: `while_open` runs and
// that answer comes after it, as an answer already on its way. A box still
// open after 5 s is closed here, and that is told. Every box is listed by
// its first line.
class LockQuestionLeftOpen final : public Dialogs {
public:
    std::function<void()> while_open;
    std::optional<Answer> late;
    QStringList asked;
    bool open_after = false;  // the box was still open after while_open ran
    bool left_open = false;   // the box had to be closed here

    Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override {
        asked << text.section(QLatin1Char('\n'), 0, 0);
        if (late) {
            if (auto f = std::exchange(while_open, nullptr)) f();
            return *late;
        }
        QTimer trigger, give_up;
        trigger.setSingleShot(true);
        give_up.setSingleShot(true);
        QObject::connect(&trigger, &QTimer::timeout, [this] {
            if (auto f = std::exchange(while_open, nullptr)) f();
            QCoreApplication::processEvents();
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            open_after = box && box->isVisible();
            if (open_after) box->done(QMessageBox::Cancel);
        });
        QObject::connect(&give_up, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                left_open = true;
                box->done(QMessageBox::Cancel);
            }
        });
        trigger.start(50);
        give_up.start(5000);
        return QtDialogs().ask_yes_no_cancel(parent, title, text);
    }
    void information(QWidget*, const QString&, const QString& text) override {
        asked << text.section(QLatin1Char('\n'), 0, 0);
    }
    void error(QWidget*, const QString&, const QString& text) override {
        asked << text.section(QLatin1Char('\n'), 0, 0);
    }
    bool ask_yes_no(QWidget*, const QString&, const QString& text) override {
        asked << text.section(QLatin1Char('\n'), 0, 0);
        return false;
    }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    QStringList choose_files(QWidget*, const QString&) override { return {}; }
    QString choose_folder(QWidget*, const QString&) override { return {}; }
};

struct LockQuestionCase {
    const char* name;
    bool index_saves;  // the cause is gone when the trigger comes
    std::optional<Dialogs::Answer> late;
    bool locks;
};

void PrintTo(const LockQuestionCase& c, std::ostream* out) { *out << c.name; }

class WalkAwayFromALockQuestion : public UnattendedLockTest,
                                  public ::testing::WithParamInterface<LockQuestionCase> {};

// The lock could not save the index, and its question is open when the
// screen locks: the lock's work is tried again. Once the index saves, the
// vault locks, the box goes and the calculator face shows, and an answer on
// its way ("לא" = lock anyway) forces nothing and tells nothing; while it
// still cannot save, the question stays open for the user's return.
TEST_P(WalkAwayFromALockQuestion, TheScreenLockTriesAgain) {
    const LockQuestionCase& c = GetParam();
    auto boxes = std::make_shared<LockQuestionLeftOpen>();
    use_dialogs(boxes);
    unlock();
    add_folder("unsaved");
    const fs::path index = session->vault().index_file;
    fs::remove(index);
    fs::create_directories(index / "inside");  // a save cannot replace it
    boxes->late = c.late;
    boxes->while_open = [&] {
        if (c.index_saves) fs::remove_all(index);
        session->lock_unattended();
    };
    session->lock();
    ASSERT_TRUE(wait_until([&] {
        return !boxes->asked.isEmpty() && !session->tasks().busy() && !QApplication::activeModalWidget();
    }));
    QCoreApplication::processEvents();

    EXPECT_EQ(boxes->asked, QStringList{QStringLiteral("הכספת לא ננעלה, כי לא הכל נשמר:")})
        << "the question once, and no box after it";
    EXPECT_FALSE(boxes->left_open);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible()) << w->windowTitle().toStdString();
    if (c.locks) {
        EXPECT_FALSE(boxes->open_after) << "the question went with the lock";
        EXPECT_EQ(session->state(), VaultSession::State::Locked);
        EXPECT_TRUE(session->vault().dek_copy().empty());
        EXPECT_TRUE(on_calculator_face());
        EXPECT_TRUE(fs::is_regular_file(index));
    } else {
        EXPECT_TRUE(boxes->open_after) << "the question stays";
        EXPECT_EQ(session->state(), VaultSession::State::Unlocked) << "kept open by the user, back";
        EXPECT_TRUE(app->browser()->isVisible());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WalkAwayFromALockQuestion,
    ::testing::Values(LockQuestionCase{"TheIndexSavesNow", true, std::nullopt, true},
                      LockQuestionCase{"ALateLockAnyway", true, Dialogs::Answer::No, true},
                      LockQuestionCase{"TheIndexStillCannotBeSaved", false, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calcvault
