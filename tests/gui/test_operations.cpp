// The vault face's file operations through the real window: the questions
// asked (scripted dialogs), the background tasks, the panes afterwards and the
// boxes that report the outcome. On the offscreen platform, with a random data
// key instead of a passcode (the derivation is not what these test).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTreeView>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "browser/progress_window.h"
#include "browser/rtl.h"
#include "browser/vault_actions.h"
#include "browser/vault_browser.h"
#include "operations/progress.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/fake_dialogs.h"
#include "support/pane_rows.h"
#include "support/qt_wait.h"
#include "support/standin_desktop.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using Kind = FakeDialogs::Kind;

using testing::wait_until;

// Parent folders are made first, so a test can name a deep path in one call, and block_container()
// uses this to put a folder where a file stood. The temporary stream closes at the end of the
// statement, so the bytes are written out before the next line imports or reads the file.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Takes the whole file as raw bytes. A file that cannot be opened gives an empty string, so
// comparing the result with non-empty text also proves that the file is there.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// QString::fromStdString() reads the bytes as UTF-8, which keeps the Hebrew file names of these
// tests intact on their way into the scripted dialogs and URLs.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

class OperationsTest : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body but still run TearDown(), so the
    // folder is removed in that case too.
    void SetUp() override {
        home = fs::temp_directory_path() / ("calcvault-gui-ops-" + random_uuid());
        fs::create_directories(home);
        // The window is built while the vault is still locked, so the open() below takes it
        // through a real unlocking instead of starting it on an open vault.
        start();
        SecureBytes key(32);
        random_bytes(key);
        // An empty index is saved under the new key and the key is dropped again, so open() meets
        // a locked vault whose index file already fits the key it is given. Without the save there
        // would be no index on disk written with this key.
        session->vault().set_dek(key);
        session->vault().save_index();
        session->vault().clear_dek();
        // The key moves into the session and must not be used here afterwards. Tests that need it
        // later take dek_copy().
        session->open(std::move(key));
        ASSERT_TRUE(session->is_unlocked());
        src = home / "src";
        fs::create_directories(src);
    }

    // Destroys the window, then the session (as the program does at its end).
    void stop() {
        // The window was built on *session, so it has to be gone before the session is. Both
        // resets do nothing on an empty pointer, which lets start() call this the first time and
        // TearDown() call it after a test that already stopped.
        app.reset();
        session.reset();
    }

    void start() {
        // Ending the old pair first lets a test call start() again as a restart over the same home
        // folder. Plain assignment would build the second session while the first still lived, and
        // destroy the old session under its window.
        stop();
        session = std::make_unique<VaultSession>(home);
        app = std::make_unique<MainWindow>(*session, dialogs);
        app->show();
    }

    // The session and window end before their folder is deleted. The error_code overload keeps a
    // failed removal from throwing out of the teardown.
    void TearDown() override {
        stop();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // An ASSERT in a helper returns from the helper alone. On a timeout the failure is recorded,
    // but the calling test goes on with its next line.
    void wait_for_tasks() {
        ASSERT_TRUE(wait_until([this] { return !session->tasks().busy(); }));
    }

    // Asks the window anew at each call, because start() replaces the window and a kept reference
    // would dangle.
    VaultBrowser& browser() { return *app->browser(); }

    // The names of the file list's rows, in order.
    std::vector<std::string> file_rows() {
        // Column 0 holds the icon and the name together, so expected values read like "📄 a.txt".
        // Just the top level is read, which is the content of the current folder.
        std::vector<std::string> out;
        QTreeView* t = browser().file_tree();
        for (int i = 0; i < testing::top_level_count(t); ++i)
            out.push_back(testing::top_level(t, i)->text(0).toStdString());
        return out;
    }

    // Every row of the folder tree, as text.
    std::vector<std::string> folder_rows() {
        std::vector<std::string> out;
        // Walks depth first, each parent ahead of its children. It is a std::function captured by
        // reference because a lambda cannot otherwise name itself to recurse.
        std::function<void(testing::Row)> walk = [&](testing::Row item) {
            out.push_back(item->text(0).toStdString());
            for (int i = 0; i < item->childCount(); ++i) walk(item->child(i));
        };
        QTreeView* t = browser().folder_tree();
        for (int i = 0; i < testing::top_level_count(t); ++i) walk(testing::top_level(t, i));
        return out;
    }

    // Decrypts the index file from disk, so it shows what a restart would find and not what memory
    // holds. It needs the key and so an unlocked vault; tests that look after a lock copy the key
    // beforehand and call load_index_file() themselves.
    VaultIndex saved_index() {
        return load_index_file(session->vault().index_file, session->vault().dek_copy());
    }

    // Counts the nodes in memory, folders included: a folder "outer" holding "inner" holding
    // "f.txt" gives 3.
    std::size_t index_size() { return session->vault().node_count(); }

    // Returns the first node with that name wherever it lies in the tree, or an empty id when
    // there is none. Tests therefore give names that are unique in their vault.
    std::string id_named(const std::string& name) {
        for (const Node& e : session->vault().nodes())
            if (e.name == name) return e.id;
        return {};
    }

    // The node (an empty one when it is not there).
    Node node(const std::string& id) { return session->vault().find(id).value_or(Node{}); }

    // Imports files through the toolbar's flow.
    void add(const std::vector<fs::path>& files) {
        // The answer is queued before the action, since add_files() puts its question during the
        // call. On return the import task has ended, and any complaint it had is found through
        // boxes().
        QStringList list;
        for (const auto& f : files) list << q(f);
        dialogs->answer_files(list);
        app->actions().add_files();
        wait_for_tasks();
    }

    // Picks out the boxes that report an outcome and leaves out choosers and questions. The record
    // grows through the whole test, so a test that counts boxes per step calls dialogs->clear() in
    // between.
    std::vector<FakeDialogs::Asked> boxes() {
        std::vector<FakeDialogs::Asked> out;
        for (const auto& a : dialogs->asked())
            if (a.kind == Kind::Information || a.kind == Kind::Error) out.push_back(a);
        return out;
    }

    // Declaration order matters: members are destroyed in reverse, so the window goes before the
    // session and the session before the dialogs even if stop() did not run. The dialogs also
    // outlive a restart, and their record of questions with them.
    fs::path home, src;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<VaultSession> session;
    std::unique_ptr<MainWindow> app;
};

// --- Import ----------------------------------------------------------------

TEST_F(OperationsTest, AddFilesShowsTheNewRowsAndNothingElse) {
    write(src / "a.txt", "A");
    write(src / "מסמך.pdf", "B");
    std::vector<QString> titles;
    // Connected before the import, because the signal comes while the task is being started and a
    // later connection would miss it.
    QObject::connect(app.get(), &MainWindow::task_started, [&](const QString& t) { titles.push_back(t); });
    add({src / "a.txt", src / "מסמך.pdf"});
    // One title for two files shows that a choice of several files is a single task.
    EXPECT_EQ(titles, std::vector<QString>{QStringLiteral("מצפין נתונים")});
    ASSERT_EQ(dialogs->asked(Kind::Files).size(), 1u);
    EXPECT_EQ(dialogs->asked(Kind::Files)[0].title, QStringLiteral("בחר קבצים להצפנה"));
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"📄 a.txt", "📄 מסמך.pdf"}));
    EXPECT_TRUE(boxes().empty());
    // An import moves the file: once it is sealed in the vault, the source is removed.
    EXPECT_FALSE(fs::exists(src / "a.txt"));
    EXPECT_EQ(saved_index().size(), 2u);

    // Nothing chosen: nothing happens.
    dialogs->answer_files({});
    // An empty list is how the chooser reports that nothing was picked. busy() can be checked at
    // once, without waiting, because a task would have been started inside add_files() itself.
    app->actions().add_files();
    EXPECT_FALSE(session->tasks().busy());
    EXPECT_EQ(index_size(), 2u);
}

TEST_F(OperationsTest, FilesNotAddedAreCountedInAnErrorBox) {
    write(src / "ok.txt", "fine");
    // A pipe exists but is no regular file, and opening one for reading blocks until a writer
    // comes. An import that tried to read it would hang here.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    // Three paths with one good one: missing.txt is never created and the pipe cannot be sealed,
    // so the box must count 2 and the index must hold 1.
    add({src / "ok.txt", src / "missing.txt", src / "pipe"});
    const auto b = boxes();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].kind, Kind::Error);
    EXPECT_EQ(b[0].title, QStringLiteral("שגיאה"));
    EXPECT_EQ(b[0].text, QStringLiteral("2 פריטים לא נוספו לכספת ונשארו במקומם."));
    EXPECT_EQ(index_size(), 1u);
    EXPECT_TRUE(fs::is_fifo(src / "pipe"));
}

TEST_F(OperationsTest, TheVaultsOwnFilesAreRefusedBeforeAnythingIsTouched) {
    const fs::path vault = session->vault().vault_dir;
    // Snapshot of the vault folder, with path and bytes joined in one string per file and "/"
    // standing in for a folder's content. Comparing two such sets shows an added, removed or
    // altered entry alike.
    auto contents = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(vault))
            out.insert(e.path().string() + (e.is_regular_file() ? read(e.path()) : "/"));
        return out;
    };
    const auto before = contents();
    // The three relations that must be refused: the vault folder itself, a path inside it, and a
    // folder that contains it.
    for (const fs::path& folder : {vault, vault / "SecureTemp", home}) {
        // Clearing the record each round makes the count of one box below mean this round's box.
        dialogs->clear();
        dialogs->answer_folder(q(folder));
        app->actions().add_directory();
        EXPECT_FALSE(session->tasks().busy()) << folder;
        ASSERT_EQ(boxes().size(), 1u) << folder;
        EXPECT_EQ(boxes()[0].kind, Kind::Error);
    }
    dialogs->clear();
    // An ordinary file is chosen together with one of the vault's own. The whole choice is
    // refused, so the ordinary file must stay where it is as well and not be imported ahead of the
    // complaint.
    dialogs->answer_files({q(src / "x"), q(vault / "master.key")});
    write(src / "x", "not touched either");
    app->actions().add_files();
    EXPECT_FALSE(session->tasks().busy());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(read(src / "x"), "not touched either");
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(index_size(), 0u);
}

TEST_F(OperationsTest, AddDirectoryRebuildsTheTreeAndKeepsTheCurrentFolder) {
    write(src / "top" / "sub" / "deep.txt", "D");
    write(src / "top" / "one.txt", "1");
    // A folder without files has nothing to seal, so it appears in the tree only if folders are
    // recorded in their own right.
    fs::create_directories(src / "top" / "empty");
    dialogs->answer_folder(q(src / "top"));
    app->actions().add_directory();
    wait_for_tasks();
    EXPECT_EQ(dialogs->asked(Kind::Folder)[0].title, QStringLiteral("בחר תיקייה שלמה להצפנה"));
    EXPECT_TRUE(boxes().empty());
    EXPECT_FALSE(fs::exists(src / "top"));
    const auto rows = folder_rows();
    // Rows are searched for the name as a part of the text, since a row may carry an icon in
    // front. Their order is not checked here.
    for (const char* name : {"top", "sub", "empty"})
        EXPECT_NE(std::find_if(rows.begin(), rows.end(),
                               [&](const std::string& r) { return r.find(name) != std::string::npos; }),
                  rows.end())
            << name;
    // The import leaves the user at the root, whose list shows just the new top folder; the files
    // deeper down do not appear in it.
    EXPECT_EQ(app->browser()->current_folder_id(), "root");
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"📁 top"}));
}

// --- Files dropped from a file manager -----------------------------------------

// A file manager's drop of `paths` on `viewport` at `at`.
void drop_files(QWidget* viewport, QPoint at, const std::vector<fs::path>& paths) {
    // Both events keep a bare pointer to this object, so it must live until they are handled,
    // including the deferred part that processEvents() runs at the end.
    QMimeData mime;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(q(p));
    mime.setUrls(urls);
    // A drop follows an enter event in a real drag, and the view gets its chance to accept the
    // data there. Copy and move are both offered, as a file manager would.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &drop);
    QCoreApplication::processEvents();  // the drop is handled once the drag is over
}

TEST_F(OperationsTest, DropOfFilesAndFoldersIsOneImportTask) {
    write(src / "a.txt", "A");
    write(src / "tree" / "sub" / "b.txt", "B");
    fs::create_directories(src / "tree" / "empty");
    write(src / "c.txt", "C");
    // The links' target lies outside src, so that a link followed by mistake would show as a
    // change to this file.
    write(home / "kept" / "target.txt", "pointed at");
    // The first argument is what the link points at and the second is the link itself. One link
    // goes to a file and one to a folder, as the two could be treated differently.
    fs::create_symlink(home / "kept" / "target.txt", src / "link.txt");
    fs::create_directory_symlink(home / "kept", src / "link-to-folder");
    std::vector<QString> titles;
    QObject::connect(app.get(), &MainWindow::task_started, [&](const QString& t) { titles.push_back(t); });

    // The list is still empty, so the point lies on no row and the drop goes to the current
    // folder, the root.
    drop_files(browser().file_tree()->viewport(), {100, 100},
               {src / "a.txt", src / "tree", src / "link.txt", src / "c.txt", src / "link-to-folder"});
    wait_for_tasks();
    // Five dropped paths make one task. Its title is the one for folders, unlike the title of a
    // choice of plain files.
    EXPECT_EQ(titles, std::vector<QString>{QStringLiteral("מצפין תיקייה")});
    // The rows follow the order of the drop, with the two links left out: a.txt, tree, c.txt.
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"📄 a.txt", "📁 tree", "📄 c.txt"}));
    EXPECT_FALSE(fs::exists(src / "a.txt"));
    EXPECT_FALSE(fs::exists(src / "c.txt"));
    EXPECT_FALSE(fs::exists(src / "tree"));
    // Links are refused and told, and what they point at is untouched.
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    EXPECT_EQ(boxes()[0].text, QStringLiteral("2 פריטים לא נוספו לכספת ונשארו במקומם."));
    EXPECT_TRUE(fs::is_symlink(src / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(src / "link-to-folder"));
    EXPECT_EQ(read(home / "kept" / "target.txt"), "pointed at");
    // Sealed, listed in the saved index, readable back.
    const VaultIndex saved = saved_index();
    EXPECT_EQ(saved.size(), 6u);  // a, c, tree, sub, empty, b
    const std::string b = id_named("b.txt");
    EXPECT_EQ(node(b).parent, id_named("sub"));
    // Decrypts the container straight from the vault folder, without the extraction code, so the
    // check does not depend on the window's own way back.
    stream_decrypt(session->vault().dek_copy(), session->vault().vault_dir / node(b).enc_file.value(),
                   home / "b.out");
    EXPECT_EQ(read(home / "b.out"), "B");
}

TEST_F(OperationsTest, DropOnAFolderRowAddsThereAndKeepsTheCurrentFolder) {
    dialogs->answer_text(QStringLiteral("Target"));
    browser().create_folder();
    dialogs->answer_text(QStringLiteral("Elsewhere"));
    browser().create_folder();
    const std::string target = id_named("Target");
    // The current folder is made a different one from the drop's target. Were they the same, a
    // drop that ignored the row under the pointer would pass too.
    browser().select_folder(id_named("Elsewhere"));
    write(src / "x.txt", "X");
    testing::Row row(browser().folder_tree(), browser().folder_row(target));
    ASSERT_NE(row, nullptr);
    // visualRect() gives viewport coordinates, the same ones the events sent to the viewport use,
    // so the middle of the rectangle lies on the row of "Target".
    drop_files(browser().folder_tree()->viewport(),
               {20, browser().folder_tree()->visualRect(row).center().y()}, {src / "x.txt"});
    wait_for_tasks();
    EXPECT_EQ(node(id_named("x.txt")).parent, target);
    EXPECT_EQ(app->browser()->current_folder_id(), id_named("Elsewhere"));
    EXPECT_TRUE(file_rows().empty());
    EXPECT_FALSE(fs::exists(src / "x.txt"));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(OperationsTest, DropsOfTheVaultsOwnFilesOrDuringATaskTouchNothing) {
    write(src / "x.txt", "kept");
    const fs::path vault = session->vault().vault_dir;
    // Each round pairs an ordinary file with something forbidden: the vault, a path in it, or the
    // folder around it. One forbidden path refuses the whole drop, so x.txt stays on the disk.
    for (const fs::path& p : {vault, vault / "master.key", home}) {
        dialogs->clear();
        drop_files(browser().file_tree()->viewport(), {100, 100}, {src / "x.txt", p});
        EXPECT_FALSE(session->tasks().busy()) << p;
        ASSERT_EQ(boxes().size(), 1u) << p;
        EXPECT_EQ(boxes()[0].text,
                  QStringLiteral("לא ניתן להצפין את תיקיית הכספת, דבר שנמצא בתוכה או תיקייה שמכילה אותה."));
    }
    EXPECT_EQ(read(src / "x.txt"), "kept");
    EXPECT_EQ(index_size(), 0u);

    // While a task runs the drop is not taken (it would start after it, when
    // the vault may be locked already).
    dialogs->clear();
    // Set by the test and read by the task on another thread, hence atomic. The task holds a
    // reference to it, so the task must be over before this function returns.
    std::atomic<bool> release{false};
    session->tasks().run(QStringLiteral("busy"), QStringLiteral("..."), [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // drop_files() runs the deferred handling before it returns, so the drop is dealt with while
    // the task is surely still running. Releasing the task earlier would let the drop meet an idle
    // vault.
    drop_files(browser().file_tree()->viewport(), {100, 100}, {src / "x.txt"});
    release = true;
    wait_for_tasks();
    EXPECT_EQ(read(src / "x.txt"), "kept");
    EXPECT_EQ(index_size(), 0u);
    EXPECT_TRUE(boxes().empty());
}

// --- Keys on the vault face ----------------------------------------------------

TEST_F(OperationsTest, DeleteKeyAsksAsTheMenuEntryDoes) {
    write(src / "a.txt", "A");
    add({src / "a.txt"});
    // The key acts on the selected rows, so the row is selected first. It stays selected after the
    // refused question, which is why the second key press needs no new selection.
    testing::top_level(browser().file_tree(), 0)->setSelected(true);
    dialogs->answer_yes_no(false);
    QTest::keyClick(browser().file_tree(), Qt::Key_Delete);
    ASSERT_EQ(dialogs->asked(Kind::YesNo).size(), 1u);
    EXPECT_EQ(dialogs->asked(Kind::YesNo)[0].title, QStringLiteral("אזהרה"));
    EXPECT_EQ(index_size(), 1u);
    dialogs->answer_yes_no(true);
    QTest::keyClick(browser().file_tree(), Qt::Key_Delete);
    wait_for_tasks();
    EXPECT_EQ(index_size(), 0u);
}

// --- Progress of long tasks -------------------------------------------------------

TEST_F(OperationsTest, ProgressWindowsShowCountsAndOfferCancelWhereItStops) {
    // Three tasks follow with this one file: import, deletion and lock, one for each row of the
    // table below.
    write(src / "a.txt", std::string(3000, 'a'));
    // The window is gone once its task ends, so what it offered is noted down while it is there.
    struct Seen {
        bool detail = false;
        bool cancel = false;
        QSize size;
    };
    std::map<QString, Seen> seen;
    // The window already exists when the signal comes. The ASSERT inside leaves the lambda only; a
    // missing window then shows again below as a title that was not seen.
    QObject::connect(app.get(), &MainWindow::task_started, [&](const QString& title) {
        ProgressWindow* w = app->progress_window();
        ASSERT_NE(w, nullptr);
        seen[title] = {w->detail() != nullptr, w->cancel_button() != nullptr, w->size()};
    });
    add({src / "a.txt"});
    dialogs->answer_yes_no(true);
    app->actions().delete_selected({id_named("a.txt")});
    wait_for_tasks();
    session->lock();
    wait_for_tasks();
    // Import reports progress and can be cancelled, deletion reports progress but cannot be
    // stopped, and the lock does neither.
    const struct {
        const char* title;
        bool detail, cancel;
    } cases[] = {
        {"מצפין נתונים", true, true},
        {"מוחק נתונים", true, false},
        {"נועל כספת", false, false},
    };
    for (const auto& c : cases) {
        const QString title = QString::fromUtf8(c.title);
        // Checked before seen[title] is used, because operator[] would create an entry with both
        // flags false, and that would pass for the lock's row.
        ASSERT_EQ(seen.count(title), 1u) << c.title;
        EXPECT_EQ(seen[title].detail, c.detail) << c.title;
        EXPECT_EQ(seen[title].cancel, c.cancel) << c.title;
    }
    EXPECT_EQ(seen[QStringLiteral("נועל כספת")].size, QSize(350, 150)) << "a task without progress as it was";
}

TEST_F(OperationsTest, ProgressReachesTheWindowAFewDozenTimesASecondAtMost) {
    // Shared by the test, the task and the window. The task captures it by value, so it stays
    // alive as long as any of them still uses it.
    auto progress = std::make_shared<TaskProgress>();
    std::atomic<bool> release{false};
    constexpr std::uint64_t kItems = 400000;
    session->tasks().run(
        QStringLiteral("busy"), QStringLiteral("..."),
        [&, progress] {
            // As many bytes as items, because each item below reports one byte.
            progress->set_totals({kItems, kItems});
            // Many tiny items, reported as fast as they come, for about half a second.
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < kItems; ++i) {
                progress->item_done(1);
                // Every 1000 items the task sleeps until a set point on the clock. 600 * i /
                // kItems is whole milliseconds: at i = 200000 it gives 300, so the halfway mark
                // falls 0.3 s after the start. Sleeping until a point, not for a length, keeps
                // small delays from adding up.
                if (i % 1000 == 0)
                    std::this_thread::sleep_until(start + std::chrono::microseconds(600 * i / kItems * 1000));
            }
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        {}, progress);
    // The task stays in its waiting loop after the last item, which keeps this window alive while
    // its bar and text are read. QPointer turns null if the window is destroyed all the same.
    QPointer<ProgressWindow> win = app->progress_window();
    ASSERT_NE(win, nullptr);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(wait_until([&] { return progress->snapshot().files_done == kItems; }));
    // The window shows the end within one refresh.
    ASSERT_TRUE(wait_until([&] { return win->bar()->value() == 1000; }, 1000));
    // The time and the number of updates are taken together before the task is released, so the
    // limit below compares the same stretch.
    const qint64 elapsed = timer.elapsed();
    const int updates = win->updates_shown();
    EXPECT_EQ(win->detail()->text(),
              r(QStringLiteral("400000 מתוך 400000 קבצים · \u200E390.6 KB מתוך \u200E390.6 KB")));
    release = true;
    wait_for_tasks();
    EXPECT_GE(updates, 2);
    // One update per refresh interval at most, plus two for the edges of the measured stretch.
    // Passing each of the 400000 reports on to the window would exceed this by far.
    EXPECT_LE(updates, elapsed / ProgressWindow::kRefreshMs + 2) << "in " << elapsed << " ms";
}

TEST_F(OperationsTest, CancelButtonStopsAnImportAfterTheFileInHand) {
    // Enough files that the click lands while many are still waiting; the checks at the end need
    // some that went in and some that stayed.
    std::vector<fs::path> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back(src / ("f" + std::to_string(i)));
        write(files.back(), std::string(4096, 'x'));
    }
    QPointer<ProgressWindow> win;
    QObject::connect(app.get(), &MainWindow::task_started,
                     [&](const QString&) { win = app->progress_window(); });
    QStringList list;
    for (const auto& f : files) list << q(f);
    dialogs->answer_files(list);
    app->actions().add_files();
    ASSERT_NE(win, nullptr);
    ASSERT_NE(win->cancel_button(), nullptr);
    EXPECT_EQ(win->cancel_button()->text(), QStringLiteral("ביטול"));
    // Once the first files are in, as a user who waits a moment.
    const std::shared_ptr<TaskProgress> progress = win->progress();
    while (progress->snapshot().files_done < 2) std::this_thread::yield();
    // The loop above runs no Qt events, so the window cannot be taken down between the wait and
    // this click. The count it watches belongs to the shared progress and is raised by the task's
    // thread.
    QTest::mouseClick(win->cancel_button(), Qt::LeftButton);
    // The window may be gone by now; the pointer is null then, and there is no button left to look
    // at.
    if (win) {
        EXPECT_FALSE(win->cancel_button()->isEnabled());
    }
    wait_for_tasks();

    std::size_t stayed = 0;
    // An imported file is removed from its place, so a file that still exists was not added. If 5
    // went in, 295 stayed, and the index and the list must both hold 5.
    for (const auto& f : files) stayed += fs::exists(f);
    // The two limits together prove that the cancel fell in the middle: it neither stopped the
    // first file nor came after the last.
    EXPECT_GT(stayed, 0u);
    EXPECT_LT(stayed, files.size());
    EXPECT_EQ(saved_index().size(), files.size() - stayed) << "the index lists what was added";
    EXPECT_EQ(file_rows().size(), files.size() - stayed);
    EXPECT_TRUE(boxes().empty()) << "a cancel is not a failure";
}

TEST_F(OperationsTest, CancelledExtractionSaysWhatCameOut) {
    std::vector<fs::path> files;
    for (int i = 0; i < 200; ++i) {
        files.push_back(src / ("e" + std::to_string(i)));
        write(files.back(), "e");
    }
    add(files);
    ASSERT_EQ(index_size(), 200u);
    QPointer<ProgressWindow> win;
    // Connected after the import has finished, so the window caught here is the extraction's.
    QObject::connect(app.get(), &MainWindow::task_started,
                     [&](const QString&) { win = app->progress_window(); });
    // Yes means the original places, so extracted files come back to the paths in `files` and can
    // be counted there.
    dialogs->answer_yes_no_cancel(Dialogs::Answer::Yes);
    app->actions().extract_entire_vault();
    ASSERT_NE(win, nullptr);
    ASSERT_NE(win->cancel_button(), nullptr);
    // As soon as the first file is out (the task is too quick to wait for
    // the window's next look).
    const std::shared_ptr<TaskProgress> progress = win->progress();
    while (progress->snapshot().files_done < 1) std::this_thread::yield();
    QTest::mouseClick(win->cancel_button(), Qt::LeftButton);
    wait_for_tasks();
    std::size_t back = 0;
    // The import removed all the sources, so each file found here again was extracted.
    for (const auto& f : files) back += fs::exists(f);
    EXPECT_GT(back, 0u);
    EXPECT_LT(back, 200u);
    // The saved index must hold exactly the rest: with 3 files out, 197 remain listed.
    EXPECT_EQ(saved_index().size(), 200 - back);
    ASSERT_EQ(boxes().size(), 1u);
    // A cancelled extraction tells how far it got, in an information box; a cancelled import shows
    // no box at all.
    EXPECT_EQ(boxes()[0].kind, Kind::Information);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("בוטל"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("החילוץ בוטל. %1 קבצים חולצו; כל השאר נשאר בכספת.").arg(back));
}

// --- Extraction --------------------------------------------------------------

TEST_F(OperationsTest, ExtractSelectedToTheOriginalPlaceSaysItIsDone) {
    write(src / "back.txt", "coming back");
    add({src / "back.txt"});
    dialogs->answer_yes_no_cancel(Dialogs::Answer::Yes);
    app->actions().extract_selected({id_named("back.txt")});
    wait_for_tasks();
    // The answer was Yes, so one question is enough and the folder chooser below must not have
    // been asked.
    const auto q3 = dialogs->asked(Kind::YesNoCancel);
    ASSERT_EQ(q3.size(), 1u);
    EXPECT_EQ(q3[0].title, QStringLiteral("אפשרויות חילוץ"));
    EXPECT_EQ(q3[0].text,
              QStringLiteral("לשחזר קבצים למיקום המקורי?\n\nכן = למיקום המקורי\nלא = בחר תיקייה חדשה"));
    EXPECT_TRUE(dialogs->asked(Kind::Folder).empty());
    EXPECT_EQ(read(src / "back.txt"), "coming back");
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Information);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("הושלם"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("החילוץ הסתיים בהצלחה."));
    // Extraction moves files out of the vault: the row goes, and the index on disk is empty as
    // well.
    EXPECT_TRUE(file_rows().empty());
    EXPECT_TRUE(saved_index().empty());
}

TEST_F(OperationsTest, ExtractionWithADamagedContainerReportsTheFailure) {
    write(src / "good.txt", "good");
    write(src / "bad.txt", "bad");
    add({src / "good.txt", src / "bad.txt"});
    const std::string bad = id_named("bad.txt");
    // The path is worked out before the extraction, while the node can still be looked up.
    const fs::path bad_container = session->vault().vault_dir / node(bad).enc_file.value();
    {
        // Flipped, not set: a set byte may already hold that value.
        std::fstream f(bad_container, std::ios::in | std::ios::out | std::ios::binary);
        // Changes one byte inside the container. The surrounding block closes the stream, so the
        // change is on disk before the extraction reads the file.
        f.seekg(14);
        const char byte = static_cast<char>(f.get() ^ 0x5a);
        // get() moved the position on to 15, and a file stream needs a seek between reading and
        // writing anyway, so the position is set back before the byte is written.
        f.seekp(14);
        f.put(byte);
    }
    const fs::path out = home / "out";
    fs::create_directories(out);
    // Two answers for two dialogs: No to the original place, then the folder that the chooser asks
    // for because of it.
    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);
    dialogs->answer_folder(q(out));
    app->actions().extract_selected({id_named("good.txt"), bad});
    wait_for_tasks();
    EXPECT_EQ(dialogs->asked(Kind::Folder)[0].title, QStringLiteral("בחר מיקום לחילוץ"));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    EXPECT_EQ(boxes()[0].text, QStringLiteral("קובץ אחד לא חולץ ונשאר בכספת."));
    // The damaged file does not stop the other one. It leaves no partial output, and its container
    // and row stay in the vault.
    EXPECT_EQ(read(out / "good.txt"), "good");
    EXPECT_FALSE(fs::exists(out / "bad.txt"));
    EXPECT_TRUE(fs::exists(bad_container));
    EXPECT_EQ(file_rows(), (std::vector<std::string>{"📄 bad.txt"}));

    // Cancelling the question, or the folder chooser, starts nothing.
    dialogs->answer_yes_no_cancel(Dialogs::Answer::Cancel);
    app->actions().extract_selected({bad});
    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);
    // An empty path is a chooser closed without a choice. Each of the two ways out is tried with
    // its own call, and neither may start a task.
    dialogs->answer_folder({});
    app->actions().extract_selected({bad});
    EXPECT_FALSE(session->tasks().busy());
    EXPECT_EQ(index_size(), 1u);
}

TEST_F(OperationsTest, AFileWrittenUnderAnotherNameIsNamedInTheBox) {
    // A name this system allows in a file but not in an extracted one (a
    // backslash, a separator on Windows) comes out under the nearest name.
    write(src / "back\\slash.txt", "slash");
    write(src / "plain.txt", "plain");
    add({src / "back\\slash.txt", src / "plain.txt"});
    const fs::path out = home / "out";
    fs::create_directories(out);
    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);
    dialogs->answer_folder(q(out));
    app->actions().extract_selected({id_named("back\\slash.txt"), id_named("plain.txt")});
    wait_for_tasks();
    // The backslash comes out as an underscore; plain.txt keeps its name and is therefore not
    // mentioned in the box.
    EXPECT_EQ(read(out / "back_slash.txt"), "slash");
    EXPECT_EQ(read(out / "plain.txt"), "plain");
    ASSERT_EQ(boxes().size(), 1u);
    // A changed name is not a failure, so it is told in the information box beneath the message of
    // success.
    EXPECT_EQ(boxes()[0].kind, Kind::Information);
    EXPECT_EQ(boxes()[0].text, QStringLiteral("החילוץ הסתיים בהצלחה.\n\n"
                                              "השמות הבאים אינם מותרים במערכת זו, ולכן נכתבו בשמות אחרים:\n"
                                              "back\\slash.txt: נכתב בשם back_slash.txt"));
}

TEST_F(OperationsTest, WholeVaultExtraction) {
    // Empty: one box, no question.
    app->actions().extract_entire_vault();
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("כספת ריקה"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("אין מה לחלץ."));
    EXPECT_TRUE(dialogs->asked(Kind::YesNoCancel).empty());
    // Drops the box about the empty vault, so that the one counted after the real extraction is
    // the extraction's own.
    dialogs->clear();

    write(src / "tree" / "inner" / "x.txt", "X");
    write(src / "loose.txt", "L");
    dialogs->answer_folder(q(src / "tree"));
    app->actions().add_directory();
    wait_for_tasks();
    add({src / "loose.txt"});
    // The view stands in a folder that the extraction will remove. Afterwards it must have gone
    // back to the root instead of pointing at a node that no longer exists.
    browser().select_folder(id_named("inner"));
    const fs::path out = home / "out";
    fs::create_directories(out);
    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);
    dialogs->answer_folder(q(out));
    app->actions().extract_entire_vault();
    wait_for_tasks();
    EXPECT_EQ(dialogs->asked(Kind::YesNoCancel)[0].title, QStringLiteral("חילוץ"));
    EXPECT_EQ(
        dialogs->asked(Kind::YesNoCancel)[0].text,
        QStringLiteral("לשחזר את כל הקבצים למיקומם המקורי?\n\nכן = למיקום המקורי\nלא = בחר תיקייה חדשה"));
    // The last folder question is the extraction's; the one before it came from the import of the
    // tree.
    EXPECT_EQ(dialogs->asked(Kind::Folder).back().title, QStringLiteral("בחר מיקום לחילוץ כל הכספת"));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, QStringLiteral("כל התוכן חולץ בהצלחה."));
    // The folder structure is built again below the chosen folder, while a file from the root
    // lands directly in it.
    EXPECT_EQ(read(out / "tree" / "inner" / "x.txt"), "X");
    EXPECT_EQ(read(out / "loose.txt"), "L");
    EXPECT_EQ(index_size(), 0u);
    EXPECT_TRUE(saved_index().empty());
    EXPECT_EQ(app->browser()->current_folder_id(), "root");
    EXPECT_EQ(folder_rows().size(), 1u);  // only the root row
}

// --- Deletion ----------------------------------------------------------------

TEST_F(OperationsTest, DeletionAsksFirstAndTakesNestedFolders) {
    write(src / "outer" / "inner" / "f.txt", "F");
    dialogs->answer_folder(q(src / "outer"));
    app->actions().add_directory();
    wait_for_tasks();
    const std::string outer = id_named("outer");
    // Taken now because after the deletion the node is gone and with it the container's name.
    const fs::path container = session->vault().vault_dir / node(id_named("f.txt")).enc_file.value();

    dialogs->answer_yes_no(false);
    app->actions().delete_selected({outer});
    EXPECT_FALSE(session->tasks().busy());
    // The three nodes outer, inner and f.txt are untouched after No. After Yes the same id of the
    // outer folder takes all three along.
    EXPECT_EQ(index_size(), 3u);
    EXPECT_TRUE(fs::exists(container));

    dialogs->answer_yes_no(true);
    app->actions().delete_selected({outer});
    wait_for_tasks();
    const auto asked = dialogs->asked(Kind::YesNo);
    // The record was not cleared, so the refused question counts as the first and the accepted one
    // is asked[1].
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, QStringLiteral("אזהרה"));
    EXPECT_EQ(asked[1].text, QStringLiteral("למחוק את הפריטים המסומנים לצמיתות?"));
    EXPECT_EQ(index_size(), 0u);
    EXPECT_FALSE(fs::exists(container));
    EXPECT_TRUE(saved_index().empty());
    EXPECT_TRUE(file_rows().empty());
    EXPECT_TRUE(boxes().empty());
}

// --- Opened files and the lock -------------------------------------------------

TEST_F(OperationsTest, LockSealsBackAHeldChangedCopyOnceAndEndsItsWatcher) {
    // open_copy may run on a watcher's thread while the test waits, hence the atomic counter and
    // the lock. The counter goes up after the path is stored, so once it reads 1 the first path
    // can be taken.
    std::atomic<int> opened{0};
    std::vector<fs::path> copies;
    std::mutex copies_lock;
    WatcherOptions options;
    options.probe_interval = std::chrono::milliseconds(20);
    options.is_released = [](const fs::path&) { return false; };  // the application never lets go
    options.open_copy = [&](const fs::path& c) {
        std::lock_guard g(copies_lock);
        copies.push_back(c);
        ++opened;
    };
    // Set before the file is opened, so that its watcher starts with these options.
    session->set_watcher_options(options);

    write(src / "doc.txt", "before");
    add({src / "doc.txt"});
    const std::string id = id_named("doc.txt");
    const Node data = node(id);
    const fs::path container = session->vault().vault_dir / data.enc_file.value();
    emit browser().open_file_requested(QString::fromStdString(id));
    ASSERT_TRUE(wait_until([&] { return opened == 1; }));
    const fs::path copy = copies[0];
    EXPECT_EQ(read(copy), "before");
    write(copy, "changed while open");
    // Moves the time stamp two seconds on, so the change can be told by time even on a file system
    // with coarse stamps, where unsealing and writing could fall into the same tick.
    fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(2));

    // The session has no key to hand out after the lock, so a copy is kept for reading the
    // container and the index afterwards.
    const SecureBytes key = session->vault().dek_copy();
    session->lock();
    wait_for_tasks();
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(fs::exists(copy));
    // The container's bytes right after the lock. They are compared again below, once the watcher
    // has ended, to show that it sealed nothing more.
    const std::string sealed = read(container);
    ASSERT_TRUE(wait_until([&] { return session->file_watchers().running() == 0; }, 2000));
    QThread::msleep(60);  // three probe intervals: a second seal would show now
    EXPECT_EQ(read(container), sealed);
    stream_decrypt(key, container, home / "check.txt");
    EXPECT_EQ(read(home / "check.txt"), "changed while open");
    const VaultIndex saved = load_index_file(session->vault().index_file, key);
    // "changed while open" is 7 + 1 + 5 + 1 + 4 = 18 characters, so the index was saved after the
    // copy was sealed, with the new size.
    EXPECT_EQ(saved.find(id)->size, "18 B");
    EXPECT_TRUE(fs::is_empty(session->vault().temp_dir));
}

TEST_F(OperationsTest, ClosingTheWindowEndsWaitingWatchers) {
    WatcherOptions options;
    // Far longer than the five seconds allowed below: a shutdown that waited for the next probe
    // instead of waking the watcher would miss the limit.
    options.probe_interval = std::chrono::seconds(30);
    options.is_released = [](const fs::path&) { return false; };
    options.open_copy = [](const fs::path&) {};
    session->set_watcher_options(options);
    write(src / "doc.txt", "content");
    add({src / "doc.txt"});
    const std::string id = id_named("doc.txt");
    app->actions().open_file_watchdog(id, node(id));
    // Waits until the copy is there; stopping earlier could end the session before there is a
    // watcher to end.
    ASSERT_TRUE(wait_until([&] { return !session->file_watchers().nodes_with_copies().empty(); }));
    const auto start = std::chrono::steady_clock::now();
    stop();  // destroyed with a watcher waiting on a held copy
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// --- Opened copies through the system's opener, and locks that cannot save ---

// The program as it runs on a Linux desktop: the stand-in application is the
// default for plain text, and the per-user runtime folder is private and in
// memory, so copies go to a folder there.
class OpenedCopiesTest : public OperationsTest {
protected:
    void SetUp() override {
        // The skip leaves this function at once and the test body is not run. TearDown() still
        // comes, with no desktop and empty paths, and removing an empty path does nothing.
        if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no memory-backed folder here";
        desktop_dir = fs::temp_directory_path() / ("calcvault-desktop-" + random_uuid());
        desktop = std::make_unique<testing::StandInDesktop>(desktop_dir);
        ASSERT_TRUE(desktop->installed());
        runtime = fs::path("/dev/shm") / ("calcvault-run-" + random_uuid());
        fs::create_directory(runtime);
        // Sets the mode to owner access exactly, whatever the process's umask made of the new
        // folder; a runtime folder open to others would not count as private.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        // Must be set before the base SetUp() builds the session, which picks its folder for
        // copies then. The assertion after that call checks that the pick fell into this runtime
        // folder.
        desktop->set("XDG_RUNTIME_DIR", runtime);
        OperationsTest::SetUp();
        ASSERT_EQ(session->copies_dir().parent_path(), runtime);
        write(src / "doc.txt", "stored text\n");
        add({src / "doc.txt"});
        id = id_named("doc.txt");
        container = session->vault().vault_dir / node(id).enc_file.value();
    }

    void TearDown() override {
        // Reverse of the setup: the window and session end first, while the desktop and the
        // runtime folder they use are still there.
        OperationsTest::TearDown();
        desktop.reset();
        std::error_code ec;
        fs::remove_all(runtime, ec);
        fs::remove_all(desktop_dir, ec);
    }

    // Double-clicks the row of `id` and returns the copy the application got.
    fs::path open_row() {
        // The number of copies opened so far, so that the wait below is for a new one even when
        // the test has opened the file before.
        const std::size_t before = desktop->opened().size();
        QTreeView* list = browser().file_tree();
        // Sets the selection of every row, on or off, so that doc.txt alone is selected. The end
        // of the text is compared because an icon stands before the name.
        for (int i = 0; i < testing::top_level_count(list); ++i)
            testing::top_level(list, i)->setSelected(
                testing::top_level(list, i)->text(0).endsWith(QStringLiteral("doc.txt")));
        browser().on_file_double_click();
        // EXPECT and not ASSERT, since a fatal assertion cannot return from a function with a
        // result. If nothing was opened the caller gets an empty path.
        EXPECT_TRUE(wait_until([&] { return desktop->opened().size() > before; }));
        const auto opened = desktop->opened();
        return opened.size() > before ? opened.back() : fs::path();
    }

    // The type column of the first row, or an empty text when the list has no rows. It shows
    // whether a file is marked as open.
    QString type_cell() {
        QTreeView* list = browser().file_tree();
        return testing::top_level_count(list) > 0 ? testing::top_level(list, 0)->text(2) : QString();
    }

    // Decrypts the container as it is on disk now, into a fresh file that is removed again. The
    // key comes from the session, so the vault must be unlocked.
    std::string stored() {
        const fs::path out = home / ("check-" + random_uuid());
        stream_decrypt(session->vault().dek_copy(), container, out);
        const std::string s = read(out);
        fs::remove(out);
        return s;
    }

    // Takes the container's place with a folder, which no rename replaces:
    // sealing back fails until free_container().
    // The container moved aside, a folder in its place that no seal can
    // replace; then the same container back, as it was (a container put
    // back as a new file would be a version the copy has not seen).
    void block_container() {
        stored_before = read(container);
        // `+=` works on a temporary copy of the path, so `container` itself keeps naming the
        // original place, where write() then makes the folder.
        fs::rename(container, fs::path(container) += ".aside");
        write(container / "blocker", "");
    }
    void free_container() {
        // The folder has to go first, as a file cannot be renamed onto a folder.
        fs::remove_all(container);
        fs::rename(fs::path(container) += ".aside", container);
    }

    // The fixture's import asks through the file chooser alone, so this starts out empty in each
    // test and a count of one means the lock's first question.
    std::vector<FakeDialogs::Asked> questions() { return dialogs->asked(Kind::YesNoCancel); }

    fs::path desktop_dir, runtime, container;
    std::unique_ptr<testing::StandInDesktop> desktop;
    std::string id, stored_before;
};

TEST_F(OpenedCopiesTest, AnOpenRowIsMarkedAndItsMenuClosesTheCopySealingTheChange) {
    const fs::path copy = open_row();
    EXPECT_EQ(copy.parent_path(), session->copies_dir());
    // The mark can come later than the opening, so it is waited for.
    ASSERT_TRUE(wait_until([&] { return type_cell() == QStringLiteral("קובץ פתוח"); }));
    EXPECT_TRUE(browser().context_menu_entries().contains(QStringLiteral("סגור קובץ פתוח")));

    // Appends as an editor would when saving, and the stream closes at once, so the change is
    // complete before the copy is closed.
    std::ofstream(copy, std::ios::app) << "added in the application\n";
    emit browser().close_copy_requested(QString::fromStdString(id));
    wait_for_tasks();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(stored(), "stored text\nadded in the application\n");
    EXPECT_EQ(type_cell(), QStringLiteral("קובץ"));
    // The 12 bytes of "stored text" with its line end and 25 of the added line make 37.
    EXPECT_EQ(testing::top_level(browser().file_tree(), 0)->text(1), QStringLiteral("37 B"));
    EXPECT_FALSE(browser().context_menu_entries().contains(QStringLiteral("סגור קובץ פתוח")));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(OpenedCopiesTest, ALargeFileIsUnsealedUnderAProgressWindowThatFills) {
    // Lowers the size from which opening shows a progress window, so that the small test file
    // counts as large.
    app->actions().set_open_progress_from(1);
    std::vector<QString> titles;
    std::shared_ptr<TaskProgress> progress;
    QObject::connect(app.get(), &MainWindow::task_started, [&](const QString& title) {
        titles.push_back(title);
        ASSERT_NE(app->progress_window(), nullptr);
        // Keeps the progress after its window is gone, so the final numbers can be read below.
        progress = app->progress_window()->progress();
    });
    const fs::path copy = open_row();
    wait_for_tasks();
    ASSERT_EQ(titles, std::vector<QString>{QStringLiteral("פותח קובץ")});
    ASSERT_NE(progress, nullptr);
    const ProgressSnapshot done = progress->snapshot();
    EXPECT_EQ(done.files_done, 1u);
    EXPECT_EQ(done.bytes_done, done.bytes_total);
    // The total is the size of the sealed container, not the 12 bytes of text that come out of it.
    EXPECT_EQ(done.bytes_total, fs::file_size(container));
    EXPECT_EQ(read(copy), "stored text\n");
    EXPECT_TRUE(boxes().empty());

    // One that cannot be unsealed ends its window too, and leaves no copy.
    titles.clear();
    // Replaces the container with bytes that are no sealed stream, so that unsealing fails.
    std::ofstream(container, std::ios::binary | std::ios::trunc) << std::string(100, 'x');
    app->actions().open_file_watchdog(id, node(id));
    wait_for_tasks();
    EXPECT_EQ(titles.size(), 1u);
    EXPECT_EQ(app->progress_window(), nullptr);
    std::size_t copies = 0;
    // The folder also holds the session's own list of copies, which is not counted. What remains
    // is the copy from the first opening, still open.
    for (const auto& e : fs::directory_iterator(session->copies_dir()))
        copies += e.path().filename() != kCopyListName ? 1 : 0;
    EXPECT_EQ(copies, 1u) << "only the first copy";
}

TEST_F(OpenedCopiesTest, AFileNoApplicationCanOpenGetsAnErrorBoxAndNoCopy) {
    write(src / "photo.raw", std::string("\x00\x01\x02\xff\xfe", 5) + std::string(3000, '\x07'));
    add({src / "photo.raw"});
    const std::string raw = id_named("photo.raw");
    app->actions().open_file_watchdog(raw, node(raw));
    ASSERT_TRUE(wait_until([&] { return !boxes().empty(); }));
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    EXPECT_TRUE(boxes()[0].text.contains(QStringLiteral("photo.raw")));
    // Stronger than a missing copy: the folder must hold nothing at all after the failure.
    EXPECT_TRUE(fs::is_empty(session->copies_dir()));
    EXPECT_TRUE(desktop->opened().empty());
}

// Without GLib's opener the copy goes to Qt's, which on this platform can open
// nothing: the same error box, and no copy left.
TEST_F(OpenedCopiesTest, WithoutTheSystemsOpenerQtsIsAskedAndItsRefusalReported) {
    const fs::path no_programs = home / "empty-path";
    fs::create_directories(no_programs);
    // Points the program search at an empty folder, so no opener can be found by name.
    desktop->set("PATH", no_programs);
    app->actions().open_file_watchdog(id, node(id));
    ASSERT_TRUE(wait_until([&] { return !boxes().empty(); }));
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    EXPECT_TRUE(boxes()[0].text.contains(QStringLiteral("doc.txt")));
    EXPECT_TRUE(fs::is_empty(session->copies_dir()));
    EXPECT_TRUE(desktop->opened().empty());
}

TEST_F(OpenedCopiesTest, CloseRemovesTheCopiesFolderAndStartEmptiesIt) {
    // Noted before the close, since the same path is looked at after the folder is gone and again
    // after the restart.
    const fs::path copies = session->copies_dir();
    const fs::path copy = open_row();
    EXPECT_TRUE(fs::exists(copy));
    // The close is turned down at first because the vault has to be locked; the window disappears
    // by itself when that is done, so it is waited for.
    EXPECT_FALSE(app->close());
    ASSERT_TRUE(wait_until([this] { return !app->isVisible(); }));
    EXPECT_FALSE(fs::exists(copies));
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));

    // What a crash left there: an editor's swap file goes at the next start,
    // a file that may hold the user's work stays for the unlock to bring in.
    write(copies / ".0123456789abcdef0123456789abcdef.txt.swp", "left by a crash");
    write(copies / "0123456789abcdef0123456789abcdef.txt", "saved before the crash");
    // Builds a new session over the same home and runtime folder, which must arrive at the same
    // folder for copies as the one that ended.
    start();
    EXPECT_EQ(session->copies_dir(), copies);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(copies)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"0123456789abcdef0123456789abcdef.txt"}));
}

// The lock cannot seal a changed copy back: the vault stays open with the
// copy and its change, the user is asked, and "try again" then "lock anyway"
// end with the copy gone, the container as it was, and a box saying so.
TEST_F(OpenedCopiesTest, ALockThatCannotSealAChangeKeepsTheVaultOpenUntilTheUserSays) {
    const fs::path copy = open_row();
    // Blocked after the opening, which needs the container, and before the lock, which wants to
    // replace it.
    block_container();
    std::ofstream(copy, std::ios::app) << "unsaved work\n";

    dialogs->answer_yes_no_cancel(Dialogs::Answer::Cancel);
    session->lock();
    // Both conditions are needed: the question shows that the lock failed, and an idle runner that
    // no attempt is still going when the state is checked.
    ASSERT_TRUE(wait_until([&] { return questions().size() == 1 && !session->tasks().busy(); }));
    EXPECT_TRUE(questions()[0].text.contains(QStringLiteral("doc.txt")));
    EXPECT_TRUE(session->is_unlocked());
    EXPECT_TRUE(browser().isVisible());
    EXPECT_EQ(read(copy), "stored text\nunsaved work\n");
    EXPECT_EQ(type_cell(), QStringLiteral("קובץ פתוח"));

    dialogs->answer_yes_no_cancel(Dialogs::Answer::Yes);  // try again: fails again
    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);   // lock anyway
    session->lock();
    ASSERT_TRUE(wait_until([&] { return !session->is_unlocked() && !session->tasks().busy(); }));
    // One question from the first lock and two from the second, where trying again failed and
    // asked once more.
    EXPECT_EQ(questions().size(), 3u);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].kind, Kind::Error);
    EXPECT_TRUE(boxes()[0].text.contains(QStringLiteral("doc.txt")));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::is_empty(session->copies_dir()));
}

TEST_F(OpenedCopiesTest, ALockThatCannotSealAChangeSealsItOnceItCan) {
    const fs::path copy = open_row();
    block_container();
    std::ofstream(copy, std::ios::app) << "unsaved work\n";
    dialogs->answer_yes_no_cancel(Dialogs::Answer::Cancel);
    session->lock();
    ASSERT_TRUE(wait_until([&] { return questions().size() == 1 && !session->tasks().busy(); }));
    ASSERT_TRUE(fs::exists(copy));

    free_container();
    // Copied while the vault is still open, as the lock that follows is expected to succeed and
    // take the key away.
    const SecureBytes key = session->vault().dek_copy();
    session->lock();
    wait_for_tasks();
    EXPECT_FALSE(session->is_unlocked());
    // Still the one question from the failed attempt: a lock that can seal the change asks
    // nothing.
    EXPECT_EQ(questions().size(), 1u);
    stream_decrypt(key, container, home / "check.txt");
    EXPECT_EQ(read(home / "check.txt"), "stored text\nunsaved work\n");
    EXPECT_FALSE(fs::exists(copy));
}

// The lock's save fails: nothing in memory is dropped, and a later lock saves it.
TEST_F(OpenedCopiesTest, ALockWhoseSaveFailsKeepsTheIndexInMemory) {
    // The new folder exists in memory alone, so the lock has something that would be lost if it
    // dropped the index after a failed save.
    session->vault().add_node(folder_node(random_uuid(), "unsaved folder", ""));
    // A folder with something inside where the index goes: the save cannot
    // replace it.
    fs::remove(session->vault().index_file);
    // The path now names a folder that is not empty, which no rename can replace.
    fs::create_directories(session->vault().index_file / "inside");
    dialogs->answer_yes_no_cancel(Dialogs::Answer::Cancel);
    session->lock();
    ASSERT_TRUE(wait_until([&] { return questions().size() == 1 && !session->tasks().busy(); }));
    EXPECT_TRUE(session->is_unlocked());
    // doc.txt from the fixture and the unsaved folder.
    EXPECT_EQ(index_size(), 2u);

    fs::remove_all(session->vault().index_file);
    const SecureBytes key = session->vault().dek_copy();
    session->lock();
    wait_for_tasks();
    EXPECT_FALSE(session->is_unlocked());
    // Read from disk with the key kept from before the lock: the folder added before the failed
    // save has arrived there.
    EXPECT_EQ(load_index_file(session->vault().index_file, key).size(), 2u);
}

// A close whose lock cannot seal a change keeps the window open; told to
// close anyway, it closes and takes the copies folder with it.
TEST_F(OpenedCopiesTest, ACloseThatCannotSealAChangeKeepsTheWindowUntilTheUserSays) {
    const fs::path copies = session->copies_dir();
    const fs::path copy = open_row();
    block_container();
    std::ofstream(copy, std::ios::app) << "unsaved work\n";

    dialogs->answer_yes_no_cancel(Dialogs::Answer::Cancel);
    // False here means that the window waits for the lock. Whether it closes in the end depends on
    // the answer to the question, which is Cancel this time.
    EXPECT_FALSE(app->close());
    ASSERT_TRUE(wait_until([&] { return questions().size() == 1 && !session->tasks().busy(); }));
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(session->is_unlocked());
    EXPECT_TRUE(fs::exists(copy));

    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);
    // False again, although this close goes through: the window is hidden once the lock has ended,
    // not inside the call.
    EXPECT_FALSE(app->close());
    ASSERT_TRUE(wait_until([&] { return !app->isVisible(); }));
    EXPECT_EQ(questions().size(), 2u);
    EXPECT_FALSE(fs::exists(copies));
}

// Destroyed without a close (the end of a session): no question, and a copy
// whose change could not be sealed back stays on the disk.
TEST_F(OpenedCopiesTest, AnUnattendedEndNeverDestroysACopyItCouldNotSealBack) {
    const fs::path copy = open_row();
    block_container();
    std::ofstream(copy, std::ios::app) << "unsaved work\n";
    ::testing::internal::CaptureStdout();
    // Ends the window and session directly, without close(), so there is no one to answer a
    // question; the message goes to standard output, which is captured around this call.
    stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind() with position 0 looks at the very start alone, so this says that the output begins
    // with "Error: ".
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_EQ(read(copy), "stored text\nunsaved work\n");
    EXPECT_TRUE(dialogs->asked().size() == 1u);  // the import's chooser only
}

}  // namespace
}  // namespace calcvault
