// The health check through the real window: the toolbar's button starts the
// check under the progress window, the report window shows a row for each
// finding and its summary, each repair is asked before it acts and the report
// is made again after it, the lock closes the report, and an index that no
// longer reads is opened from its previous generation or rebuilt from the
// containers. On the offscreen platform with the scripted dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "browser/dialogs.h"
#include "browser/health_window.h"
#include "browser/progress_window.h"
#include "browser/vault_actions.h"
#include "browser/vault_browser.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/fake_dialogs.h"
#include "support/made_vault.h"
#include "support/qt_wait.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using testing::wait_until;
using Kind = FakeDialogs::Kind;

// Binary mode keeps the bytes exact on each platform. A file that can't be opened gives an empty
// string, not an error.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read straight away.
void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The regular files of the vault folder with their bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Ordered by file name, so two snapshots compare equal whatever order the directory was listed
    // in. Subfolders are not entered.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = read(e.path());
    return out;
}

// SetUp makes the key store with this PIN and DamagedIndexTest::unlock() enters it; open() goes by
// the copied key instead.
const std::string kPin = "2580";

// Each test starts from a new vault on disk that has a key store and a saved, empty index. SetUp
// makes it with a VaultState of its own, which is gone before start() builds the session and the
// window over the same folder.
class HealthCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = testing::fresh_home("calcvault-gui-health-");
        VaultState vs(home);
        vs.create_vault_dir();
        vs.setup_secure_temp();
        vs.set_dek(vs.key_store().create(kPin));
        // The copy outlives this VaultState. With it the tests open the session, seal containers
        // and read the index file directly.
        key = vs.dek_copy();
        // Without this save there would be no index file for the first session to find.
        vs.save_index();
        vault = vs.vault_dir;
    }
    void TearDown() override {
        // The window was built on a reference to the session, so it has to go first. Tests that
        // end a session halfway keep the same order.
        app.reset();
        session.reset();
        std::error_code ec;
        // The error_code overload does not throw when the folder can't be removed, so the clean-up
        // doesn't fail a test that passed.
        fs::remove_all(home, ec);
    }

    // `asked`: who answers the questions (the scripted dialogs unless given).
    void start(std::shared_ptr<Dialogs> asked = nullptr) {
        // The session must exist before the window that refers to it. Both are left locked here;
        // open() or unlock() goes further.
        session = std::make_unique<VaultSession>(home);
        app = std::make_unique<MainWindow>(*session, asked ? std::move(asked) : dialogs);
        app->show();
    }
    void open() {
        start();
        session->open(key);
        ASSERT_TRUE(session->is_unlocked());
    }
    // A failed ASSERT leaves this helper, not the test that called it, so the test's own checks
    // still run after a timeout.
    void wait_for_tasks() {
        ASSERT_TRUE(wait_until([this] { return !session->tasks().busy(); }));
    }

    // Seals `content` into a new container; listed under `parent` as `name`
    // unless `name` is empty. Returns the container's name.
    std::string add(const std::string& name, const std::string& content, const std::string& parent = "",
                    const std::string& id = {}) {
        // The container's name is random and tells nothing of the file's name, so tests that need
        // the container keep the returned string.
        const std::string container = random_uuid() + ".enc";
        seal_from_memory(key,
                         std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                         vault / container);
        // With an empty name no node is made, and the container becomes an orphan for the check to
        // find. The parent is not looked up here, so a made-up id gives a file whose folder
        // doesn't exist.
        if (!name.empty())
            session->vault().add_node(file_node(id.empty() ? random_uuid() : id, name, parent, container,
                                                human_readable_size(content.size()), std::nullopt));
        return container;
    }

    // Null until a report has been made. Callers ask for it anew rather than keep the pointer,
    // because a repair makes the report again and the lock closes it.
    HealthWindow* report() { return app->actions().health_window(); }

    // Clicks the toolbar's button and waits for the report.
    void check() {
        QPushButton* button = app->browser()->health_check_button();
        ASSERT_TRUE(button->isVisible());
        // The click returns while the check may still be running as a task, so the report is
        // looked at after the wait.
        button->click();
        wait_for_tasks();
        ASSERT_NE(report(), nullptr);
        ASSERT_TRUE(report()->isVisible());
    }

    // The report's rows as "name | problem | remedy".
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        QTreeWidget* t = report()->rows();
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* it = t->topLevelItem(i);
            // All four columns, 0 to 3, are joined, so a search in a row finds text from whichever
            // column holds it.
            out.push_back((it->text(0) + " | " + it->text(1) + " | " + it->text(2) + " | " + it->text(3))
                              .toStdString());
        }
        return out;
    }
    // Takes out the right-to-left marks (U+200F), which can't be seen but would make the
    // comparison with the plain Hebrew literals fail. It works on a copy of the text, not on the
    // label.
    std::string summary() { return report()->summary()->text().remove(QChar(0x200F)).toStdString(); }

    // An empty id lists the top level. A node without a name shows as an empty string, so it still
    // counts.
    std::vector<std::string> names_in(const std::string& folder_id) {
        std::vector<std::string> out;
        for (const Node& n : session->vault().children_of(folder_id)) out.push_back(n.name.value_or(""));
        return out;
    }
    // Gives the first match, or an empty string when there is none. Callers check for that first,
    // since names_in("") would list the top level instead.
    std::string folder_named(const std::string& name) {
        for (const Node& n : session->vault().nodes())
            if (n.is_folder() && n.name == name) return n.id;
        return {};
    }

    fs::path home, vault;
    SecureBytes key;
    // Shared with the window, so a test can script answers before a click and read afterwards what
    // was asked.
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<VaultSession> session;
    // Declared after the session, so it is destroyed before it even where TearDown has not reset
    // it.
    std::unique_ptr<MainWindow> app;
};

TEST_F(HealthCheckTest, AHealthyVaultIsReportedWholeAfterTheProgressWindow) {
    open();
    const std::string folder = session->vault().add_folder("מסמכים", "");
    add("a.txt", std::string(200000, 'a'), folder);
    add("b.txt", "b");
    std::vector<QString> titles;
    // Gathers every title, so the comparison below also shows that the check ran as one task and
    // no second one followed.
    QObject::connect(app.get(), &MainWindow::task_started, [&](const QString& t) { titles.push_back(t); });
    check();
    EXPECT_EQ(titles, (std::vector<QString>{QStringLiteral("בדיקת תקינות")}));
    // "All 2 files are sound": the vault holds three nodes, but the folder is not counted as a
    // file.
    EXPECT_EQ(summary(), "כל 2 הקבצים תקינים");
    EXPECT_TRUE(rows().empty());
    // With no findings there is nothing to repair, and the report gives null for every repair's
    // button.
    for (HealthRepair r :
         {HealthRepair::bring_back_orphans, HealthRepair::move_to_root, HealthRepair::extract_readable,
          HealthRepair::remove_missing, HealthRepair::remove_leftovers})
        EXPECT_EQ(report()->repair_button(r), nullptr);
    EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(HealthCheckTest, TheCheckCanBeCancelledFromItsProgressWindow) {
    open();
    // 40 files of 300,000 bytes make 12 million bytes to go through, so the check still has work
    // left when the cancel arrives.
    for (int i = 0; i < 40; ++i) add("f" + std::to_string(i), std::string(300000, 'x'));
    ProgressWindow* shown = nullptr;
    // Connected after the window was built, so it runs after any slot the window's constructor
    // connected to this signal. The click comes as the task starts.
    QObject::connect(&session->tasks(), &TaskRunner::task_started, app.get(), [&] {
        shown = app->findChild<ProgressWindow*>();
        if (shown && shown->cancel_button()) shown->cancel_button()->click();
    });
    app->browser()->health_check_button()->click();
    wait_for_tasks();
    // Compared with null and not dereferenced: the progress window may be gone once the task has
    // ended.
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(report(), nullptr);
    EXPECT_TRUE(report()->report().cancelled);
    // rfind from position 0 tests the beginning of the text. The summary must start with "the
    // check was cancelled"; what follows is left open.
    EXPECT_EQ(summary().rfind("הבדיקה בוטלה", 0), 0u) << summary();
}

// Each kind of finding gets its row, and each repair acts on its rows only
// after the question is answered yes; the report is made again after it.
TEST_F(HealthCheckTest, RepairsAreAskedThenCarriedOutAndTheReportMadeAgain) {
    open();
    // Three full chunks, so that damage to the second leaves a readable one before it and an
    // intact one after it.
    const std::string damaged = add("damaged.jpg", std::string(3 * CHUNK_SIZE, 'd'));
    add("missing.txt", "gone");
    add("kept.txt", "kept");
    // No folder has this id, so the file is listed but has no place in the tree.
    add("lost.txt", "lost", "no-such-folder");
    const std::string orphan = add("", "an orphan note\n");
    const std::string leftover = ".vault_index.enc." + random_uuid() + ".tmp";
    write(vault / leftover, "half");
    session->vault().save_index();
    {
        // Opened for reading and writing without truncation, so the rest of the container stays as
        // it was. The block closes the stream before the check reads the file.
        std::fstream f(vault / damaged, std::ios::in | std::ios::out | std::ios::binary);
        // The offset passes the first 8 bytes and one whole record of 4 + CHUNK_SIZE + 16, landing
        // 100 bytes into the second record. That is why the report is expected to name part 2.
        f.seekg(8 + (4 + CHUNK_SIZE + 16) + 100);  // flipped, not set: a set byte may already hold that value
        const char byte = static_cast<char>(f.get() ^ 0x5a);
        // Reading moved the position one byte on, and a file stream needs a seek between a read
        // and a write.
        f.seekp(8 + (4 + CHUNK_SIZE + 16) + 100);
        f.put(byte);
    }
    std::string missing_container;
    for (const Node& n : session->vault().nodes())
        if (n.name == "missing.txt") missing_container = *n.enc_file;
    // The node stays in the list while its container goes, which makes the "missing" finding.
    fs::remove(vault / missing_container);

    check();
    // Five problems: damaged, missing, lost, orphan and leftover. Four files are listed, and two
    // of them are sound, kept.txt and lost.txt: a file with no folder still reads well.
    EXPECT_EQ(summary(), "נמצאו 5 בעיות; 2 מתוך 4 הקבצים תקינים.");
    const std::vector<std::string> first = rows();
    ASSERT_EQ(first.size(), 5u) << ::testing::PrintToString(first);
    // Reads the report afresh on each call. No match gives an empty string, in which the searches
    // below find nothing, so a missing row fails its check.
    auto row_with = [&](const std::string& part) {
        for (const std::string& r : rows())
            if (r.find(part) != std::string::npos) return r;
        return std::string();
    };
    EXPECT_NE(row_with("lost.txt").find("התיקייה שהכילה אותו אינה קיימת"), std::string::npos);
    EXPECT_NE(row_with(leftover).find("קובץ זמני"), std::string::npos);
    EXPECT_NE(row_with("damaged.jpg").find("חלק 2 אינו עובר אימות"), std::string::npos)
        << row_with("damaged.jpg");
    EXPECT_NE(row_with("missing.txt").find("חסר"), std::string::npos);
    // An orphan has no name in the list, so its row is found by the container's name.
    EXPECT_NE(row_with(orphan).find("אפשר להחזיר"), std::string::npos);

    // Declined: nothing changes.
    const auto before = snapshot(vault);
    dialogs->answer_yes_no(false);
    report()->repair_button(HealthRepair::remove_missing)->click();
    wait_for_tasks();
    // Compares the names and bytes of all files in the vault folder, so a repair that saved the
    // index after a "no" would show up here.
    EXPECT_EQ(snapshot(vault), before);
    EXPECT_EQ(rows().size(), 5u);

    // One repair and the number of rows the new report should have. From five rows the first four
    // repairs take away one each: 4, 3, 2, 1. Extracting leaves the count at 1, because the
    // damaged file stays in the vault and is found again.
    struct Step {
        HealthRepair repair;
        std::size_t rows_after;
    };
    const fs::path out = home / "out";
    fs::create_directories(out);
    for (const Step& step : {Step{HealthRepair::bring_back_orphans, 4}, Step{HealthRepair::move_to_root, 3},
                             Step{HealthRepair::remove_missing, 2}, Step{HealthRepair::remove_leftovers, 1},
                             Step{HealthRepair::extract_readable, 1}}) {
        SCOPED_TRACE(repair_caption(step.repair).toStdString());
        // Drops what earlier steps asked, so the counts of one question and one message below
        // belong to this step alone. It comes before the answers are scripted.
        dialogs->clear();
        dialogs->answer_yes_no(true);
        // Extraction also asks where to put the file. Going through UTF-16 keeps a path with
        // non-ASCII letters whole on each platform.
        if (step.repair == HealthRepair::extract_readable)
            dialogs->answer_folder(QString::fromStdU16String(out.u16string()));
        // Fetched again for each step, since the report was made anew after the last repair.
        QPushButton* button = report()->repair_button(step.repair);
        ASSERT_NE(button, nullptr);
        button->click();
        wait_for_tasks();
        ASSERT_EQ(dialogs->asked(Kind::YesNo).size(), 1u);
        EXPECT_EQ(dialogs->asked(Kind::YesNo)[0].title, repair_caption(step.repair));
        ASSERT_EQ(dialogs->asked(Kind::Information).size(), 1u) << ::testing::PrintToString(rows());
        EXPECT_EQ(dialogs->asked(Kind::Error).size(), 0u);
        EXPECT_EQ(rows().size(), step.rows_after) << ::testing::PrintToString(rows());
    }
    // The orphan came back named by its type, in the recovery folder, and
    // reads back; the lost file is at the top; the leftover is gone; the
    // damaged file stays, its readable part beside where it was asked.
    const std::string recovered = folder_named("קבצים ששוחזרו");
    ASSERT_FALSE(recovered.empty());
    EXPECT_EQ(names_in(recovered), (std::vector<std::string>{"recovered-1.txt"}));
    std::vector<std::string> top = names_in("");
    // Sorted by bytes, so the Latin names come before the Hebrew folder, whose UTF-8 bytes are
    // higher.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"damaged.jpg", "kept.txt", "lost.txt", "קבצים ששוחזרו"}));
    EXPECT_FALSE(fs::exists(vault / leftover));
    EXPECT_TRUE(fs::exists(vault / damaged));
    // The readable part is the first chunk alone: it stops at the damaged second one, and the
    // intact third is not added. The u8 literal keeps the Hebrew "(partial)" right where narrow
    // paths aren't UTF-8.
    EXPECT_EQ(read(out / fs::path(u8"damaged (חלקי).jpg")), std::string(CHUNK_SIZE, 'd'));
    // What the repairs did is saved.
    std::vector<std::string> saved;
    // Read from the file with the key, not from the session's list, so it shows what reached the
    // disk. It covers all levels: three files at the top, the recovery folder and the file in it.
    for (const NodeView n : load_index_file(session->vault().index_file, key))
        saved.push_back(std::string(n.name().value_or("")));
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"damaged.jpg", "kept.txt", "lost.txt", "recovered-1.txt",
                                               "קבצים ששוחזרו"}));
}

TEST_F(HealthCheckTest, TheLockClosesTheReport) {
    open();
    add("a.txt", "a");
    check();
    // A QPointer turns null if the lock deletes the window, so the check holds whether the window
    // was deleted or just hidden.
    QPointer<HealthWindow> shown = report();
    session->lock();
    EXPECT_TRUE(shown.isNull() || !shown->isVisible());
    wait_for_tasks();
    EXPECT_FALSE(session->is_unlocked());
}

// --- An index that no longer reads -----------------------------------------

class DamagedIndexTest : public HealthCheckTest {
protected:
    // A vault whose index has a previous generation, and a container sealed
    // after the last save (an import cut short before its save): the file
    // the previous generation does not list.
    void make_generations_and_a_file_added_since() {
        open();
        add("old.txt", "old");
        // Puts old.txt into the current index. The save at the session's end then makes this one
        // the previous generation, so old.txt is in both.
        session->vault().save_index();
        app.reset();
        session.reset();  // its end saves again
        ASSERT_TRUE(fs::exists(vault / "vault_index.prev.enc"));
        const std::string content = "added since";
        added_since = random_uuid() + ".enc";
        // Sealed while no session is running, so neither generation of the index knows of it.
        seal_from_memory(key,
                         std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                         vault / added_since);
    }
    void damage_index() {
        std::string bytes = read(vault / "vault_index.enc");
        // XOR with 0x10 flips one bit in the middle byte, so the content surely changes while the
        // length stays the same. The previous generation's file is not touched.
        bytes[bytes.size() / 2] ^= 0x10;
        write(vault / "vault_index.enc", bytes);
    }
    // Unlike open(), this goes in by the PIN, and the question about a damaged index comes up
    // inside the call. Answers must therefore be scripted before it.
    void unlock(std::shared_ptr<Dialogs> asked = nullptr) {
        start(std::move(asked));
        session->unlock(kPin);
    }
    std::string added_since;
};

TEST_F(DamagedIndexTest, ThePreviousGenerationOpensAndTheFilesAddedSinceComeBack) {
    make_generations_and_a_file_added_since();
    damage_index();
    // The answers are used in the order they were given, one for each question.
    dialogs->answer_yes_no(true);  // open the previous generation
    dialogs->answer_yes_no(true);  // bring back what was added since
    unlock();
    wait_for_tasks();
    ASSERT_TRUE(session->is_unlocked());
    const auto yes_no = dialogs->asked(Kind::YesNo);
    ASSERT_EQ(yes_no.size(), 2u);
    EXPECT_EQ(yes_no[0].title, QStringLiteral("רשימת הקבצים פגומה"));
    EXPECT_TRUE(yes_no[0].text.contains(QStringLiteral("נשמרה גרסה קודמת"))) << yes_no[0].text.toStdString();
    EXPECT_TRUE(yes_no[1].text.contains(QStringLiteral("נמצא קובץ מוצפן אחד שאינו רשום בה")))
        << yes_no[1].text.toStdString();
    const std::string recovered = folder_named("קבצים ששוחזרו");
    ASSERT_FALSE(recovered.empty());
    EXPECT_EQ(names_in(recovered), (std::vector<std::string>{"recovered-1.txt"}));
    // What the previous generation listed keeps its name and place; the file added since lost its
    // name and goes to the recovery folder.
    EXPECT_EQ(names_in("").front(), "old.txt");
    ASSERT_NE(report(), nullptr);
    // The two files are old.txt and the recovered one, so this report was made after the recovery.
    EXPECT_EQ(summary(), "כל 2 הקבצים תקינים");
    // The index reads again.
    EXPECT_NO_THROW(load_index_file(vault / "vault_index.enc", key));
}

TEST_F(DamagedIndexTest, WithoutAPreviousGenerationTheIndexIsRebuiltFromEveryContainer) {
    open();
    add("a.txt", "first");
    add("b.png", "second");
    session->vault().save_index();
    app.reset();
    session.reset();
    // Ending the session left a previous generation behind. Without it and with the index damaged,
    // no list is left and the containers are the one source.
    fs::remove(vault / "vault_index.prev.enc");
    damage_index();
    dialogs->answer_yes_no(true);
    unlock();
    wait_for_tasks();
    ASSERT_TRUE(session->is_unlocked());
    const auto yes_no = dialogs->asked(Kind::YesNo);
    ASSERT_EQ(yes_no.size(), 1u);
    EXPECT_TRUE(yes_no[0].text.contains(QStringLiteral("אין גרסה קודמת"))) << yes_no[0].text.toStdString();
    const std::string recovered = folder_named("קבצים ששוחזרו");
    ASSERT_FALSE(recovered.empty());
    std::vector<std::string> names = names_in(recovered);
    std::sort(names.begin(), names.end());
    // The old names were in the index and are lost. The extension comes from the content, so the
    // text sealed as b.png returns as a .txt. Sorting makes the order the containers were found in
    // irrelevant.
    EXPECT_EQ(names, (std::vector<std::string>{"recovered-1.txt", "recovered-2.txt"}));
    EXPECT_NO_THROW(load_index_file(vault / "vault_index.enc", key));
}

TEST_F(DamagedIndexTest, DecliningLeavesTheVaultLockedAndTheDiskAsItWas) {
    make_generations_and_a_file_added_since();
    damage_index();
    const auto before = snapshot(vault);
    dialogs->answer_yes_no(false);
    unlock();
    EXPECT_FALSE(session->is_unlocked());
    // The PIN was right, so a key was at hand while the question was open. After a "no" it must
    // not be kept waiting.
    EXPECT_FALSE(session->has_pending_key());
    EXPECT_EQ(dialogs->asked().size(), 1u);
    EXPECT_TRUE(dialogs->asked()[0].text.contains(QStringLiteral("פרטים: ")))
        << "the failure's description follows";
    // A session's end can save the index, so the window and session are ended before the disk is
    // compared.
    app.reset();
    session.reset();
    EXPECT_EQ(snapshot(vault), before);
}

// --- The user walks away from the damaged-index question --------------------

// Asks its yes-or-no questions in Qt's own box, which only the program can
// close while the user is away. While the first box is open, `while_open`
// runs (a lock trigger); with `late_yes` no box opens: `while_open` runs and
// "כן" comes after it, as an answer already on its way. A box still open
// after 5 s is closed here, and that is told.
class WalkAwayDialogs final : public Dialogs {
public:
    // Emptied when it is first run, so a later question can't set it off again.
    std::function<void()> while_open;
    bool late_yes = false;
    // The titles of all dialogs in order, of whatever kind, so an unexpected message shows up as
    // well as an unexpected question.
    QStringList asked;
    bool was_open = false;   // a box was on the screen when while_open ran
    bool left_open = false;  // a box had to be closed here

    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
        asked << title;
        if (late_yes) {
            // The exchange empties while_open before the call, so a question asked from inside it
            // would not run it a second time.
            if (auto f = std::exchange(while_open, nullptr)) f();
            return true;
        }
        // Local timers end with this call, so a box closed early leaves no give_up timer to fire
        // at a later one.
        QTimer trigger, give_up;
        trigger.setSingleShot(true);
        give_up.setSingleShot(true);
        QObject::connect(&trigger, &QTimer::timeout, [this] {
            // Noted before the trigger runs, because the trigger is expected to close the box.
            was_open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
            if (auto f = std::exchange(while_open, nullptr)) f();
        });
        QObject::connect(&give_up, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                left_open = true;
                // Ends the box with "no", so a lock that fails to close it gives a failed check
                // rather than a test that hangs.
                box->done(QMessageBox::No);
            }
        });
        // Started before the box opens, since the call below blocks. They fire from the event loop
        // the box itself runs.
        trigger.start(50);
        give_up.start(5000);
        return QtDialogs().ask_yes_no(parent, title, text);
    }
    // This and the overrides below open no window: they note the title and give an empty or
    // cancelling answer, so nothing blocks the test.
    void information(QWidget*, const QString& title, const QString&) override { asked << title; }
    void error(QWidget*, const QString& title, const QString&) override { asked << title; }
    Answer ask_yes_no_cancel(QWidget*, const QString& title, const QString&) override {
        asked << title;
        return Answer::Cancel;
    }
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString&) override {
        asked << title;
        return std::nullopt;
    }
    QStringList choose_files(QWidget*, const QString& title) override {
        asked << title;
        return {};
    }
    QString choose_folder(QWidget*, const QString& title) override {
        asked << title;
        return {};
    }
};

// One way of leaving the question: what happens meanwhile, whether a "yes" still comes after it,
// and the state the session must end in.
struct WalkAwayCase {
    const char* name;
    void (*trigger)(VaultSession&, MainWindow&);
    bool late_yes;
    VaultSession::State after;
};

// GoogleTest finds this by the argument's type and prints the case's name instead of its raw
// bytes.
void PrintTo(const WalkAwayCase& c, std::ostream* out) { *out << c.name; }

class WalkAwayFromTheQuestion : public DamagedIndexTest,
                                public ::testing::WithParamInterface<WalkAwayCase> {};

TEST_P(WalkAwayFromTheQuestion, TheQuestionClosesAndNothingOpens) {
    const WalkAwayCase& c = GetParam();
    make_generations_and_a_file_added_since();
    damage_index();
    const auto before = snapshot(vault);
    auto boxes = std::make_shared<WalkAwayDialogs>();
    boxes->late_yes = c.late_yes;
    // The session and window don't exist yet; unlock() builds them. The lambda captures `this` and
    // dereferences them when it runs, so it can be set beforehand, as it must be.
    boxes->while_open = [this, &c] { c.trigger(*session, *app); };
    unlock(boxes);
    // Runs what the trigger posted to the event queue, so a question or opening that was only put
    // off would still be seen below.
    QCoreApplication::processEvents();

    // The list holds one title in all cases. After a late "yes" too, no question about files added
    // since may follow, though a "yes" in an undisturbed unlock leads to it.
    EXPECT_EQ(boxes->asked, QStringList{QStringLiteral("רשימת הקבצים פגומה")}) << "no question after it";
    if (!c.late_yes) {
        EXPECT_TRUE(boxes->was_open) << "the question was on the screen";
        EXPECT_FALSE(boxes->left_open) << "the question stayed open";
    }
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible()) << w->windowTitle().toStdString();
    EXPECT_FALSE(session->has_pending_key());
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_EQ(session->state(), c.after);
    EXPECT_FALSE(session->tasks().busy());
    // Neither the lock, the session's end nor the late "yes" may write to the vault: the damaged
    // index stays for the next unlock to ask about.
    EXPECT_EQ(snapshot(vault), before);
}

// The first two cases close a real box; the third opens none and answers "yes" after the lock has
// happened. The names become part of the test names, so they hold letters alone, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Triggers, WalkAwayFromTheQuestion,
    ::testing::Values(WalkAwayCase{"ScreenLockOrSleep",
                                   [](VaultSession& s, MainWindow&) { s.lock_unattended(); }, false,
                                   VaultSession::State::Locked},
                      WalkAwayCase{"SessionEnd", [](VaultSession&, MainWindow& w) { w.end_session(); }, false,
                                   VaultSession::State::Ended},
                      WalkAwayCase{"ALateYesAfterTheScreenLock",
                                   [](VaultSession& s, MainWindow&) { s.lock_unattended(); }, true,
                                   VaultSession::State::Locked}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calcvault
