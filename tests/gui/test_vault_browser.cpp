// The vault face driven as a user drives it: real widgets on the offscreen
// platform over an index in memory, modal questions answered by FakeDialogs.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/hebrew.h"
#include "browser/rtl.h"
#include "browser/vault_browser.h"
#include "support/fake_dialogs.h"
#include "support/pane_rows.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

using testing::FakeDialogs;

// Exercises a two-pane vault view, a folder tree beside a file list, by adding nodes to a
// VaultState, filling the panes from it and comparing row texts, signals and stored parent links
// with expected values. The fixture gives each test its own state, dialogs and browser, and the
// usual order is nodes first, then open_face(), then the action. List rows are looked up by their
// displayed text, icon included, while tree rows are looked up by node id. Input arrives as
// simulated mouse and key events, as hand-built drag events, or as direct calls to the browser's
// handlers. main() creates the one QApplication that the widgets of all tests need.
const QString kRoot = QStringLiteral("כספת ראשית");

class VaultBrowserTest : public ::testing::Test {
protected:
    // The browser holds on to the state it is given, so the directory and the state must come
    // first. Waiting for exposure matters because the mouse tests compute positions from the
    // laid-out rows. A failed ASSERT here makes GoogleTest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        state = std::make_unique<VaultState>(home.path().toStdString());
        browser = std::make_unique<VaultBrowser>(*state, dialogs);
        browser->resize(1000, 650);
        browser->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    }

    // The default parent is a present but empty string, which means the top level. Passing
    // std::nullopt instead makes a node with no parent at all, a separate case that some tests
    // need.
    void add_folder(const std::string& id, const std::string& name, std::optional<std::string> parent = "") {
        state->add_node(Node{.id = id, .type = "folder", .name = name, .parent = parent});
    }
    // The size is plain text that the list shows as given. The other file fields are derived: id
    // "f1" with name "notes.txt" gets enc_file "f1-c.enc" and original_path "/home/u/notes.txt".
    // Nothing is written to those paths here.
    void add_file(const std::string& id, const std::string& name, std::optional<std::string> parent = "",
                  const std::string& size = "1.0 KB") {
        state->add_node(Node{.id = id,
                             .type = "file",
                             .name = name,
                             .parent = parent,
                             .enc_file = id + "-c.enc",
                             .size = size,
                             .original_path = "/home/u/" + name});
    }
    // The id must exist in the index. "<missing>" keeps a node without a parent apart from one
    // whose parent is "", so a test cannot confuse the two.
    std::string parent_of(const std::string& id) {
        return state->find(id).value().parent.value_or("<missing>");
    }

    // Fills the face as opening the vault does.
    void open_face() {
        // The tree is filled first because select_folder() needs the row to exist; the call for
        // "root" then fills the list and the path label.
        browser->refresh_folder_tree();
        browser->select_folder("root");
    }

    // Texts of the rows under a folder-tree row ("root" for the top level).
    QStringList tree_children(const std::string& id) {
        // Covers direct children only. The "<no row>" marker makes a missing folder differ from a
        // folder without subfolders, which gives an empty list.
        QStringList out;
        testing::Row row(browser->folder_tree(), browser->folder_row(id));
        if (!row) return {QStringLiteral("<no row>")};
        for (int i = 0; i < row->childCount(); ++i) out << row->child(i)->text(0);
        return out;
    }
    QStringList list_names() {
        QStringList out;
        for (int i = 0; i < testing::top_level_count(browser->file_tree()); ++i)
            out << testing::top_level(browser->file_tree(), i)->text(0);
        return out;
    }
    // Compares the whole text of column 0, icon included, and returns the first match, so tests
    // that use it need distinct names within a listing. An empty Row means no match, and callers
    // check for that.
    testing::Row list_row(const QString& text) {
        for (int i = 0; i < testing::top_level_count(browser->file_tree()); ++i)
            if (testing::top_level(browser->file_tree(), i)->text(0) == text)
                return testing::top_level(browser->file_tree(), i);
        return {};
    }
    // Clearing first makes the given rows the entire selection, so an empty list leaves nothing
    // selected. The ASSERT leaves this helper only; the calling test runs on with the rows
    // selected so far.
    void select_rows(const QStringList& texts) {
        browser->file_tree()->clearSelection();
        for (const QString& t : texts) {
            testing::Row row = list_row(t);
            ASSERT_NE(row, nullptr) << t.toStdString();
            row->setSelected(true);
        }
    }
    // The y coordinate is relative to the tree's viewport, which is also what on_drop_to_folder()
    // takes. A missing row records a failure and gives -1 instead of crashing.
    int tree_row_y(const std::string& id) {
        testing::Row row(browser->folder_tree(), browser->folder_row(id));
        EXPECT_NE(row, nullptr) << id;
        return row ? browser->folder_tree()->visualRect(row).center().y() : -1;
    }
    // The point is relative to the list's viewport, so mouse events built from it must go to that
    // viewport and not to the tree widget itself.
    QPoint list_row_pos(const QString& text) {
        testing::Row row = list_row(text);
        EXPECT_NE(row, nullptr) << text.toStdString();
        return row ? browser->file_tree()->visualRect(row).center() : QPoint();
    }
    // A primary press on a file-list row and its release over a folder-tree
    // row, as the two widgets see them.
    void press_in_list_release_on_tree(const QString& list_text, const std::string& target) {
        // The press lands on one row, but the whole selection travels: with Outer and top.txt
        // selected, pressing on Outer also carries top.txt. No mouse move is sent in between, so
        // Qt starts no drag of its own, and the release alone completes the move.
        QTest::mousePress(browser->file_tree()->viewport(), Qt::LeftButton, {}, list_row_pos(list_text));
        QTest::mouseRelease(browser->folder_tree()->viewport(), Qt::LeftButton, {},
                            QPoint(20, tree_row_y(target)));
    }

    // Members are destroyed in reverse order, so the browser goes before the state and dialogs it
    // was built with, and the directory goes last. Keep the browser at the end.
    QTemporaryDir home;
    FakeDialogs dialogs;
    std::unique_ptr<VaultState> state;
    std::unique_ptr<VaultBrowser> browser;
};

TEST_F(VaultBrowserTest, EmptyVaultShowsOnlyTheRootRow) {
    open_face();
    ASSERT_EQ(testing::top_level_count(browser->folder_tree()), 1);
    testing::Row root = testing::top_level(browser->folder_tree(), 0);
    // The tree row shows the folder icon before the name and no direction mark, while the path
    // label below shows the bare name passed through r().
    EXPECT_EQ(root->text(0), QStringLiteral("📁 כספת ראשית"));
    EXPECT_EQ(root->childCount(), 0);
    EXPECT_TRUE(root->isSelected());
    EXPECT_EQ(testing::top_level_count(browser->file_tree()), 0);
    EXPECT_EQ(browser->path_label()->text(), r(kRoot));
    // The top level has two spellings: the browser calls the folder "root", but nodes lying in it
    // store "" as their parent.
    EXPECT_EQ(browser->current_folder_id(), "root");
}

TEST_F(VaultBrowserTest, FaceLayoutTextsAndOrder) {
    // Labels and buttons carry the right-to-left mark; headings do not.
    struct Button {
        QPushButton* button;
        QString text;
    };
    const std::vector<Button> buttons = {
        {browser->add_files_button(), QStringLiteral("הוסף קבצים")},
        {browser->add_directory_button(), QStringLiteral("הצפן תיקייה")},
        {browser->new_folder_button(), QStringLiteral("תיקייה חדשה")},
        {browser->lock_button(), QStringLiteral("נעל כספת (וסנכרן)")},
        {browser->change_passcode_button(), QStringLiteral("שינוי סיסמה")},
        {browser->extract_all_button(), QStringLiteral("חלץ את כל הכספת")},
    };
    for (const Button& b : buttons) EXPECT_EQ(b.button->text(), r(b.text));
    // Maps each widget's left edge into the browser's coordinates, so that widgets inside
    // different containers can be compared.
    auto x = [&](QWidget* w) { return w->mapTo(browser.get(), QPoint(0, 0)).x(); };
    // From the right edge leftwards, and from the left edge rightwards.
    EXPECT_GT(x(browser->add_files_button()), x(browser->add_directory_button()));
    EXPECT_GT(x(browser->add_directory_button()), x(browser->new_folder_button()));
    // Taken together, the comparisons fix the order from left to right as lock, change passcode,
    // extract all, new folder, add directory, add files.
    EXPECT_LT(x(browser->lock_button()), x(browser->change_passcode_button()));
    EXPECT_LT(x(browser->change_passcode_button()), x(browser->extract_all_button()));
    EXPECT_LT(x(browser->extract_all_button()), x(browser->new_folder_button()));

    // Folder pane on the right, 250 px wide; file list on the left.
    EXPECT_EQ(browser->folder_tree()->parentWidget()->width(), 250);
    EXPECT_GT(x(browser->folder_tree()), x(browser->file_tree()));
    EXPECT_TRUE(browser->folder_tree()->isHeaderHidden());
    // The heading is found by its object name, so renaming that object breaks this test even if
    // the text stays the same.
    auto* heading = browser->findChild<QLabel*>(QStringLiteral("lbl_folder_heading"));
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), r(QStringLiteral("סייר תיקיות")));

    // Reads the heading from the model, which is the text without any direction mark; the expected
    // strings below are therefore not wrapped in r().
    auto header = [&](int section) {
        return browser->file_tree()->model()->headerData(section, Qt::Horizontal).toString();
    };
    EXPECT_EQ(header(0), QStringLiteral("שם (לחץ פעמיים לפתיחה)"));
    EXPECT_EQ(header(1), QStringLiteral("משקל"));
    EXPECT_EQ(header(2), QStringLiteral("סוג"));
    EXPECT_EQ(browser->file_tree()->columnWidth(0), 400);
    EXPECT_EQ(browser->file_tree()->columnWidth(1), 100);
    EXPECT_EQ(browser->file_tree()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(browser->folder_tree()->selectionMode(), QAbstractItemView::ExtendedSelection);
    // Hebrew keeps to the right edge only with an absolute alignment.
    EXPECT_EQ(browser->path_label()->alignment() & (Qt::AlignRight | Qt::AlignAbsolute),
              Qt::AlignRight | Qt::AlignAbsolute);
}

// The nodes nest as B, then A inside it, then the pictures folder inside A. The label is built
// from the current folder up to the root but reads from the root down.
TEST_F(VaultBrowserTest, PathLabelFollowsTheFoldersUpwards) {
    add_folder("b", "B");
    add_folder("a", "A", "b");
    add_folder("c", "תמונות", "a");
    open_face();
    EXPECT_EQ(tree_children("root"), QStringList{QStringLiteral("📁 B")});
    EXPECT_EQ(tree_children("b"), QStringList{QStringLiteral("📁 A")});
    // The branch is open without any click, which the other tests rely on when they aim the mouse
    // at nested rows.
    EXPECT_TRUE(testing::Row(browser->folder_tree(), browser->folder_row("a"))->isExpanded());

    browser->select_folder("a");
    EXPECT_EQ(browser->path_label()->text(), r(QStringLiteral("כספת ראשית / B / A")));
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📁 תמונות")});
    browser->select_folder("c");
    EXPECT_EQ(browser->path_label()->text(), r(QStringLiteral("כספת ראשית / B / A / תמונות")));
    // The user's own click on a row does the same.
    browser->folder_tree()->clearSelection();
    // Changing the selection is enough to change the current folder. Because the tree allows
    // several selected rows, the earlier selection is cleared first, leaving b as the single one.
    testing::Row(browser->folder_tree(), browser->folder_row("b"))->setSelected(true);
    EXPECT_EQ(browser->current_folder_id(), "b");
    EXPECT_EQ(browser->path_label()->text(), r(QStringLiteral("כספת ראשית / B")));
    // An id without a row falls back to the top level.
    browser->select_folder("gone");
    EXPECT_EQ(browser->current_folder_id(), "root");
    EXPECT_EQ(browser->path_label()->text(), r(kRoot));
}

// Covers the parent values a file can carry: "" and none list it at the top, a folder id lists it
// in that folder, and the literal "root" lists it nowhere.
TEST_F(VaultBrowserTest, FileListRowsInIndexOrderRightAligned) {
    add_file("f1", "notes.txt", "", "12 B");
    add_folder("d", "Docs");
    add_file("f2", "orphan.bin", std::nullopt, "3.0 KB");  // no "parent": the top level
    add_file("f3", "inside.txt", "d");
    add_file("f4", "nowhere.txt", "root");  // listed in no folder
    open_face();

    ASSERT_EQ(list_names(), (QStringList{QStringLiteral("📄 notes.txt"), QStringLiteral("📁 Docs"),
                                         QStringLiteral("📄 orphan.bin")}));
    testing::Row file = testing::top_level(browser->file_tree(), 0);
    EXPECT_EQ(file->text(1), QStringLiteral("12 B"));
    EXPECT_EQ(file->text(2), QStringLiteral("קובץ"));
    testing::Row folder = testing::top_level(browser->file_tree(), 1);
    // A folder has no size, so its column is an empty text rather than a zero.
    EXPECT_EQ(folder->text(1), QString());
    EXPECT_EQ(folder->text(2), QStringLiteral("תיקייה"));
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_TRUE(testing::top_level(browser->file_tree(), row)->textAlignment(col) & Qt::AlignRight)
                << row << "," << col;

    // The rows are selected bottom first, row 2 and then row 0, so the expected f1, f2 shows that
    // selected_ids() follows the list and not the order of selecting.
    testing::top_level(browser->file_tree(), 2)->setSelected(true);
    testing::top_level(browser->file_tree(), 0)->setSelected(true);
    EXPECT_EQ(browser->selected_ids(), (std::vector<std::string>{"f1", "f2"}));  // list order

    browser->select_folder("d");
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📄 inside.txt")});
}

TEST_F(VaultBrowserTest, FolderInsertedBeforeAnEarlierChildAndMoveOrder) {
    // A child that comes first in the index pulls its parent in ahead of it.
    add_folder("c", "C", "d");
    add_folder("d", "D");
    add_folder("e", "E");
    open_face();
    // D gets its row during C's turn, and its own turn adds no second one. E follows as the next
    // folder in the index.
    EXPECT_EQ(tree_children("root"), (QStringList{QStringLiteral("📁 D"), QStringLiteral("📁 E")}));
    EXPECT_EQ(tree_children("d"), QStringList{QStringLiteral("📁 C")});
}

TEST_F(VaultBrowserTest, MovedFolderKeepsTreeOrderOfItsEarlierTurn) {
    add_folder("a", "A");
    add_folder("p", "P");
    add_folder("b", "B");
    add_folder("q", "Q");
    open_face();
    select_rows({QStringLiteral("📁 P")});
    press_in_list_release_on_tree(QStringLiteral("📁 P"), "q");

    EXPECT_EQ(parent_of("p"), "q");
    // The index order is a, p, b, q. A is placed first; P now lies in Q, so P's turn brings Q in
    // ahead of B; then B follows, and Q is already there. The result is A, Q, B.
    EXPECT_EQ(tree_children("root"),
              (QStringList{QStringLiteral("📁 A"), QStringLiteral("📁 Q"), QStringLiteral("📁 B")}));
    EXPECT_EQ(tree_children("q"), QStringList{QStringLiteral("📁 P")});
    // The list just walks the index and keeps the nodes of the current folder, so here B still
    // comes before Q. The two panes may differ in order.
    EXPECT_EQ(list_names(),
              (QStringList{QStringLiteral("📁 A"), QStringLiteral("📁 B"), QStringLiteral("📁 Q")}));
    // The place in the document stays; only "parent" changed.
    EXPECT_EQ(state->node_ids(), (std::vector<std::string>{"a", "p", "b", "q"}));
    // A finished drop empties the payload; a leftover one would be moved again by the next release
    // over the tree.
    EXPECT_FALSE(browser->drag_payload().has_value());
}

// The tree is Outer, Inner, Deep nested in that order, with Other beside Outer. Dropping a folder
// on itself or on something below it would cut it off from the root, so such a folder keeps its
// parent.
TEST_F(VaultBrowserTest, MovesRefuseLoopsAndReachTheTop) {
    struct Case {
        const char* what;
        std::string current;  // folder listed
        QStringList dragged;
        std::string target;
        // Pairs of node id and the parent expected after the drop, whether it moved or was
        // refused.
        std::vector<std::pair<std::string, std::string>> parents_after;
    };
    // Drops on the root row must store "" and not "root", since a file whose parent is "root" is
    // listed in no folder. The mixed case shows that a refusal applies per item: Outer stays while
    // top.txt moves to Inner.
    const std::vector<Case> cases = {
        {"folder onto itself", "root", {QStringLiteral("📁 Outer")}, "outer", {{"outer", ""}}},
        {"folder into its child", "root", {QStringLiteral("📁 Outer")}, "inner", {{"outer", ""}}},
        {"folder into a deeper descendant", "root", {QStringLiteral("📁 Outer")}, "deep", {{"outer", ""}}},
        {"file onto the root", "inner", {QStringLiteral("📄 doc.txt")}, "root", {{"doc", ""}}},
        {"folder onto the root", "outer", {QStringLiteral("📁 Inner")}, "root", {{"inner", ""}}},
        {"mixed: the folder stays, the file moves",
         "root",
         {QStringLiteral("📁 Outer"), QStringLiteral("📄 top.txt")},
         "inner",
         {{"outer", ""}, {"top", "inner"}}},
        {"file into a sibling folder", "root", {QStringLiteral("📄 top.txt")}, "other", {{"top", "other"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases have changed parents, so each case rebuilds the index from nothing and
        // refills both panes before acting.
        state->clear_index();
        add_folder("outer", "Outer");
        add_folder("inner", "Inner", "outer");
        add_folder("deep", "Deep", "inner");
        add_folder("other", "Other");
        add_file("doc", "doc.txt", "inner");
        add_file("top", "top.txt");
        open_face();
        browser->select_folder(c.current);
        select_rows(c.dragged);
        press_in_list_release_on_tree(c.dragged.front(), c.target);
        for (const auto& [id, parent] : c.parents_after) EXPECT_EQ(parent_of(id), parent) << id;
        EXPECT_FALSE(browser->drag_payload().has_value());
        // The tree still holds the root and every folder exactly once.
        int rows = 0;
        rows += testing::all_rows(browser->folder_tree());
        // One root row plus Outer, Inner, Deep and Other makes five. The two files get no row in
        // this tree, so a sixth row would mean a folder was duplicated by the move.
        EXPECT_EQ(rows, 5);
    }
}

TEST_F(VaultBrowserTest, DropKeepsTheCurrentFolderAndRefreshesIt) {
    add_folder("a", "A");
    add_file("x", "x.txt", "a");
    add_file("y", "y.txt", "a");
    open_face();
    browser->select_folder("a");
    select_rows({QStringLiteral("📄 y.txt")});
    // The release is over the root row while A is listed. It must count as a drop and not as a
    // click on that row, or the listing would jump to the top level.
    press_in_list_release_on_tree(QStringLiteral("📄 y.txt"), "root");
    EXPECT_EQ(browser->current_folder_id(), "a");
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📄 x.txt")});
    EXPECT_EQ(browser->path_label()->text(), r(QStringLiteral("כספת ראשית / A")));
}

TEST_F(VaultBrowserTest, ReleaseOutsideRowsOrWithoutPayloadMovesNothing) {
    add_folder("a", "A");
    add_file("x", "x.txt");
    open_face();
    // No payload: a click on a folder row only selects it.
    QTest::mouseClick(browser->folder_tree()->viewport(), Qt::LeftButton, {}, QPoint(20, tree_row_y("a")));
    // The file must stay put here, because a plain click on a folder row goes through a release
    // over the tree just as a drop does; the payload is what tells them apart.
    EXPECT_EQ(parent_of("x"), "");
    EXPECT_EQ(browser->current_folder_id(), "a");

    browser->select_folder("root");
    select_rows({QStringLiteral("📄 x.txt")});
    // Takes the current selection as the payload directly, without a mouse press, so the later
    // drop can be tried on its own.
    browser->on_drag_start();
    // Without a payload the following drop would move nothing anyway and the checks after it would
    // prove nothing, so the test stops here if it is missing.
    ASSERT_TRUE(browser->drag_payload().has_value());
    // Below the last row: nothing, and the payload stays for the gesture.
    browser->on_drop_to_folder(browser->folder_tree()->viewport()->height() - 2);
    EXPECT_EQ(parent_of("x"), "");
    EXPECT_TRUE(browser->drag_payload().has_value());

    // A click in the list (press and release there) ends the gesture: a
    // later click on a folder row must not carry the file away.
    QTest::mouseClick(browser->file_tree()->viewport(), Qt::LeftButton, {},
                      list_row_pos(QStringLiteral("📄 x.txt")));
    EXPECT_FALSE(browser->drag_payload().has_value());
    // The file is still selected in the list at this point, but selection alone must not move it;
    // the click just changes the folder.
    QTest::mouseClick(browser->folder_tree()->viewport(), Qt::LeftButton, {}, QPoint(20, tree_row_y("a")));
    EXPECT_EQ(parent_of("x"), "");
}

TEST_F(VaultBrowserTest, DroppedDragMovesItsItems) {
    add_folder("a", "A");
    add_file("x", "x.txt");
    add_file("y", "y.txt");
    open_face();
    select_rows({QStringLiteral("📄 x.txt"), QStringLiteral("📄 y.txt")});
    // Sets the payload as the list would at the start of a drag. The drag events are then built by
    // hand, which avoids the nested event loop a real QDrag runs.
    browser->on_drag_start();

    // What the folder tree receives at the end of a real drag from the list.
    QMimeData mime;
    // The private format carries the node ids separated by newlines, here x and y.
    mime.setData(QStringLiteral("application/x-calcvault-node-ids"), "x\ny");
    const QPoint at(20, tree_row_y("a"));
    QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(browser->folder_tree()->viewport(), &enter);
    // Qt creates drag and drop events as ignored, so an accepted event shows that a handler took
    // it.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::MoveAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(browser->folder_tree()->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(parent_of("x"), "a");
    EXPECT_EQ(parent_of("y"), "a");
    // The root folder is still listed, so both moved files disappear from the list and only their
    // new folder remains.
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📁 A")});

    // Another program's drop is not ours.
    QMimeData foreign;
    // The text equals the id of an existing node on purpose: a drag must be recognised by its
    // format, not by content that happens to match.
    foreign.setText(QStringLiteral("x"));
    QDragEnterEvent other(at, Qt::CopyAction, &foreign, Qt::LeftButton, {});
    QApplication::sendEvent(browser->folder_tree()->viewport(), &other);
    EXPECT_FALSE(other.isAccepted());
}

TEST_F(VaultBrowserTest, NewFolderUnderTheCurrentFolderAtTheEnd) {
    add_folder("a", "A");
    add_file("x", "x.txt", "a");
    add_folder("old", "Old", "a");
    open_face();
    browser->select_folder("a");
    // The spaces and the slash are kept, which shows that the name is neither trimmed nor treated
    // as a path.
    dialogs.answer_text(QStringLiteral(" חדשה / "));  // used as typed
    QTest::mouseClick(browser->new_folder_button(), Qt::LeftButton);

    ASSERT_EQ(dialogs.asked(FakeDialogs::Kind::Text).size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("תיקייה חדשה"));
    EXPECT_EQ(dialogs.asked()[0].text, r(QStringLiteral("הזן שם לתיקייה החדשה:")));

    ASSERT_EQ(state->node_count(), 4u);
    // New nodes go to the end of the index, which is how the test finds an id it did not choose;
    // only the id's length is checked.
    const std::string created = state->node_ids().back();
    EXPECT_EQ(created.size(), 36u);
    EXPECT_EQ(state->find(created), folder_node(created, " חדשה / ", "a"));
    // Comparing nodes would not show the stored key order or extra keys. A new folder's record
    // must hold these three in this order, with none of the file fields.
    std::vector<std::string> member_names;
    for (const auto& [name, value] : state->lock_index()->members(created)) member_names.push_back(name);
    EXPECT_EQ(member_names, (std::vector<std::string>{"type", "name", "parent"}));
    // The two spaces after the icon are the one that follows every icon here and the leading one
    // from the typed name.
    EXPECT_EQ(tree_children("a"), (QStringList{QStringLiteral("📁 Old"), QStringLiteral("📁  חדשה / ")}));
    EXPECT_EQ(list_names().back(), QStringLiteral("📁  חדשה / "));
    EXPECT_EQ(browser->current_folder_id(), "a");
    // Adding the row must leave A selected as well as current, so the next new folder would land
    // in the same place.
    EXPECT_TRUE(testing::Row(browser->folder_tree(), browser->folder_row("a"))->isSelected());

    // At the top level the new folder's parent is "".
    browser->select_folder("root");
    dialogs.answer_text(QStringLiteral("Top"));
    // Calls the handler directly, while the first part of the test went through the button.
    browser->create_folder();
    EXPECT_EQ(parent_of(state->node_ids().back()), "");
    EXPECT_EQ(tree_children("root").back(), QStringLiteral("📁 Top"));
}

TEST_F(VaultBrowserTest, CancelledOrEmptyNameCreatesNothing) {
    // An absent value stands for a cancelled question, an empty QString for one confirmed without
    // any text. Both must leave the index alone.
    for (const std::optional<QString>& answer :
         {std::optional<QString>(), std::optional<QString>(QString())}) {
        // The second pass adds the same id again, and the count of 1 below still holds, so adding
        // an existing id does not create another node.
        add_folder("a", "A");
        open_face();
        dialogs.answer_text(answer);
        browser->create_folder();
        EXPECT_EQ(state->node_count(), 1u);
        EXPECT_EQ(tree_children("root"), QStringList{QStringLiteral("📁 A")});
    }
}

// Extract and delete suit any non-empty selection; open and view need exactly one file. The
// comparison covers the order of the entries too.
TEST_F(VaultBrowserTest, ContextMenuEntriesFollowTheSelection) {
    add_file("f", "f.txt");
    add_folder("d", "D");
    add_file("g", "g.txt");
    open_face();
    const QString open = QStringLiteral("פתח קובץ");
    const QString view = QStringLiteral("הצג");
    const QString extract = QStringLiteral("חלץ פריטים מסומנים");
    const QString del = QStringLiteral("מחק (לצמיתות)");
    struct Case {
        const char* what;
        QStringList rows;
        QStringList entries;
    };
    const std::vector<Case> cases = {
        {"nothing selected", {}, {}},
        {"one file", {QStringLiteral("📄 f.txt")}, {open, view, extract, del}},
        {"one folder", {QStringLiteral("📁 D")}, {extract, del}},
        {"two files", {QStringLiteral("📄 f.txt"), QStringLiteral("📄 g.txt")}, {extract, del}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        select_rows(c.rows);
        EXPECT_EQ(browser->context_menu_entries(), c.entries);
    }
}

// "הצג" and Space ask for the built-in viewer for one selected file only;
// Return still opens the file in its application.
TEST_F(VaultBrowserTest, ViewEntryAndSpaceAskForTheViewerOfOneFile) {
    add_file("f", "f.png");
    add_folder("d", "D");
    add_file("g", "g.txt");
    open_face();
    // The spies record each signal with its arguments. Telling the two requests apart is the point
    // here, since both concern the same selected file.
    QSignalSpy view(browser.get(), &VaultBrowser::view_file_requested);
    QSignalSpy open(browser.get(), &VaultBrowser::open_file_requested);

    select_rows({QStringLiteral("📄 f.png")});
    browser->show_context_menu(QPoint(10, 10));
    ASSERT_NE(browser->context_menu(), nullptr);
    QAction* entry = nullptr;
    // The entry is found by its text, so this test does not depend on where it stands in the menu.
    for (QAction* a : browser->context_menu()->actions())
        if (a->text() == QStringLiteral("הצג")) entry = a;
    ASSERT_NE(entry, nullptr);
    browser->file_tree()->clearSelection();  // the menu acts on the rows it opened for
    entry->trigger();
    ASSERT_EQ(view.count(), 1);
    // The signal carries the node id, not the displayed name f.png.
    EXPECT_EQ(view[0][0].toString(), QStringLiteral("f"));
    browser->context_menu()->close();

    struct Case {
        const char* what;
        QStringList rows;
        int views;
    };
    // The last field is the number of view requests expected from one press of Space: 1 for a
    // single file and 0 for a folder, several rows or no selection.
    for (const Case& c :
         std::vector<Case>{{"one file", {QStringLiteral("📄 g.txt")}, 1},
                           {"a folder", {QStringLiteral("📁 D")}, 0},
                           {"two files", {QStringLiteral("📄 f.png"), QStringLiteral("📄 g.txt")}, 0},
                           {"nothing", {}, 0}}) {
        SCOPED_TRACE(c.what);
        // Without clearing the spy, requests from earlier cases and from the menu entry would be
        // counted again.
        view.clear();
        select_rows(c.rows);
        QTest::keyClick(browser->file_tree(), Qt::Key_Space);
        EXPECT_EQ(view.count(), c.views);
    }
    // Neither the menu entry nor any press of Space may have asked to open a file in its
    // application.
    EXPECT_EQ(open.count(), 0);
    select_rows({QStringLiteral("📄 g.txt")});
    QTest::keyClick(browser->file_tree(), Qt::Key_Return);
    EXPECT_EQ(open.count(), 1);
}

// The menu works on the selection and not on the row under the pointer. Selecting f and h with g
// between them makes the two easy to tell apart.
TEST_F(VaultBrowserTest, RightPressOpensMenuWithoutChangingSelection) {
    add_file("f", "f.txt");
    add_file("g", "g.txt");
    add_file("h", "h.txt");
    open_face();
    QSignalSpy extract(browser.get(), &VaultBrowser::extract_requested);
    QSignalSpy del(browser.get(), &VaultBrowser::delete_requested);
    select_rows({QStringLiteral("📄 f.txt"), QStringLiteral("📄 h.txt")});

    // Pressed over a row that is not selected: the selection stays.
    QTest::mousePress(browser->file_tree()->viewport(), Qt::RightButton, {},
                      list_row_pos(QStringLiteral("📄 g.txt")));
    // Qt's item views normally select an unselected row on a right press, which would replace f
    // and h with g and point the menu at the wrong file.
    EXPECT_EQ(browser->selected_ids(), (std::vector<std::string>{"f", "h"}));
    QMenu* menu = browser->context_menu();
    ASSERT_NE(menu, nullptr);
    // The press has already returned while the menu is open, so the menu is shown without waiting
    // for a choice. A blocking menu would stop the test at the press.
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(menu->isTearOffEnabled());
    // Two rows are selected, so open and view are absent. The size is asserted before the entries
    // are indexed below.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("חלץ פריטים מסומנים"));
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("מחק (לצמיתות)"));

    // The entry acts on the rows selected when the menu opened.
    browser->file_tree()->clearSelection();
    menu->actions()[1]->trigger();
    ASSERT_EQ(del.count(), 1);
    // Delete sends all ids in one list, so the receiver gets a single request for the whole
    // selection rather than one per row.
    EXPECT_EQ(del[0][0].toStringList(), (QStringList{QStringLiteral("f"), QStringLiteral("h")}));
    EXPECT_EQ(extract.count(), 0);
    menu->close();

    // With nothing selected there is no menu.
    QApplication::processEvents();
    // The press is over g but does not select it, so the selection cleared earlier is still empty.
    // The menu closed above must no longer be reported either.
    QTest::mousePress(browser->file_tree()->viewport(), Qt::RightButton, {},
                      list_row_pos(QStringLiteral("📄 g.txt")));
    EXPECT_EQ(browser->context_menu(), nullptr);

    select_rows({QStringLiteral("📄 g.txt")});
    QSignalSpy open(browser.get(), &VaultBrowser::open_file_requested);
    QTest::mousePress(browser->file_tree()->viewport(), Qt::RightButton, {},
                      list_row_pos(QStringLiteral("📄 g.txt")));
    ASSERT_NE(browser->context_menu(), nullptr);
    // A single file brings the full menu of open, view, extract and delete, which makes the first
    // entry the open one.
    ASSERT_EQ(browser->context_menu()->actions().size(), 4);
    browser->context_menu()->actions()[0]->trigger();
    ASSERT_EQ(open.count(), 1);
    // Opening concerns one file, so its argument is a plain id, whereas delete passes a list.
    EXPECT_EQ(open[0][0].toString(), QStringLiteral("g"));
    browser->context_menu()->close();
}

TEST_F(VaultBrowserTest, DoubleClickOpensFolderOrFile) {
    add_folder("d", "D");
    add_file("in", "in.txt", "d");
    add_file("f", "f.txt");
    open_face();
    QSignalSpy open(browser.get(), &VaultBrowser::open_file_requested);

    // A double click begins with a click, which selects the row.
    const QPoint file_at = list_row_pos(QStringLiteral("📄 f.txt"));
    QTest::mouseClick(browser->file_tree()->viewport(), Qt::LeftButton, {}, file_at);
    QTest::mouseDClick(browser->file_tree()->viewport(), Qt::LeftButton, {}, file_at);
    ASSERT_EQ(open.count(), 1);
    EXPECT_EQ(open[0][0].toString(), QStringLiteral("f"));

    const QPoint folder_at = list_row_pos(QStringLiteral("📁 D"));
    QTest::mouseClick(browser->file_tree()->viewport(), Qt::LeftButton, {}, folder_at);
    QTest::mouseDClick(browser->file_tree()->viewport(), Qt::LeftButton, {}, folder_at);
    // Opening a folder happens inside the browser: current folder, tree selection, list and label
    // all change together, and no open signal is sent.
    EXPECT_EQ(browser->current_folder_id(), "d");
    EXPECT_TRUE(testing::Row(browser->folder_tree(), browser->folder_row("d"))->isSelected());
    // The tree allows several selected rows, so the old row has to be deselected explicitly or
    // both would stay marked.
    EXPECT_FALSE(testing::Row(browser->folder_tree(), browser->folder_row("root"))->isSelected());
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📄 in.txt")});
    EXPECT_EQ(browser->path_label()->text(), r(QStringLiteral("כספת ראשית / D")));
    EXPECT_EQ(open.count(), 1);

    // A double click on the headings acts on the selection as well.
    browser->select_folder("root");
    select_rows({QStringLiteral("📄 f.txt")});
    QTest::mouseDClick(browser->file_tree()->header()->viewport(), Qt::LeftButton, {}, QPoint(30, 5));
    // The counter runs through the whole test: one request from the double click on the row, and
    // now a second from the heading.
    ASSERT_EQ(open.count(), 2);
    EXPECT_EQ(open[1][0].toString(), QStringLiteral("f"));
    browser->select_folder("d");

    // No selection: nothing.
    browser->file_tree()->clearSelection();
    // The handler is called directly, so an empty selection can be tested without a click that
    // might select something first.
    browser->on_file_double_click();
    EXPECT_EQ(browser->current_folder_id(), "d");
    EXPECT_EQ(open.count(), 2);
}

TEST_F(VaultBrowserTest, KeysOfTheFileListOpenDeleteAndShowTheMenu) {
    add_folder("d", "D");
    add_file("in", "in.txt", "d");
    add_file("f", "f.txt");
    add_file("g", "g.txt");
    open_face();
    QSignalSpy open(browser.get(), &VaultBrowser::open_file_requested);
    QSignalSpy del(browser.get(), &VaultBrowser::delete_requested);
    // Keys are sent to the list widget itself, while the mouse events elsewhere go to its
    // viewport.
    QWidget* list = browser->file_tree();

    // Return and the numeric pad's Enter open the selected file, as a double
    // click does.
    select_rows({QStringLiteral("📄 g.txt")});
    QTest::keyClick(list, Qt::Key_Return);
    // Qt reports the numeric pad's Enter as a different key code from Return, so handling one does
    // not cover the other.
    QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(open.count(), 2);
    EXPECT_EQ(open[0][0].toString(), QStringLiteral("g"));
    EXPECT_EQ(open[1][0].toString(), QStringLiteral("g"));

    // Delete asks for the selection, as the menu entry does.
    select_rows({QStringLiteral("📄 f.txt"), QStringLiteral("📄 g.txt")});
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(del.count(), 1);
    EXPECT_EQ(del[0][0].toStringList(), (QStringList{QStringLiteral("f"), QStringLiteral("g")}));

    // The menu key and Shift+F10 open the menu of the selection; F10 alone
    // does not.
    for (const auto& [key, mods] : {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers(Qt::NoModifier)},
                                    std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        QTest::keyClick(list, key, mods);
        QMenu* menu = browser->context_menu();
        ASSERT_NE(menu, nullptr) << key;
        EXPECT_TRUE(menu->isVisible());
        // Both files are still selected from the delete step, so the menu has the two entries for
        // several rows.
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("מחק (לצמיתות)"));
        menu->close();
        // Lets the closed menu finish before the next key is sent, and before the check below that
        // no menu is left.
        QApplication::processEvents();
    }
    QTest::keyClick(list, Qt::Key_F10);
    EXPECT_EQ(browser->context_menu(), nullptr);

    // With nothing selected the keys do nothing.
    browser->file_tree()->clearSelection();
    QTest::keyClick(list, Qt::Key_Delete);
    QTest::keyClick(list, Qt::Key_Menu);
    QTest::keyClick(list, Qt::Key_Return);
    // The counters are not cleared, so unchanged totals of one delete and two opens mean the keys
    // above added nothing.
    EXPECT_EQ(del.count(), 1);
    EXPECT_EQ(open.count(), 2);
    EXPECT_EQ(browser->context_menu(), nullptr);

    // Return on a folder opens it.
    select_rows({QStringLiteral("📁 D")});
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(browser->current_folder_id(), "d");
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📄 in.txt")});
}

// --- Files dropped from another program --------------------------------------

QMimeData* uri_list(const QStringList& urls) {
    // The caller owns the returned object, and the callers here wrap it in a unique_ptr at once.
    // The strings are parsed as URLs, so percent-encoded characters are allowed.
    auto* mime = new QMimeData;
    QList<QUrl> list;
    for (const QString& u : urls) list << QUrl(u);
    mime->setUrls(list);
    return mime;
}

TEST_F(VaultBrowserTest, FilesDroppedOnTheListOrAFolderRowGoThere) {
    add_folder("a", "A");
    add_folder("b", "B", "a");
    open_face();
    browser->select_folder("a");
    QSignalSpy dropped(browser.get(), &VaultBrowser::files_dropped);
    const std::unique_ptr<QMimeData> mime(
        uri_list({QStringLiteral("file:///home/u/report.pdf"), QStringLiteral("file:///home/u/photos/"),
                  QStringLiteral("file:///home/u/%D7%9E%D7%A1%D7%9E%D7%9A.txt")}));
    // The expected paths show the conversion from URLs: the trailing slash of the directory is
    // dropped and the percent-encoded name comes back as Hebrew letters. The order stays as
    // dropped.
    const QStringList paths = {QStringLiteral("/home/u/report.pdf"), QStringLiteral("/home/u/photos"),
                               QStringLiteral("/home/u/מסמך.txt")};

    // The folder is the id expected as the signal's second argument. For the root row that is
    // "root", not the "" that nodes store.
    struct Target {
        const char* what;
        QWidget* viewport;
        QPoint at;
        QString folder;
    };
    const Target targets[] = {
        {"the file list: the current folder", browser->file_tree()->viewport(), QPoint(100, 100),
         QStringLiteral("a")},
        {"a folder row: that folder", browser->folder_tree()->viewport(), QPoint(20, tree_row_y("b")),
         QStringLiteral("b")},
        {"the root row", browser->folder_tree()->viewport(), QPoint(20, tree_row_y("root")),
         QStringLiteral("root")},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        // One spy serves all targets, so it is emptied before each of them; the checks below read
        // its first entry.
        dropped.clear();
        QDragEnterEvent enter(t.at, Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(t.viewport, &enter);
        EXPECT_TRUE(enter.isAccepted());
        // Moves are accepted on their own, not just the enter event, because the pointer can reach
        // a row after it has entered the widget.
        QDragMoveEvent move(t.at, Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(t.viewport, &move);
        EXPECT_TRUE(move.isAccepted());
        // A file manager offering a move is told the files were copied: it
        // must not remove them itself.
        QDropEvent drop(QPointF(t.at), Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, {},
                        QEvent::Drop);
        // Starts from a move so that the copy action checked below must have been set by the
        // browser while handling the drop.
        drop.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(t.viewport, &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
        ASSERT_EQ(dropped.count(), 1);
        EXPECT_EQ(dropped[0][0].toStringList(), paths);
        EXPECT_EQ(dropped[0][1].toString(), t.folder);
    }
    EXPECT_EQ(browser->current_folder_id(), "a") << "a drop does not change the current folder";
}

TEST_F(VaultBrowserTest, DragsWithoutLocalFilesAreNotTaken) {
    add_folder("a", "A");
    add_file("x", "x.txt");
    open_face();
    QSignalSpy dropped(browser.get(), &VaultBrowser::files_dropped);
    struct Case {
        const char* what;
        std::unique_ptr<QMimeData> mime;
    };
    // Each case owns its data through a unique_ptr, which cannot be copied out of an initializer
    // list, so the cases are pushed one at a time.
    std::vector<Case> cases;
    cases.push_back({"a web address",
                     std::unique_ptr<QMimeData>(uri_list({QStringLiteral("https://example.org/a.txt")}))});
    // One address that is not a local file makes the whole drag refused; the local file beside it
    // is not taken alone.
    cases.push_back({"a local file with a web address",
                     std::unique_ptr<QMimeData>(uri_list({QStringLiteral("file:///home/u/a.txt"),
                                                          QStringLiteral("https://example.org/b.txt")}))});
    auto text = std::make_unique<QMimeData>();
    // The text looks like a path, but without a URL it is not a file being dropped.
    text->setText(QStringLiteral("/home/u/a.txt"));
    cases.push_back({"plain text", std::move(text)});
    auto own = std::make_unique<QMimeData>();
    // Rows of the vault can be moved onto the tree; over the list there is no folder row to drop
    // them on.
    own->setData(QStringLiteral("application/x-calcvault-node-ids"), "x");
    cases.push_back({"the vault's own rows over the list", std::move(own)});

    const QPoint on_list(100, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDragEnterEvent enter(on_list, Qt::CopyAction, c.mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(browser->file_tree()->viewport(), &enter);
        EXPECT_FALSE(enter.isAccepted());
        // The drop is sent although the enter event was refused, so the drop handler has to check
        // the data itself.
        QDropEvent drop(QPointF(on_list), Qt::CopyAction, c.mime.get(), Qt::LeftButton, {});
        QApplication::sendEvent(browser->file_tree()->viewport(), &drop);
        // The tree does take the vault's own format, so that case is tried on the list alone; the
        // others must be refused on a folder row as well.
        if (std::string(c.what) != "the vault's own rows over the list") {
            QDropEvent on_row(QPointF(20, tree_row_y("a")), Qt::CopyAction, c.mime.get(), Qt::LeftButton, {});
            QApplication::sendEvent(browser->folder_tree()->viewport(), &on_row);
        }
    }
    EXPECT_EQ(dropped.count(), 0);
    EXPECT_EQ(parent_of("x"), "") << "nothing moved";

    // Files dropped below the last folder row have no folder to go to.
    const std::unique_ptr<QMimeData> files(uri_list({QStringLiteral("file:///home/u/a.txt")}));
    // Two pixels above the viewport's bottom edge is well below the two rows this tree has.
    QDropEvent below(QPointF(20, browser->folder_tree()->viewport()->height() - 2), Qt::CopyAction,
                     files.get(), Qt::LeftButton, {});
    QApplication::sendEvent(browser->folder_tree()->viewport(), &below);
    EXPECT_EQ(dropped.count(), 0);
}

TEST_F(VaultBrowserTest, DanglingParentsAndLoopsStayFinite) {
    // The index below has links that lead nowhere or back to themselves: a missing id, a file as
    // parent, a folder in itself, and the loop L1 in L2 in L3 in L1, with Tail hanging from L2.
    add_file("file", "f.txt");
    add_folder("lost", "Lost", "no-such-id");
    add_folder("under-file", "UnderFile", "file");
    add_folder("self", "Self", "self");
    add_folder("l1", "L1", "l2");
    add_folder("l2", "L2", "l3");
    add_folder("l3", "L3", "l1");
    add_folder("tail", "Tail", "l2");
    add_folder("rooted", "Rooted", "root");
    add_folder("bare", "Bare", std::nullopt);

    const auto started = std::chrono::steady_clock::now();
    open_face();
    // Every folder has exactly one row.
    int rows = 0;
    rows += testing::all_rows(browser->folder_tree());
    // One root row and the nine folders added above; the file has no row here. A folder lost in
    // the loop or shown twice would change the sum.
    EXPECT_EQ(rows, 1 + 9);
    // Links to no folder, "root" and none at all are the top level.
    const QStringList top = tree_children("root");
    for (const char* name : {"📁 Lost", "📁 UnderFile", "📁 Self", "📁 Rooted", "📁 Bare"})
        EXPECT_TRUE(top.contains(QString::fromUtf8(name))) << name;
    // The loop is cut at one link: one of its folders stands at the top.
    int loop_on_top = 0;
    for (const char* name : {"📁 L1", "📁 L2", "📁 L3"}) loop_on_top += top.contains(QString::fromUtf8(name));
    // Which of the three stands at the top is left open, so the test depends only on the loop
    // being cut exactly once.
    EXPECT_EQ(loop_on_top, 1);

    for (const char* id : {"lost", "under-file", "self", "l1", "l2", "l3", "tail"}) {
        SCOPED_TRACE(id);
        browser->select_folder(id);
        EXPECT_EQ(browser->current_folder_id(), id);
        // The path walks up through the same broken links and must still stop and begin at the
        // root. What follows the root name depends on the folder, so just the beginning is
        // compared.
        EXPECT_TRUE(browser->path_label()->text().startsWith(r(kRoot)));
    }
    // Moving into a folder of the loop ends too, and moves what is not above.
    browser->select_folder("root");
    select_rows({QStringLiteral("📄 f.txt")});
    browser->on_drag_start();
    // The check for a loop climbs from Tail through L2, L3 and L1 and back to L2. It must notice
    // the repeat and stop; the file was not met on the way, so the move goes ahead.
    browser->on_drop_to_folder(tree_row_y("tail"));
    EXPECT_EQ(parent_of("file"), "tail");
    browser->select_folder("l2");
    select_rows({QStringLiteral("📁 L1")});
    browser->on_drag_start();
    // Climbing from Tail now meets L1 after L2 and L3, so L1 would be moved into its own
    // descendant and the drop is refused.
    browser->on_drop_to_folder(tree_row_y("tail"));
    EXPECT_EQ(parent_of("l1"), "l2");  // Tail lies inside L1 through the loop
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(VaultBrowserTest, DeepChainComingChildFirstFillsWithoutRecursion) {
    // Each folder lies inside the next one in index order, so the first one
    // pulls the whole chain in before itself.
    constexpr int kDepth = 10'000;
    // n0 lies in n1, n1 in n2 and so on; the last, n9999, gets an empty parent and is the only one
    // at the top level.
    for (int i = 0; i < kDepth; ++i)
        add_folder("n" + std::to_string(i), "N" + std::to_string(i),
                   i + 1 < kDepth ? "n" + std::to_string(i + 1) : std::string());
    const auto started = std::chrono::steady_clock::now();
    // The first folder needs its 9,999 ancestors placed before it. One nested call for each of
    // them could exhaust the stack, so the depth itself is part of the test.
    open_face();
    EXPECT_EQ(tree_children("root"), QStringList{QStringLiteral("📁 N9999")});
    EXPECT_EQ(tree_children("n1"), QStringList{QStringLiteral("📁 N0")});
    // A folder near the top keeps the expected path short enough to write out, while its 9,998
    // descendants still exist below it.
    browser->select_folder("n9998");
    EXPECT_EQ(browser->path_label()->text(), r(QStringLiteral("כספת ראשית / N9999 / N9998")));
    // The list shows direct children only, so one row appears however deep the chain goes.
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📁 N9997")});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(VaultBrowserTest, ClearPanesEmptiesBothAndTheFaceRefillsOnOpening) {
    add_folder("a", "A");
    add_file("x", "x.txt", "a");
    open_face();
    browser->select_folder("a");
    // Only the widgets are emptied. The nodes stay in the state, which is why opening the face
    // again below can show A without adding it anew.
    browser->clear_panes();
    EXPECT_EQ(testing::top_level_count(browser->folder_tree()), 0);
    EXPECT_EQ(testing::top_level_count(browser->file_tree()), 0);
    EXPECT_EQ(browser->current_folder_id(), "a");  // kept until the next opening
    open_face();
    // Opening starts at the top level and does not return to the folder that was current when the
    // panes were cleared.
    EXPECT_EQ(browser->current_folder_id(), "root");
    EXPECT_EQ(list_names(), QStringList{QStringLiteral("📁 A")});
}

}  // namespace
}  // namespace calcvault

int main(int argc, char** argv) {
    // Qt reads this variable while QApplication is being constructed, so it has to be set before
    // that line. A value already present is kept, which lets the tests run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need an application object, so it is created before any test runs and lives until
    // the last one has finished.
    QApplication app(argc, argv);
    // Applied to the application before the first browser is built, so that the layout tests see
    // widgets created under these settings.
    calcvault::use_hebrew(app);  // as the program runs
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
