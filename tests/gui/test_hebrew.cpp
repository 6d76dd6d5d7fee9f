// What Qt draws for the program, in the program's Hebrew and from right to
// left: the message boxes, the choosers and the text-input dialog of
// QtDialogs, the progress window and the vault face, with the translations
// the program loads at start (use_hebrew). Real widgets on the offscreen
// platform; the modal windows are read while they are up and then answered.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/dialogs.h"
#include "browser/hebrew.h"
#include "browser/progress_window.h"
#include "browser/vault_browser.h"
#include "calculator/calculator_face.h"
#include "operations/progress.h"
#include "support/fake_dialogs.h"
#include "support/qt_wait.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

using testing::wait_until;

// --- Reading a window ---------------------------------------------------------

void add(QStringList& out, const QString& text) {
    if (!text.isEmpty()) out << text;
}

// A menu entry's text without its shortcut (after the tab), which names keys
// as their caps print them ("Ctrl+C"), and its sub-menus.
void add_menu(QStringList& out, const QMenu* menu) {
    add(out, menu->title());
    for (const QAction* a : menu->actions()) {
        add(out, a->text().section(QLatin1Char('\t'), 0, 0));
        if (a->menu()) add_menu(out, a->menu());
    }
}

// The headings and the cells (with their tooltips) a list or tree can show
// at its current place, in any of its columns.
void add_items(QStringList& out, const QAbstractItemView* view) {
    const QAbstractItemModel* model = view->model();
    if (!model) return;
    const QModelIndex root = view->rootIndex();
    const int columns = model->columnCount(root);
    for (int c = 0; c < columns; ++c) add(out, model->headerData(c, Qt::Horizontal).toString());
    for (int r = 0; r < std::min(model->rowCount(root), 200); ++r)
        for (int c = 0; c < columns; ++c) {
            const QModelIndex i = model->index(r, c, root);
            add(out, i.data(Qt::DisplayRole).toString());
            add(out, i.data(Qt::ToolTipRole).toString());
        }
}

QList<QPointer<QWidget>> widgets_of(QWidget* window) {
    QList<QPointer<QWidget>> out{window};
    for (QWidget* w : window->findChildren<QWidget*>()) out << w;
    return out;
}

// The entries of every context menu a right click on one of the window's
// shown widgets opens (Qt's own for text fields, scroll bars, the chooser's
// list...): each menu is read and closed as soon as it is up.
QStringList context_menus_of(QWidget* window) {
    QStringList out;
    auto read_open_menu = [&out] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            add_menu(out, menu);
            menu->close();
        }
    };
    // Menus run with exec() are read from within their own event loop.
    QTimer catcher;
    catcher.setInterval(5);
    QObject::connect(&catcher, &QTimer::timeout, read_open_menu);
    catcher.start();
    for (const QPointer<QWidget>& w : widgets_of(window)) {
        if (!w || !w->isVisible()) continue;
        const QPoint at = w->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, w->mapToGlobal(at));
        QApplication::sendEvent(w, &event);
        read_open_menu();  // one shown with popup()
    }
    return out;
}

// Every text a window shows or can show when asked: its title, the texts,
// tooltips and placeholders of its widgets, the items and headings of its
// lists and combo boxes, its actions, and its context menus.
QStringList texts_of(QWidget* window) {
    QStringList out;
    for (const QPointer<QWidget>& w : widgets_of(window)) {
        if (w->isWindow()) add(out, w->windowTitle());
        add(out, w->toolTip());
        add(out, w->whatsThis());
        if (auto* b = qobject_cast<QAbstractButton*>(w)) add(out, b->text());
        if (auto* l = qobject_cast<QLabel*>(w)) add(out, l->text());
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            add(out, e->text());
            add(out, e->placeholderText());
        }
        if (auto* c = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i) add(out, c->itemText(i));
        if (auto* g = qobject_cast<QGroupBox*>(w)) add(out, g->title());
        if (auto* v = qobject_cast<QAbstractItemView*>(w)) add_items(out, v);
        if (auto* m = qobject_cast<QMenu*>(w)) add_menu(out, m);
    }
    for (const QAction* a : window->findChildren<QAction*>()) {
        add(out, a->text().section(QLatin1Char('\t'), 0, 0));
        add(out, a->toolTip());
    }
    out += context_menus_of(window);
    return out;
}

// The texts written in Latin letters, apart from those naming places of the
// file system: paths, and the names of the folders on the way to `places`.
QStringList english_among(const QStringList& texts, const QStringList& places) {
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    QStringList names;
    for (const QString& p : places) names += p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList out;
    for (const QString& t : texts)
        if (t.contains(latin) && !QDir::isAbsolutePath(QDir::fromNativeSeparators(t)) && !names.contains(t))
            out << t;
    out.removeDuplicates();
    return out;
}

// The text a button shows: without the marker of its shortcut letter.
QString shown(const QString& caption) {
    QString s = caption;
    s.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    s.remove(QLatin1Char('&'));
    s.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return s;
}

int x_in(const QWidget* w, const QWidget* window) { return w->mapTo(window, QPoint(0, 0)).x(); }

// A key as the keyboard gives it, letters of any script with their text.
void press_key(QWidget* w, int key) {
    const QString text = key > 0x20 && key < 0x10000 ? QString(QChar(key)) : QString();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

std::string joined(const QStringList& texts) { return texts.join(QStringLiteral(" | ")).toStdString(); }

// Runs `open`, which shows a modal window and waits for its answer. Once the
// window is up, `look` gets it (and may answer it); a window still open
// afterwards is dismissed as with Escape.
void while_modal(const std::function<void(QWidget*)>& look, const std::function<void()>& open) {
    bool looked = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || looked || QApplication::activePopupWidget()) return;
        looked = true;
        poll.stop();
        look(w);
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
    });
    poll.start();
    open();
    EXPECT_TRUE(looked) << "no modal window came up";
}

// A folder of its own for the choosers to list, made the working folder
// (where they open): a sub-folder and a small text file, both named in
// Hebrew. One for the whole run: a chooser opens where the last one was.
class ChooserFolder {
public:
    static const ChooserFolder& get() {
        static const ChooserFolder folder;
        return folder;
    }

    QString path() const { return dir_.path(); }
    QString path_of(const QString& name) const { return QDir(dir_.path()).filePath(name); }

    static inline const QString kFolder = QStringLiteral("תמונות");
    static inline const QString kFile = QStringLiteral("מכתב");

private:
    ChooserFolder() {
        EXPECT_TRUE(dir_.isValid());
        EXPECT_TRUE(QDir(dir_.path()).mkdir(kFolder));
        QFile file(QDir(dir_.path()).filePath(kFile));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("שלום\n");
        file.close();
        QDir::setCurrent(dir_.path());
    }

    QTemporaryDir dir_;
};

QListView* chooser_list(QWidget* chooser) {
    return chooser->findChild<QListView*>(QStringLiteral("listView"));
}

// Waits until the chooser lists `entries` entries with their details (kind,
// and the file's size).
bool chooser_filled(QWidget* chooser, int entries) {
    return wait_until(
        [&] {
            QListView* list = chooser_list(chooser);
            if (!list || !list->model() || list->model()->rowCount(list->rootIndex()) < entries) return false;
            const QAbstractItemModel* m = list->model();
            for (int r = 0; r < entries; ++r)
                if (m->index(r, 2, list->rootIndex()).data().toString().isEmpty()) return false;
            return true;
        },
        5000);
}

// --- Every caption of every window is Hebrew ---------------------------------

struct WindowCase {
    const char* name;
    // Opens the window and hands it to `look` while it is up.
    std::function<void(QWidget* parent, const std::function<void(QWidget*)>& look)> open;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class EveryCaptionIsHebrew : public ::testing::TestWithParam<WindowCase> {
protected:
    const ChooserFolder& folder = ChooserFolder::get();
    QWidget parent;
};

TEST_P(EveryCaptionIsHebrew, NoEnglishIsLeft) {
    parent.resize(400, 300);
    parent.show();
    QStringList texts;
    GetParam().open(&parent, [&](QWidget* window) {
        EXPECT_TRUE(window->isRightToLeft());
        texts = texts_of(window);
    });
    EXPECT_FALSE(texts.isEmpty());
    EXPECT_EQ(joined(english_among(texts, {folder.path(), QDir::homePath()})), "");
}

const QString kTitle = QStringLiteral("שאלה");
const QString kText = QStringLiteral("לשחזר?\n\nכן = למיקום המקורי\nלא = בחר תיקייה חדשה");

INSTANTIATE_TEST_SUITE_P(
    Windows, EveryCaptionIsHebrew,
    ::testing::Values(
        WindowCase{"QuestionBox",
                   [](QWidget* parent, const auto& look) {
                       while_modal(look, [&] { QtDialogs().ask_yes_no_cancel(parent, kTitle, kText); });
                   }},
        WindowCase{"YesNoBox",
                   [](QWidget* parent, const auto& look) {
                       while_modal(look, [&] { QtDialogs().ask_yes_no(parent, kTitle, kText); });
                   }},
        WindowCase{"InformationBox",
                   [](QWidget* parent, const auto& look) {
                       while_modal(look, [&] { QtDialogs().information(parent, kTitle, kText); });
                   }},
        WindowCase{"ErrorBox",
                   [](QWidget* parent, const auto& look) {
                       while_modal(look, [&] { QtDialogs().error(parent, kTitle, kText); });
                   }},
        WindowCase{"TextInput",
                   [](QWidget* parent, const auto& look) {
                       while_modal(look,
                                   [&] { QtDialogs().ask_text(parent, kTitle, QStringLiteral("שם:")); });
                   }},
        WindowCase{"FileChooser",
                   [](QWidget* parent, const auto& look) {
                       while_modal(
                           [&](QWidget* w) {
                               ASSERT_TRUE(chooser_filled(w, 2));
                               look(w);
                           },
                           [&] { QtDialogs().choose_files(parent, kTitle); });
                   }},
        WindowCase{"FolderChooser",
                   [](QWidget* parent, const auto& look) {
                       while_modal(
                           [&](QWidget* w) {
                               ASSERT_TRUE(chooser_filled(w, 1));
                               look(w);
                           },
                           [&] { QtDialogs().choose_folder(parent, kTitle); });
                   }},
        WindowCase{"ProgressWindow",
                   [](QWidget* parent, const auto& look) {
                       auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
                       ProgressWindow window(kTitle, QStringLiteral("אנא המתן..."), parent, progress);
                       window.show();
                       ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
                       look(&window);
                       window.finish();
                   }},
        WindowCase{"VaultFace",
                   [](QWidget*, const auto& look) {
                       QTemporaryDir home;
                       VaultState state(home.path().toStdString());
                       state.add_node(folder_node("f", "מסמכים", ""));
                       testing::FakeDialogs dialogs;
                       VaultBrowser face(state, dialogs);
                       face.resize(1000, 650);
                       face.show();
                       ASSERT_TRUE(QTest::qWaitForWindowExposed(&face));
                       face.refresh_folder_tree();
                       face.select_folder("root");
                       look(&face);
                   }}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// --- Message boxes: the buttons their texts name, from the right ------------

struct BoxCase {
    const char* name;
    std::function<void(QWidget* parent)> ask;
    QStringList from_the_right;
    QString default_button;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class BoxButtons : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxButtons, ReadHebrewFromTheRightWithTheDefaultOnTheExpectedOne) {
    const BoxCase& c = GetParam();
    while_modal(
        [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->isRightToLeft());
            QList<QAbstractButton*> buttons = box->buttons();
            std::sort(buttons.begin(), buttons.end(),
                      [&](QAbstractButton* a, QAbstractButton* b) { return x_in(a, box) > x_in(b, box); });
            QStringList captions;
            for (QAbstractButton* b : buttons) captions << shown(b->text());
            EXPECT_EQ(joined(captions), joined(c.from_the_right));
            ASSERT_NE(box->defaultButton(), nullptr);
            EXPECT_EQ(shown(box->defaultButton()->text()), c.default_button);
        },
        [&] { c.ask(nullptr); });
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, BoxButtons,
    ::testing::Values(BoxCase{"Question",
                              [](QWidget* p) { QtDialogs().ask_yes_no_cancel(p, kTitle, kText); },
                              {QStringLiteral("כן"), QStringLiteral("לא"), QStringLiteral("ביטול")},
                              QStringLiteral("כן")},
                      BoxCase{"YesNo",
                              [](QWidget* p) { QtDialogs().ask_yes_no(p, kTitle, kText); },
                              {QStringLiteral("כן"), QStringLiteral("לא")},
                              QStringLiteral("לא")},
                      BoxCase{"Information",
                              [](QWidget* p) { QtDialogs().information(p, kTitle, kText); },
                              {QStringLiteral("אישור")},
                              QStringLiteral("אישור")},
                      BoxCase{"Error",
                              [](QWidget* p) { QtDialogs().error(p, kTitle, kText); },
                              {QStringLiteral("אישור")},
                              QStringLiteral("אישור")}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// --- Message boxes: each way of answering gives its answer ------------------

struct AnswerCase {
    const char* name;
    bool with_cancel;  // ask_yes_no_cancel, else ask_yes_no
    // The button clicked by its caption, or (empty) a key pressed.
    QString click;
    int key;
    Dialogs::Answer expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class BoxAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BoxAnswers, FollowTheCaptionOrKey) {
    const AnswerCase& c = GetParam();
    std::optional<Dialogs::Answer> answer;
    while_modal(
        [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            if (c.click.isEmpty()) {
                press_key(box, c.key);
                // A button answered from the keyboard looks pressed for a moment first.
                EXPECT_TRUE(wait_until([&] { return !box->isVisible(); }, 2000));
                return;
            }
            for (QAbstractButton* b : box->buttons())
                if (shown(b->text()) == c.click) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            ADD_FAILURE() << "no button reads " << c.click.toStdString();
        },
        [&] {
            QtDialogs dialogs;
            if (c.with_cancel)
                answer = dialogs.ask_yes_no_cancel(nullptr, kTitle, kText);
            else
                answer =
                    dialogs.ask_yes_no(nullptr, kTitle, kText) ? Dialogs::Answer::Yes : Dialogs::Answer::No;
        });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
}

using A = Dialogs::Answer;
constexpr int kKaf = 0x05DB;    // "כ", the marked letter of "כן"
constexpr int kLamed = 0x05DC;  // "ל", of "לא"

INSTANTIATE_TEST_SUITE_P(
    Answers, BoxAnswers,
    ::testing::Values(AnswerCase{"QuestionYes", true, QStringLiteral("כן"), 0, A::Yes},
                      AnswerCase{"QuestionNo", true, QStringLiteral("לא"), 0, A::No},
                      AnswerCase{"QuestionCancel", true, QStringLiteral("ביטול"), 0, A::Cancel},
                      AnswerCase{"QuestionEscape", true, {}, Qt::Key_Escape, A::Cancel},
                      AnswerCase{"QuestionReturnTakesTheDefault", true, {}, Qt::Key_Return, A::Yes},
                      AnswerCase{"QuestionLetterOfNo", true, {}, kLamed, A::No},
                      AnswerCase{"YesNoLetterOfYes", false, {}, kKaf, A::Yes},
                      AnswerCase{"YesNoReturnTakesTheDefault", false, {}, Qt::Key_Return, A::No},
                      AnswerCase{"YesNoEscape", false, {}, Qt::Key_Escape, A::No}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// --- Choosers: Hebrew captions, laid out from the right, still choosing -----

struct ChooserCase {
    const char* name;
    bool folders;  // choose_folder, else choose_files
    QString name_label;
    QString accept;
    QString kinds;  // the "קבצים מסוג:" box
    QString chosen;
};

void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

class Choosers : public ::testing::TestWithParam<ChooserCase> {
protected:
    const ChooserFolder& folder = ChooserFolder::get();
};

TEST_P(Choosers, SpeakHebrewFromTheRightAndReturnTheChoice) {
    const ChooserCase& c = GetParam();
    QStringList result;
    while_modal(
        [&](QWidget* w) {
            auto* chooser = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(chooser, nullptr);
            ASSERT_TRUE(chooser_filled(chooser, c.folders ? 1 : 2));
            auto find = [&](const char* name) { return chooser->findChild<QWidget*>(QLatin1String(name)); };
            auto label = [&](const char* name) {
                auto* l = chooser->findChild<QLabel*>(QLatin1String(name));
                return l ? shown(l->text()) : QStringLiteral("<none>");
            };
            EXPECT_EQ(label("lookInLabel"), QStringLiteral("חפש בתוך:"));
            EXPECT_EQ(label("fileNameLabel"), c.name_label);
            EXPECT_EQ(label("fileTypeLabel"), QStringLiteral("קבצים מסוג:"));
            auto* kinds = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            ASSERT_NE(kinds, nullptr);
            EXPECT_EQ(kinds->currentText(), c.kinds);
            auto* box = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            ASSERT_NE(box, nullptr);
            QPushButton* accept = box->button(QDialogButtonBox::Open);
            QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
            ASSERT_TRUE(accept && cancel);
            EXPECT_EQ(shown(accept->text()), c.accept);
            EXPECT_EQ(shown(cancel->text()), QStringLiteral("ביטול"));

            // From the right: each label before its field, the places before
            // the list, the buttons (the answer above the cancel) last.
            EXPECT_TRUE(chooser->isRightToLeft());
            EXPECT_GT(x_in(find("lookInLabel"), chooser), x_in(find("lookInCombo"), chooser));
            EXPECT_GT(x_in(find("fileNameLabel"), chooser), x_in(find("fileNameEdit"), chooser));
            EXPECT_GT(x_in(find("sidebar"), chooser), x_in(find("listView"), chooser));
            EXPECT_GT(x_in(find("fileNameEdit"), chooser), x_in(box, chooser));
            EXPECT_LT(accept->mapTo(chooser, QPoint()).y(), cancel->mapTo(chooser, QPoint()).y());

            auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(c.chosen);
            QTest::mouseClick(accept, Qt::LeftButton);
        },
        [&] {
            QtDialogs dialogs;
            if (c.folders) {
                const QString chosen = dialogs.choose_folder(nullptr, kTitle);
                if (!chosen.isEmpty()) result << chosen;
            } else {
                result = dialogs.choose_files(nullptr, kTitle);
            }
        });
    EXPECT_EQ(joined(result), joined({folder.path_of(c.chosen)}));
}

INSTANTIATE_TEST_SUITE_P(
    Chooser, Choosers,
    ::testing::Values(ChooserCase{"Files", false, QStringLiteral("שם קובץ:"), QStringLiteral("פתח"),
                                  QStringLiteral("כל הקבצים (*)"), ChooserFolder::kFile},
                      ChooserCase{"Folder", true, QStringLiteral("ספרייה:"), QStringLiteral("בחר"),
                                  QStringLiteral("ספריות"), ChooserFolder::kFolder}),
    [](const ::testing::TestParamInfo<ChooserCase>& info) { return std::string(info.param.name); });

// --- The calculator face stays a calculator ---------------------------------

// The face as drawn with the program laid out in `direction`, showing `text`.
QImage calculator_picture(Qt::LayoutDirection direction, const QString& text,
                          const std::function<void(CalculatorFace&)>& look = {}) {
    QGuiApplication::setLayoutDirection(direction);
    CalculatorFace face;
    face.resize(350, 550);
    face.set_display_text(text);
    face.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&face));
    if (look) look(face);
    QImage picture = face.grab().toImage();
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);  // the program's, as use_hebrew left it
    return picture;
}

class CalculatorFaceDirection : public ::testing::TestWithParam<const char*> {};

TEST_P(CalculatorFaceDirection, KeypadAndDisplayAreThoseOfALeftToRightProgram) {
    const QString text = QString::fromUtf8(GetParam());
    const QImage right_to_left = calculator_picture(Qt::RightToLeft, text, [](CalculatorFace& face) {
        // Each row from the left, as a calculator's keypad reads.
        const char* const rows[4][4] = {
            {"7", "8", "9", "÷"}, {"4", "5", "6", "×"}, {"1", "2", "3", "-"}, {"C", "0", "=", "+"}};
        for (const auto& row : rows)
            for (int i = 1; i < 4; ++i)
                EXPECT_LT(x_in(face.key(QString::fromUtf8(row[i - 1])), &face),
                          x_in(face.key(QString::fromUtf8(row[i])), &face))
                    << row[i - 1] << " is not left of " << row[i];
        EXPECT_TRUE(face.display_widget()->isLeftToRight());
        EXPECT_EQ(face.display_widget()->alignment(), Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
    });
    // Pixel for pixel as before: the display's text keeps its place and order.
    EXPECT_TRUE(right_to_left == calculator_picture(Qt::LeftToRight, text));
}

std::string display_case_name(const ::testing::TestParamInfo<const char*>& info) {
    static const char* const names[] = {"Empty", "Sum", "Prompt", "ErrorText"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Display, CalculatorFaceDirection,
                         ::testing::Values("", "12×3", "הגדר סיסמה ולחץ =", "שגיאה: קלט לא חוקי"),
                         display_case_name);

// --- The choosers leave no record of where they went -------------------------

// Every file below `dir` whose bytes hold `text`.
QStringList files_naming(const QString& dir, const QString& text) {
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text.toUtf8())) found << f.fileName();
    }
    return found;
}

// Qt's chooser writes the folders it went through into the settings all Qt
// programs of the user share; the program's choosers do not, also once the
// window they were shown over is gone.
TEST(Choosers, LeaveNoRecordOfTheFoldersTheyWentThrough) {
    QTemporaryDir from(QDir::temp().filePath(QStringLiteral("taken-from-XXXXXX")));
    QTemporaryDir to(QDir::temp().filePath(QStringLiteral("written-to-XXXXXX")));
    ASSERT_TRUE(from.isValid() && to.isValid());
    QFile file(from.filePath(QStringLiteral("letter.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString settings = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString back_to = ChooserFolder::get().path();

    auto go_to = [](const QString& folder, const QString& name) {
        return [=](QWidget* w) {
            auto* chooser = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(chooser, nullptr);
            chooser->setDirectory(folder);
            auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(edit->text().toStdString(), "");
            edit->setText(name);
            static_cast<QDialog*>(chooser)->accept();  // as its button does
        };
    };
    {
        auto parent = std::make_unique<QWidget>();
        parent->show();
        QStringList files;
        while_modal(go_to(from.path(), QStringLiteral("letter.txt")),
                    [&] { files = QtDialogs().choose_files(parent.get(), kTitle); });
        EXPECT_EQ(files, QStringList{file.fileName()});
        QString folder;
        while_modal(go_to(to.path(), QString()), [&] { folder = QtDialogs().choose_folder(parent.get(), kTitle); });
        EXPECT_EQ(QDir(folder), QDir(to.path()));
        parent.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // Qt's shared record itself, wherever this system keeps it (a file under
    // the user's settings folder, the registry on Windows), read as Qt reads
    // it.
    QSettings record(QSettings::UserScope, QStringLiteral("QtProject"));
    QStringList recorded;
    for (const QString& key : record.allKeys())
        recorded << key + QLatin1Char('=') + record.value(key).toStringList().join(QLatin1Char('|'));
    for (const QDir& d : {QDir(from.path()), QDir(to.path())}) {
        EXPECT_EQ(files_naming(settings, d.dirName()).join(QStringLiteral(", ")).toStdString(), "")
            << d.dirName().toStdString();
        EXPECT_EQ(recorded.filter(d.dirName()).join(QStringLiteral(", ")).toStdString(), "")
            << d.dirName().toStdString();
    }

    // Both choosers open where the others' tests expect them.
    auto go_back = [&](QWidget* w) {
        auto* chooser = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(chooser, nullptr);
        chooser->setDirectory(back_to);
        chooser->reject();
    };
    while_modal(go_back, [] { QtDialogs().choose_files(nullptr, kTitle); });
    while_modal(go_back, [] { QtDialogs().choose_folder(nullptr, kTitle); });
}

}  // namespace
}  // namespace calcvault

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's chooser keeps its history in the user's settings: here in a
    // folder of the test's own.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    calcvault::use_hebrew(app);
    return RUN_ALL_TESTS();
}
