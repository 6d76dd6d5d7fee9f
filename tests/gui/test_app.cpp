// The program's window: start-up, the calculator face and passcode flow, the
// opening of the vault, passcode changes, background tasks, locking and
// closing. Driven through the real widgets on the offscreen platform with a
// temporary home folder and scripted dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTreeView>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/session_end.h"
#include "browser/progress_window.h"
#include "browser/rtl.h"
#include "browser/thumbnail_loader.h"
#include "browser/vault_actions.h"
#include "browser/vault_browser.h"
#include "calculator/calculator_face.h"
#include "operations/progress.h"
#include "session/single_instance.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/failing_calls.h"
#include "support/fake_dialogs.h"
#include "support/obey_file_modes.h"
#include "support/qt_wait.h"
#include "support/this_system.h"
#include "vault/key_store.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using Bytes = std::vector<char>;

const QString kIndexDamaged =
    QStringLiteral("רשימת הקבצים והתיקיות של הכספת (vault_index.enc) פגומה ולא ניתן לקרוא אותה.");
const QString kDetailsFollow = QStringLiteral("\n\nפרטים: ");
const QString kMathError = QStringLiteral("שגיאה מתמטית");
const QString kInvalidInput = QStringLiteral("שגיאה: קלט לא חוקי");

Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The regular files directly in `dir` with their bytes.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

using testing::wait_until;

class TempHome {
public:
    TempHome() {
        static std::mt19937_64 rng{std::random_device{}()};
        path_ = fs::temp_directory_path() / ("calcvault-gui-" + std::to_string(rng()));
        fs::create_directories(path_);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class AppTest : public ::testing::Test {
protected:
    // A vault made the way the program makes one, without the window.
    SecureBytes make_vault(const std::string& pin) {
        VaultState vs(home.path());
        vs.create_vault_dir();
        vs.setup_secure_temp();
        vs.set_dek(vs.key_store().create(pin));
        vs.save_index();
        return vs.dek_copy();
    }

    // Destroys the window, then the session (as the program does at its end).
    void stop() {
        app.reset();
        session.reset();
    }

    MainWindow& start() {
        stop();
        session = std::make_unique<VaultSession>(home.path());
        app = std::make_unique<MainWindow>(*session, dialogs);
        app->show();
        titles_started.clear();
        QObject::connect(app.get(), &MainWindow::task_started,
                         [this](const QString& title) { titles_started.push_back(title); });
        return *app;
    }

    // Clicks the keys of `keys` one by one ("÷" and "×" as the keypad shows
    // them), through the window as the platform delivers a click, so that a
    // modal window blocks them as it blocks the user's.
    void press(const QString& keys) {
        for (QChar c : keys) {
            QPushButton* key = app->calculator_face()->key(QString(c));
            ASSERT_NE(key, nullptr) << QString(c).toStdString();
            const QPoint at = key->mapTo(app.get(), key->rect().center());
            QTest::mouseClick(app->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        }
    }

    QString display() const { return app->display_text(); }

    bool on_vault_face() const { return app->browser()->isVisible() && !app->calculator_face()->isVisible(); }
    bool on_calculator_face() const {
        return app->calculator_face()->isVisible() && !app->browser()->isVisible();
    }

    void expect_calculator_window() const {
        EXPECT_EQ(app->windowTitle(), QStringLiteral("Calculator"));
        EXPECT_EQ(app->size(), QSize(350, 550));
        EXPECT_EQ(app->minimumSize(), QSize(350, 550));
        EXPECT_EQ(app->maximumSize(), QSize(350, 550));
        EXPECT_TRUE(on_calculator_face());
    }

    void expect_vault_window() const {
        EXPECT_EQ(app->windowTitle(), QStringLiteral("Secure Vault"));
        EXPECT_EQ(app->size(), QSize(1000, 700));
        EXPECT_LT(app->minimumSize().width(), 1000);
        EXPECT_LT(app->minimumSize().height(), 700);
        EXPECT_GT(app->maximumSize().width(), 1000);
        EXPECT_GT(app->maximumSize().height(), 700);
        EXPECT_TRUE(on_vault_face());
    }

    void wait_for_tasks() {
        ASSERT_TRUE(wait_until([this] { return !session->tasks().busy(); }));
    }

    TempHome home;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<VaultSession> session;
    std::unique_ptr<MainWindow> app;
    std::vector<QString> titles_started;
};

// --- Start-up ---------------------------------------------------------------

TEST_F(AppTest, FirstStartMakesTheVaultFolderAndAnEmptySecureTempButNoKeyStore) {
    const fs::path vault = home.path() / ".calc_vault_data";
    start();
    EXPECT_TRUE(fs::is_directory(vault));
    EXPECT_TRUE(fs::is_directory(vault / "SecureTemp"));
    EXPECT_TRUE(fs::is_empty(vault / "SecureTemp"));
    EXPECT_FALSE(fs::exists(vault / "salt.bin"));
    EXPECT_FALSE(fs::exists(vault / "master.key"));
    expect_calculator_window();
    EXPECT_FALSE(app->windowIcon().pixmap(32, 32).isNull()) << "the packaged 1.ico loads";
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_1);
    EXPECT_EQ(display(), QStringLiteral("הגדר סיסמה ולחץ ="));
    EXPECT_FALSE(session->is_unlocked());
}

TEST_F(AppTest, StartEmptiesLeftoversInSecureTempAndKeepsTheModeNormalWithAVault) {
    make_vault("1234");
    const fs::path temp = home.path() / ".calc_vault_data" / "SecureTemp";
    fs::create_directories(temp / "nested");
    write_file(temp / "idx.json", {'{', '}'});
    write_file(temp / "nested" / "copy.txt", {'x'});
    start();
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::normal);
    EXPECT_EQ(display(), QString());
}

TEST_F(AppTest, DisplayIsReadOnlyRightAlignedAndNamed) {
    start();
    QLineEdit* d = app->calculator_face()->display_widget();
    EXPECT_TRUE(d->isReadOnly());
    EXPECT_EQ(d->focusPolicy(), Qt::NoFocus);
    // Hebrew prompts stay at the right edge too.
    EXPECT_TRUE(d->alignment() & Qt::AlignRight);
    EXPECT_TRUE(d->alignment() & Qt::AlignAbsolute);
    EXPECT_FALSE(d->accessibleName().isEmpty());
    // Keys that reach the display are not typed into it: they press the
    // keypad, as every key on the face does (the prompt is dropped by them).
    QTest::keyClicks(d, QStringLiteral("9a9"));
    EXPECT_EQ(display(), QStringLiteral("99"));
    EXPECT_FALSE(d->hasFocus());
}

// --- The keyboard on the calculator face ------------------------------------

// One key as the platform delivers it to the window: to the widget that holds
// the keyboard focus, as a user's key press reaches it.
void type_key(QWindow* window, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(window, key, mods);
}

TEST_F(AppTest, KeyboardPressesTheKeypadKeys) {
    make_vault("2468");
    start();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    QWindow* w = app->windowHandle();
    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    };
    const auto main = Qt::NoModifier;
    const auto pad = Qt::KeypadModifier;
    const struct {
        const char* name;
        std::vector<Press> keys;
        const char* display;
    } cases[] = {
        {"digits of the main row", {{Qt::Key_1, main}, {Qt::Key_2, main}, {Qt::Key_0, main}}, "120"},
        {"digits of the numeric pad", {{Qt::Key_7, pad}, {Qt::Key_5, pad}}, "75"},
        {"* is ×, Return is =",
         {{Qt::Key_6, main}, {Qt::Key_Asterisk, main}, {Qt::Key_7, main}, {Qt::Key_Return, main}},
         "42"},
        {"x is ×, Enter is =",
         {{Qt::Key_3, main}, {Qt::Key_X, main}, {Qt::Key_4, pad}, {Qt::Key_Enter, pad}},
         "12"},
        {"/ is ÷ and = is =",
         {{Qt::Key_9, pad}, {Qt::Key_Slash, pad}, {Qt::Key_3, main}, {Qt::Key_Equal, main}},
         "3.0"},
        {"+ and - as shown",
         {{Qt::Key_8, main}, {Qt::Key_Plus, pad}, {Qt::Key_1, main}, {Qt::Key_Minus, pad}},
         "8+1-"},
        {"× and ÷ are written as the keypad's signs",
         {{Qt::Key_2, main}, {Qt::Key_Asterisk, pad}, {Qt::Key_2, main}, {Qt::Key_Slash, main}},
         "2×2÷"},
        {"Delete is C", {{Qt::Key_5, main}, {Qt::Key_Delete, main}}, ""},
        {"Escape is C", {{Qt::Key_5, main}, {Qt::Key_Escape, main}}, ""},
        {"shortcuts are not keypad presses",
         {{Qt::Key_5, Qt::ControlModifier}, {Qt::Key_X, Qt::AltModifier}, {Qt::Key_A, main}},
         ""},
    };
    for (const auto& c : cases) {
        app->on_calc_click(QStringLiteral("C"));
        for (const Press& p : c.keys) type_key(w, p.key, p.mods);
        EXPECT_EQ(display(), QString::fromUtf8(c.display)) << c.name;
    }
    EXPECT_FALSE(app->calculator_face()->display_widget()->hasFocus());
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::normal);
}

TEST_F(AppTest, KeyPressClicksTheKeyAndShowsItPressed) {
    start();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    QPushButton* seven = app->calculator_face()->key(QStringLiteral("7"));
    int clicks = 0;
    QObject::connect(seven, &QPushButton::clicked, [&] { ++clicks; });
    type_key(app->windowHandle(), Qt::Key_7);
    EXPECT_EQ(clicks, 1) << "a key press goes through the key's own click";
    EXPECT_EQ(display(), QStringLiteral("7"));
    EXPECT_TRUE(seven->isDown()) << "the key looks pressed";
    EXPECT_TRUE(wait_until([&] { return !seven->isDown(); }, 2000)) << "and comes up again";
    // The same key twice in quick succession counts twice.
    type_key(app->windowHandle(), Qt::Key_7);
    type_key(app->windowHandle(), Qt::Key_7);
    EXPECT_EQ(display(), QStringLiteral("777"));
    // A held key does not repeat.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, QStringLiteral("7"), /*autorep=*/true);
    QApplication::sendEvent(app->calculator_face(), &repeat);
    EXPECT_EQ(display(), QStringLiteral("777"));
}

TEST_F(AppTest, KeyboardSetsUpUnlocksAndStillWorksAfterTheLock) {
    start();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    QWindow* w = app->windowHandle();
    for (Qt::Key k :
         {Qt::Key_1, Qt::Key_3, Qt::Key_5, Qt::Key_Return, Qt::Key_1, Qt::Key_3, Qt::Key_5, Qt::Key_Return})
        type_key(w, k);
    ASSERT_TRUE(on_vault_face());
    // On the vault face the keys belong to the vault's widgets.
    type_key(w, Qt::Key_9);
    EXPECT_EQ(display(), QString());
    session->lock();
    wait_for_tasks();
    ASSERT_TRUE(on_calculator_face());
    for (Qt::Key k : {Qt::Key_1, Qt::Key_3, Qt::Key_5, Qt::Key_Enter}) type_key(w, k, Qt::KeypadModifier);
    EXPECT_TRUE(on_vault_face()) << "the passcode typed on the numeric pad unlocks";
}

// --- One program per vault --------------------------------------------------

// A second window on a held vault folder refuses before touching it: the
// first one's opened copies and the files a crash left stay until the
// first one is gone; the next start then takes the folder over and clears
// them.
TEST_F(AppTest, SecondWindowOnAHeldVaultFolderTouchesNothing) {
    make_vault("1234");
    start();
    const fs::path vault = home.path() / ".calc_vault_data";
    write_file(session->vault().temp_dir / "opened-copy.txt", {'p'});
    const std::string leftover = ".master.key." + random_uuid() + ".tmp";
    write_file(vault / leftover, {'k'});
    const auto folder_before = snapshot(vault);
    const auto temp_before = snapshot(session->vault().temp_dir);

    EXPECT_THROW(VaultSession{home.path()}, VaultInUse);
    EXPECT_EQ(snapshot(vault), folder_before);
    EXPECT_EQ(snapshot(session->vault().temp_dir), temp_before);

    stop();
    start();
    EXPECT_TRUE(fs::is_empty(session->vault().temp_dir));
    EXPECT_FALSE(fs::exists(vault / leftover));
    EXPECT_TRUE(fs::exists(vault / "master.key"));
}

// Set-up that finds a key store made meanwhile (another program, a restored
// backup) keeps it: nothing is written, the user is told, and the existing
// vault opens with its own passcode.
TEST_F(AppTest, SetupRefusesToReplaceAKeyStoreThatAppeared) {
    start();
    ASSERT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_1);
    press("12=12");
    make_vault("999");
    const Bytes key_before = read_file(session->vault().master_key_file);
    const Bytes index_before = read_file(session->vault().index_file);
    press("=");
    EXPECT_EQ(read_file(session->vault().master_key_file), key_before);
    EXPECT_EQ(read_file(session->vault().index_file), index_before);
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_TRUE(on_calculator_face());
    ASSERT_EQ(dialogs->asked(FakeDialogs::Kind::Error).size(), 1u);
    EXPECT_EQ(dialogs->asked(FakeDialogs::Kind::Error)[0].title, QStringLiteral("שגיאה"));
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::normal);
    EXPECT_EQ(app->passcode_entry().pending_passcode(), "");
    EXPECT_EQ(display(), QString());
    press("999=");
    EXPECT_TRUE(session->is_unlocked());
}

// --- Passcodes leave memory -------------------------------------------------

bool all_zero(const QString& s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() == 0; });
}

// A typed passcode is overwritten where it lies when the display drops it,
// whatever else still shares its buffer (here: a copy the test keeps).
TEST_F(AppTest, DroppedPasscodeTextsAreWipedInPlace) {
    make_vault("4455");
    start();
    struct Case {
        QString keys;  // typed, then "=" drops them
        bool unlocks;
    };
    const Case cases[] = {{QStringLiteral("1234"), false}, {QStringLiteral("4455"), true}};
    for (const Case& c : cases) {
        press(c.keys);
        const QString held = display();
        ASSERT_EQ(held.size(), c.keys.size());
        press("=");
        EXPECT_EQ(session->is_unlocked(), c.unlocks) << c.keys.toStdString();
        EXPECT_TRUE(all_zero(held)) << c.keys.toStdString();
        press("C");
    }
}

// The pending set-up passcode is overwritten, not just emptied, when set-up
// drops it: after a mismatch and after the vault is created.
TEST_F(AppTest, PendingSetupPasscodeIsWipedWhenDropped) {
    start();
    auto expect_wiped = [this](const char* when) {
        const std::string& pin = app->passcode_entry().pending_passcode();
        EXPECT_TRUE(pin.empty()) << when;
        EXPECT_TRUE(std::all_of(pin.data(), pin.data() + pin.capacity(), [](char c) { return c == 0; }))
            << when;
    };
    press("12345678901234567890=");
    ASSERT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_2);
    press("5=");
    expect_wiped("after a mismatch");
    press("24680246802468024680=24680246802468024680=");
    ASSERT_TRUE(session->is_unlocked());
    expect_wiped("after the vault was created");
}

TEST(RightToLeftMark, PrefixesNonEmptyTextOnly) {
    EXPECT_EQ(r(QString()), QString());
    EXPECT_EQ(r(QStringLiteral("כספת")), QString(QChar(0x200F)) + QStringLiteral("כספת"));
    EXPECT_EQ(resource_path(QStringLiteral("1.ico")), QStringLiteral(":/1.ico"));
}

// --- Passcode set-up --------------------------------------------------------

TEST_F(AppTest, SetupRejectsNonDigitEntriesAndMismatchesWithoutWritingAKeyStore) {
    start();
    press("5");
    EXPECT_EQ(display(), QStringLiteral("5")) << "the prompt is dropped by the first key";
    press("C=");
    EXPECT_EQ(display(), QStringLiteral("מספרים בלבד"));
    press("1+2=");
    EXPECT_EQ(display(), QStringLiteral("מספרים בלבד"));
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_1);

    press("12=");
    EXPECT_EQ(display(), QStringLiteral("אימות סיסמה ולחץ ="));
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_2);
    press("13=");
    EXPECT_EQ(display(), QStringLiteral("לא תואם. הגדר מחדש:"));
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_1);
    EXPECT_EQ(app->passcode_entry().pending_passcode(), "");

    // "=" on a shown prompt acts on the empty text: a mismatch in setup_2.
    press("12=");
    press("=");
    EXPECT_EQ(display(), QStringLiteral("לא תואם. הגדר מחדש:"));
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_1);

    // "C" empties a prompt and keeps the mode.
    press("C");
    EXPECT_EQ(display(), QString());
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::setup_1);

    EXPECT_FALSE(fs::exists(session->vault().master_key_file));
    EXPECT_FALSE(fs::exists(session->vault().salt_file));
    EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(AppTest, ConfirmedPasscodeCreatesKeyStoreAndIndexAndOpensTheVaultFace) {
    start();
    press("2580=2580=");
    EXPECT_EQ(fs::file_size(session->vault().salt_file), 16u);
    EXPECT_EQ(fs::file_size(session->vault().master_key_file), 60u);
    EXPECT_EQ(fs::file_size(session->vault().index_file), 41u);
    expect_vault_window();
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::normal);
    EXPECT_EQ(app->passcode_entry().pending_passcode(), "");
    EXPECT_EQ(display(), QString());
    EXPECT_TRUE(session->is_unlocked());
    EXPECT_EQ(session->vault().dek_copy().size(), 32u);
    EXPECT_TRUE(fs::is_empty(session->vault().temp_dir)) << "no plaintext index left behind";
    // The index on disk is the empty one, under the DEK in memory.
    EXPECT_TRUE(load_index_file(session->vault().index_file, session->vault().dek_copy()).empty());
    EXPECT_TRUE(dialogs->asked().empty());
}

// The vault face grows from the calculator's top-left corner; a calculator
// placed near the screen's right edge does not push it off the screen: it
// shows whole, or from the screen's edge where the screen is smaller.
TEST_F(AppTest, VaultFaceOpensOnTheScreenWhereverTheCalculatorStood) {
    start();
    const QRect room = app->screen()->availableGeometry();
    ASSERT_GT(room.width(), 350 + 100);
    app->move(room.left() + room.width() - 350 - 20, room.top() + 40);
    QCoreApplication::processEvents();
    press("2580=2580=");
    expect_vault_window();
    const QRect frame = app->frameGeometry();
    EXPECT_GE(frame.left(), room.left());
    EXPECT_GE(frame.top(), room.top());
    if (frame.width() <= room.width())
        EXPECT_LE(frame.right(), room.right());
    else
        EXPECT_EQ(frame.left(), room.left());
    if (frame.height() <= room.height())
        EXPECT_LE(frame.bottom(), room.bottom());
    else
        EXPECT_EQ(frame.top(), room.top());
}

TEST_F(AppTest, PasscodeWithALeadingZeroUnlocksAfterALockInTheSameRun) {
    start();
    press("0123=0123=");
    ASSERT_TRUE(on_vault_face());
    session->lock();
    wait_for_tasks();
    expect_calculator_window();

    press("0123=");
    expect_vault_window();
    EXPECT_TRUE(session->is_unlocked());
}

// --- Unlocking and arithmetic -----------------------------------------------

TEST_F(AppTest, WrongEntriesShowTheirArithmeticValue) {
    make_vault("1357");
    start();
    struct Case {
        QString keys;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("42="), QStringLiteral("42")},   // wrong passcode: its digits
        {QStringLiteral("0777="), kMathError},           // wrong, leading zero
        {QStringLiteral("6×7="), QStringLiteral("42")},  // arithmetic, no key derivation
        {QStringLiteral("="), kInvalidInput},            // empty entry
    };
    for (const Case& c : cases) {
        press(QStringLiteral("C"));
        press(c.keys);
        EXPECT_EQ(display(), c.shown) << c.keys.toStdString();
        EXPECT_FALSE(session->is_unlocked());
        EXPECT_TRUE(on_calculator_face());
    }
    // A result is text the next keys extend, and a shown error is dropped.
    press(QStringLiteral("C2×3="));
    press(QStringLiteral("5"));
    EXPECT_EQ(display(), QStringLiteral("65"));
    press(QStringLiteral("C0777="));
    press(QStringLiteral("8"));
    EXPECT_EQ(display(), QStringLiteral("8"));
    EXPECT_TRUE(dialogs->asked().empty());
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::normal);
}

TEST_F(AppTest, DamagedOrMissingMasterKeyRefusesEveryPasscodeQuietly) {
    make_vault("2468");
    const fs::path key_file = home.path() / ".calc_vault_data" / "master.key";
    const Bytes good = read_file(key_file);
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(key_file); }},
        {"short", [&] { write_file(key_file, Bytes(good.begin(), good.begin() + 59)); }},
        {"flipped tag byte",
         [&] {
             Bytes b = good;
             b[59] ^= 0x01;
             write_file(key_file, b);
         }},
    };
    start();  // with the key store whole: normal mode
    for (const Case& c : cases) {
        write_file(key_file, good);
        c.damage();
        press(QStringLiteral("C2468="));
        EXPECT_EQ(display(), QStringLiteral("2468")) << c.name;
        EXPECT_FALSE(session->is_unlocked()) << c.name;
        EXPECT_TRUE(on_calculator_face()) << c.name;
    }
    EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(AppTest, UnreadableSaltAbandonsTheKeyPressKeepingTheDigits) {
    make_vault("1111");
    const fs::path salt = home.path() / ".calc_vault_data" / "salt.bin";
    fs::remove(salt);
    fs::create_directory(salt);  // can be neither read nor created
    start();
    ::testing::internal::CaptureStdout();
    press(QStringLiteral("1111="));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(display(), QStringLiteral("1111"));
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(AppTest, DamagedIndexShowsTheMessageKeepsTheVaultLockedAndChangesNothingOnDisk) {
    const SecureBytes dek = make_vault("8642");
    const fs::path vault = home.path() / ".calc_vault_data";
    const fs::path index_file = vault / "vault_index.enc";
    const Bytes good = read_file(index_file);
    TempHome scratch;
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"another key",
         [&] {
             SecureBytes other(32);
             random_bytes(other);
             save_index_file(index_file, other, VaultIndex{});
         }},
        {"flipped byte",
         [&] {
             Bytes b = good;
             b[20] ^= 0x40;
             write_file(index_file, b);
         }},
        {"cut short", [&] { write_file(index_file, Bytes(good.begin(), good.begin() + 30)); }},
        {"not JSON",
         [&] {
             const fs::path plain = scratch.path() / "plain.txt";
             write_file(plain, {'n', 'o', 't', ' ', 'j', 's', 'o', 'n'});
             stream_encrypt(dek, plain, index_file);
         }},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const auto before = snapshot(vault);
        dialogs->clear();
        dialogs->answer_yes_no(false);  // no index rebuilt from the containers
        press(QStringLiteral("C8642="));
        const auto& asked = dialogs->asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, FakeDialogs::Kind::YesNo);
        EXPECT_EQ(asked[0].title, QStringLiteral("רשימת הקבצים פגומה"));
        EXPECT_TRUE(asked[0].text.startsWith(kIndexDamaged + QLatin1Char('\n')))
            << asked[0].text.toStdString();
        const qsizetype details = asked[0].text.indexOf(kDetailsFollow);
        ASSERT_GT(details, 0) << asked[0].text.toStdString();
        EXPECT_GT(asked[0].text.size(), details + kDetailsFollow.size())
            << "the failure's own description follows";
        EXPECT_FALSE(session->is_unlocked());
        EXPECT_FALSE(session->has_pending_key()) << "declined: the key goes";
        EXPECT_TRUE(on_calculator_face());
        EXPECT_EQ(display(), QStringLiteral("8642"));
        EXPECT_EQ(snapshot(vault), before);
        EXPECT_TRUE(fs::is_empty(vault / "SecureTemp")) << "no plaintext left behind";
    }
}

// --- Passcode change --------------------------------------------------------

TEST_F(AppTest, ChangingThePasscodeResealsOnlyTheMasterKey) {
    make_vault("1212");
    start();
    press("1212=");
    ASSERT_TRUE(session->is_unlocked());
    const fs::path vault = home.path() / ".calc_vault_data";
    const auto before = snapshot(vault);

    dialogs->answer_text(QStringLiteral("090"));
    app->actions().change_passcode();
    const auto& asked = dialogs->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, FakeDialogs::Kind::Text);
    EXPECT_EQ(asked[0].title, QStringLiteral("שינוי סיסמה"));
    EXPECT_EQ(asked[0].text, r(QStringLiteral("הזן את הסיסמה החדשה (מספרים בלבד):")));
    EXPECT_EQ(asked[1].kind, FakeDialogs::Kind::Information);
    EXPECT_EQ(asked[1].title, QStringLiteral("הושלם"));
    EXPECT_EQ(asked[1].text, QStringLiteral("הסיסמה שונתה בהצלחה!"));

    const auto after = snapshot(vault);
    EXPECT_EQ(after.at("salt.bin"), before.at("salt.bin"));
    EXPECT_EQ(after.at("vault_index.enc"), before.at("vault_index.enc"));
    EXPECT_NE(after.at("master.key"), before.at("master.key"));
    EXPECT_EQ(after.at("master.key").size(), 60u);

    const KeyStore store = session->vault().key_store();
    const auto with_new = store.unlock("090");
    ASSERT_TRUE(with_new.has_value());
    EXPECT_EQ(*with_new, session->vault().dek_copy());
    EXPECT_FALSE(store.unlock("1212").has_value());
}

TEST_F(AppTest, InvalidOrCancelledPasscodeChangeShowsTheMessageAndWritesNothing) {
    make_vault("3434");
    start();
    press("3434=");
    ASSERT_TRUE(session->is_unlocked());
    const Bytes key_before = read_file(session->vault().master_key_file);
    const std::optional<QString> entries[] = {
        std::nullopt,            // cancelled
        QString(),               // empty
        QStringLiteral("12a4"),  // a letter
        QStringLiteral(" 123"),  // a space
        QStringLiteral("١٢٣"),   // digits of another script
    };
    for (const auto& entry : entries) {
        dialogs->clear();
        dialogs->answer_text(entry);
        app->actions().change_passcode();
        const auto& asked = dialogs->asked();
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[1].kind, FakeDialogs::Kind::Error);
        EXPECT_EQ(asked[1].title, QStringLiteral("שגיאה"));
        EXPECT_EQ(asked[1].text, QStringLiteral("סיסמה לא חוקית. אנא הזן מספרים בלבד."));
        EXPECT_EQ(read_file(session->vault().master_key_file), key_before);
    }
    EXPECT_TRUE(session->is_unlocked());
}

// Once the new "master.key" is in place only the new passcode opens the
// vault, but a folder flush failing afterwards means a power cut may still
// bring the old one back: the user is told both, never a plain success.
TEST_F(AppTest, PasscodeChangeWhoseFolderFlushFailsSaysTheOldOneMayStillBeNeeded) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileModes << "; nor does it flush folders";
    make_vault("1212");
    start();
    press("1212=");
    ASSERT_TRUE(session->is_unlocked());
    dialogs->answer_text(QStringLiteral("3434"));
    const fs::path vault = session->vault().vault_dir;
    fs::permissions(vault, fs::perms::owner_write | fs::perms::owner_exec);  // no listing, so no flush
    std::string out;
    {
        testing::ObeyFileModes obey;
        ASSERT_TRUE(obey.active());
        ::testing::internal::CaptureStdout();
        app->actions().change_passcode();
        out = ::testing::internal::GetCapturedStdout();
    }
    fs::permissions(vault, fs::perms::owner_all);
    EXPECT_EQ(out.rfind("Error: cannot flush", 0), 0u) << out;
    ASSERT_EQ(dialogs->asked().size(), 2u);
    EXPECT_EQ(dialogs->asked()[1].kind, FakeDialogs::Kind::Error);
    EXPECT_TRUE(dialogs->asked()[1].text.startsWith(
        QStringLiteral("הסיסמה החדשה נשמרה, אך לא ניתן היה לוודא שנכתבה לדיסק.")))
        << dialogs->asked()[1].text.toStdString();
    EXPECT_TRUE(session->vault().key_store().unlock("3434").has_value());
    EXPECT_FALSE(session->vault().key_store().unlock("1212").has_value());
}

// The boxes that carry a failure's own description say a common one (here:
// no permission) as a Hebrew sentence, without the system's English or the
// vault's paths; the technical line goes to standard output.
TEST_F(AppTest, BoxesSayTheSystemsFailuresInHebrew) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileModes;
    make_vault("2468");
    start();
    const fs::path vault = home.path() / ".calc_vault_data";
    const QString no_access = QStringLiteral("אין הרשאה לגשת לקובץ או לתיקייה");
    const QString vault_path = QString::fromStdString(vault.string());
    testing::ObeyFileModes obey;  // also for the workers started from here
    ASSERT_TRUE(obey.active());

    // The index cannot be read.
    fs::permissions(vault / "vault_index.enc", fs::perms::none);
    dialogs->answer_yes_no(false);
    ::testing::internal::CaptureStdout();
    press(QStringLiteral("2468="));
    std::string out = ::testing::internal::GetCapturedStdout();
    fs::permissions(vault / "vault_index.enc", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(dialogs->asked().size(), 1u);
    EXPECT_TRUE(dialogs->asked()[0].text.startsWith(kIndexDamaged + QLatin1Char('\n')));
    EXPECT_TRUE(dialogs->asked()[0].text.endsWith(kDetailsFollow + no_access))
        << dialogs->asked()[0].text.toStdString();
    EXPECT_EQ(out.rfind("Error: cannot open", 0), 0u) << out;
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    ASSERT_FALSE(session->is_unlocked());

    // The folder takes no new file: neither a new "master.key" nor the index
    // at the lock.
    press(QStringLiteral("C2468="));
    ASSERT_TRUE(session->is_unlocked());
    fs::permissions(vault, fs::perms::owner_read | fs::perms::owner_exec);
    dialogs->clear();
    dialogs->answer_text(QStringLiteral("1357"));
    dialogs->answer_yes_no_cancel(Dialogs::Answer::Cancel);
    ::testing::internal::CaptureStdout();
    app->actions().change_passcode();
    session->lock();
    wait_for_tasks();
    out = ::testing::internal::GetCapturedStdout();
    fs::permissions(vault, fs::perms::owner_all);
    const auto errors = dialogs->asked(FakeDialogs::Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, QStringLiteral("שינוי הסיסמה נכשל.") + QLatin1Char('\n') + no_access);
    const auto questions = dialogs->asked(FakeDialogs::Kind::YesNoCancel);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].text.contains(QStringLiteral("רשימת הקבצים והתיקיות לא נשמרה (") + no_access +
                                           QStringLiteral(").")))
        << questions[0].text.toStdString();
    for (const QString& text : {errors[0].text, questions[0].text}) {
        EXPECT_FALSE(text.contains(vault_path)) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Permission"))) << text.toStdString();
    }
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_TRUE(session->is_unlocked()) << "the vault stays open after the failed lock";
}

// --- Background tasks -------------------------------------------------------

TEST_F(AppTest, TaskRunsOnAWorkerBehindAModalProgressWindow) {
    start();
    std::atomic<bool> release{false};
    std::thread::id task_thread;
    bool completed = false;
    session->tasks().run(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [&] {
            task_thread = std::this_thread::get_id();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&] { completed = true; });

    ProgressWindow* win = app->progress_window();
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(win->isVisible());
    EXPECT_EQ(win->windowTitle(), QStringLiteral("מצפין נתונים"));
    EXPECT_EQ(win->size(), QSize(350, 150));
    EXPECT_EQ(win->windowModality(), Qt::WindowModal);
    EXPECT_EQ(win->parentWidget(), app.get());
    EXPECT_EQ(win->label()->text(), r(QStringLiteral("אנא המתן...")));
    EXPECT_EQ(win->bar()->minimum(), 0);
    EXPECT_EQ(win->bar()->maximum(), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), win);
    EXPECT_TRUE(session->tasks().busy());

    // The main window takes no input while the task runs.
    const QString shown = display();
    press(QStringLiteral("7"));
    QCoreApplication::processEvents();
    EXPECT_EQ(display(), shown);

    // The user cannot close the progress window while its task runs.
    win->close();
    QTest::keyClick(win, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(win->isVisible());
    EXPECT_FALSE(completed);

    release = true;
    ASSERT_TRUE(wait_until([&] { return completed; }));
    EXPECT_EQ(app->progress_window(), nullptr);
    EXPECT_FALSE(session->tasks().busy());
    EXPECT_NE(task_thread, std::this_thread::get_id());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(AppTest, FailingTaskWritesOneErrorLineClosesItsWindowAndStillCompletes) {
    start();
    bool completed = false;
    ::testing::internal::CaptureStdout();
    session->tasks().run(
        QStringLiteral("מוחק נתונים"), QStringLiteral("משמיד קבצים בכספת..."),
        [] { throw std::runtime_error("disk went away"); }, [&] { completed = true; });
    QPointer<ProgressWindow> win = app->progress_window();
    const bool done = wait_until([&] { return completed; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_EQ(out, "Error: disk went away\n");
    EXPECT_EQ(app->progress_window(), nullptr);
    EXPECT_TRUE(win.isNull() || !win->isVisible());
}

TEST_F(AppTest, TaskAskedForWhileAnotherRunsStartsAfterItsCompletion) {
    start();
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(what);
    };
    std::atomic<bool> release{false};
    session->tasks().run(
        QStringLiteral("one"), QStringLiteral("1"),
        [&] {
            note("task 1");
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&] { note("completion 1"); });
    QPointer<ProgressWindow> first = app->progress_window();
    session->tasks().run(
        QStringLiteral("two"), QStringLiteral("2"), [&] { note("task 2"); }, [&] { note("completion 2"); });
    EXPECT_EQ(app->progress_window(), first) << "the running task keeps its progress window";
    release = true;
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"task 1", "completion 1", "task 2", "completion 2"}));
    EXPECT_EQ(titles_started, (std::vector<QString>{QStringLiteral("one"), QStringLiteral("two")}));
    EXPECT_EQ(app->progress_window(), nullptr);
}

TEST_F(AppTest, WindowDestroyedWhileATaskRunsWaitsForItsWorkerAndDropsTheCompletion) {
    start();
    std::atomic<bool> task_done{false};
    bool completed = false;
    session->tasks().run(
        QStringLiteral("t"), QStringLiteral("m"),
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            task_done = true;
        },
        [&] { completed = true; });
    stop();
    EXPECT_TRUE(task_done);
    QCoreApplication::processEvents();
    EXPECT_FALSE(completed);
}

// --- Lock and close ---------------------------------------------------------

Node top_folder(const std::string& name) { return folder_node(random_uuid(), name, ""); }

TEST_F(AppTest, LockSavesTheIndexAndReturnsToTheCalculator) {
    start();
    press("4455=4455=");
    ASSERT_TRUE(session->is_unlocked());
    const SecureBytes dek = session->vault().dek_copy();
    { session->vault().add_node(top_folder("תמונות")); }
    session->lock();
    ASSERT_NE(app->progress_window(), nullptr);
    EXPECT_EQ(app->progress_window()->windowTitle(), QStringLiteral("נועל כספת"));
    EXPECT_EQ(app->progress_window()->label()->text(), r(QStringLiteral("מסנכרן קבצים ומצפין...")));
    wait_for_tasks();

    expect_calculator_window();
    EXPECT_FALSE(session->is_unlocked());
    { EXPECT_EQ(session->vault().node_count(), 0u); }
    EXPECT_EQ(display(), QString());
    EXPECT_EQ(app->passcode_entry().mode(), PasscodeEntry::Mode::normal);
    EXPECT_TRUE(fs::is_empty(session->vault().temp_dir));

    const VaultIndex saved = load_index_file(session->vault().index_file, dek);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ((*saved.begin()).name(), std::optional<std::string_view>("תמונות"));

    // Closing while locked ends at once and removes SecureTemp.
    EXPECT_TRUE(app->close());
    EXPECT_FALSE(app->isVisible());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
    EXPECT_TRUE(fs::exists(session->vault().index_file));
    EXPECT_TRUE(titles_started.size() == 1u);
}

TEST_F(AppTest, GalleryUnsealsThroughTheSessionAndForgetsWhenTheLockBegins) {
    start();
    press("4455=4455=");
    ASSERT_TRUE(session->is_unlocked());
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "png"));
    const std::string container = random_uuid() + ".enc";
    seal_from_memory(session->vault().dek_copy(),
                     std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
                     session->vault().vault_dir / container);
    session->vault().add_node(file_node("p1", "red.png", "", container, "1 KB", std::nullopt));
    VaultBrowser* face = app->browser();
    face->refresh_file_list();
    face->set_gallery_shown(true);
    ThumbnailLoader* thumbnails = face->thumbnails();
    ASSERT_TRUE(wait_until([&] { return thumbnails->status("p1") == ThumbnailLoader::Status::ready; }));
    EXPECT_EQ(thumbnails->thumbnail("p1").size(), QSize(160, 120));

    // Gone as the lock begins, before its work runs.
    session->lock();
    EXPECT_EQ(thumbnails->cache_bytes(), 0);
    EXPECT_EQ(thumbnails->status("p1"), ThumbnailLoader::Status::none);
    EXPECT_EQ(thumbnails->running(), 0);
    wait_for_tasks();
    expect_calculator_window();
    EXPECT_EQ(thumbnails->cached_count(), 0);
}

TEST_F(AppTest, CloseWhileUnlockedLocksFirstThenRemovesSecureTemp) {
    start();
    press("777=777=");
    ASSERT_TRUE(session->is_unlocked());
    const SecureBytes dek = session->vault().dek_copy();
    { session->vault().add_node(top_folder("A")); }
    EXPECT_FALSE(app->close()) << "the window stays until the lock has run";
    EXPECT_TRUE(app->isVisible());
    ASSERT_NE(app->progress_window(), nullptr);
    ASSERT_TRUE(wait_until([this] { return !app->isVisible(); }));
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
    EXPECT_EQ(titles_started, (std::vector<QString>{QStringLiteral("נועל כספת")}));
    EXPECT_EQ(load_index_file(session->vault().index_file, dek).size(), 1u);
}

TEST_F(AppTest, CloseRequestsDuringATaskAreCarriedOutOnceAfterItsCompletion) {
    start();
    press("31=31=");
    ASSERT_TRUE(session->is_unlocked());
    std::atomic<bool> release{false};
    bool completed = false;
    session->tasks().run(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&] { completed = true; });
    EXPECT_FALSE(app->close());
    EXPECT_FALSE(app->close());
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(fs::exists(session->vault().temp_dir));
    release = true;
    ASSERT_TRUE(wait_until([this] { return !app->isVisible(); }));
    EXPECT_TRUE(completed);
    // The running task, then exactly one lock.
    EXPECT_EQ(titles_started,
              (std::vector<QString>{QStringLiteral("מצפין נתונים"), QStringLiteral("נועל כספת")}));
    // Further requests while the close's lock runs start nothing either.
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
}

TEST_F(AppTest, CloseRequestDuringTheClosingLockStartsNoSecondLock) {
    start();
    press("64=64=");
    ASSERT_TRUE(session->is_unlocked());
    EXPECT_FALSE(app->close());
    EXPECT_FALSE(app->close());
    session->request_close();
    ASSERT_TRUE(wait_until([this] { return !app->isVisible(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(titles_started, (std::vector<QString>{QStringLiteral("נועל כספת")}));
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
}

TEST_F(AppTest, WindowDestroyedWhileUnlockedWithoutACloseStillSavesAndCleansUp) {
    start();
    press("86=86=");
    ASSERT_TRUE(session->is_unlocked());
    const SecureBytes dek = session->vault().dek_copy();
    const fs::path temp = session->vault().temp_dir;
    const fs::path index_file = session->vault().index_file;
    { session->vault().add_node(top_folder("B")); }
    // Saved beside the copies by an application: brought into the vault,
    // never left in plaintext.
    write_file(temp / "leftover.txt", {'x'});
    stop();
    EXPECT_FALSE(fs::exists(temp));
    std::set<std::string> names;
    for (const auto& entry : load_index_file(index_file, dek)) names.insert(std::string(*entry.name()));
    EXPECT_EQ(names, (std::set<std::string>{"B", "קבצים ששוחזרו", "leftover.txt"}));
}

// A lock whose save fails asks first; told to lock anyway, it returns to the
// calculator and says what was lost.
TEST_F(AppTest, FailedLockTaskStillReturnsToTheCalculatorWhenToldToLockAnyway) {
    start();
    press("52=52=");
    ASSERT_TRUE(session->is_unlocked());
    // A folder with something inside where the index goes: the lock's save
    // cannot replace it.
    fs::remove(session->vault().index_file);
    fs::create_directories(session->vault().index_file / "inside");
    dialogs->answer_yes_no_cancel(Dialogs::Answer::No);
    ::testing::internal::CaptureStdout();
    session->lock();
    ASSERT_TRUE(wait_until([this] { return !session->is_unlocked() && !session->tasks().busy(); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    expect_calculator_window();
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_EQ(dialogs->asked(FakeDialogs::Kind::YesNoCancel).size(), 1u);
    ASSERT_EQ(dialogs->asked(FakeDialogs::Kind::Error).size(), 1u);
    EXPECT_TRUE(dialogs->asked(FakeDialogs::Kind::Error)[0].text.contains(QStringLiteral("אבד")));
}

// --- Session end ------------------------------------------------------------

Node top_file(const std::string& id, const std::string& name, const std::string& enc) {
    return file_node(id, name, "", enc, "3 B", "");
}

std::vector<std::string> saved_names(const fs::path& index_file, const SecureBytes& dek) {
    std::vector<std::string> names;
    for (const auto& e : load_index_file(index_file, dek)) names.emplace_back(e.name().value_or(""));
    std::sort(names.begin(), names.end());
    return names;
}

// The session's end does the lock's work and the close's clean-up at once,
// asking nothing: a changed opened copy is sealed back, unsaved folders are
// saved, "SecureTemp" goes, the window closes; nothing starts afterwards.
TEST_F(AppTest, SessionEndLocksAndCleansUpWithoutAQuestion) {
    start();
    press("86=86=");
    ASSERT_TRUE(session->is_unlocked());
    const SecureBytes dek = session->vault().dek_copy();
    const std::string enc = random_uuid() + ".enc";
    const fs::path plain = home.path() / "plain.txt";
    write_file(plain, {'o', 'l', 'd'});
    stream_encrypt(dek, plain, session->vault().vault_dir / enc);
    const std::string file_id = random_uuid();
    {
        auto access = session->vault().lock_index();
        access->append(top_file(file_id, "a.txt", enc));
        access->append(top_folder("unsaved"));
    }
    // Opened in an application that keeps it open, and changed there.
    WatcherOptions options;
    options.open_copy = [](const fs::path&) {};
    options.is_released = [](const fs::path&) { return false; };
    session->set_watcher_options(options);
    session->file_watchers().open_file_watchdog(file_id, *session->vault().find(file_id));
    ASSERT_TRUE(wait_until([&] { return !session->file_watchers().registered_copies().empty(); }));
    const fs::path copy = session->file_watchers().registered_copies().begin()->first;
    write_file(copy, {'n', 'e', 'w'});

    app->end_session();
    EXPECT_TRUE(dialogs->asked().empty());
    EXPECT_FALSE(app->isVisible());
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
    EXPECT_EQ(saved_names(session->vault().index_file, dek), (std::vector<std::string>{"a.txt", "unsaved"}));
    stream_decrypt(dek, session->vault().vault_dir / enc, plain);
    EXPECT_EQ(read_file(plain), (Bytes{'n', 'e', 'w'}));

    session->lock();
    session->request_close();
    session->tasks().run(QStringLiteral("t"), QStringLiteral("m"), [] {});
    QCoreApplication::processEvents();
    EXPECT_TRUE(titles_started.empty());
    EXPECT_EQ(app->progress_window(), nullptr);
}

// A file stored at the top of the open vault (its content "old"); its id.
std::string store_top_file(VaultSession& session, const fs::path& scratch, const std::string& name) {
    const std::string enc = random_uuid() + ".enc";
    const fs::path plain = scratch / ("plain-" + random_uuid());
    write_file(plain, {'o', 'l', 'd'});
    stream_encrypt(session.vault().dek_copy(), plain, session.vault().vault_dir / enc);
    fs::remove(plain);
    const std::string id = random_uuid();
    session.vault().add_node(top_file(id, name, enc));
    return id;
}

// Opened copies go to an application that keeps them open; a saved change is sealed back after `settle`.
void hold_opened_copies(VaultSession& session, std::chrono::milliseconds settle = std::chrono::seconds(1)) {
    WatcherOptions options;
    options.open_copy = [](const fs::path&) {};
    options.settle = settle;
    session.set_watcher_options(options);
}

// A lock whose opened copy cannot be destroyed (its application holds it
// without letting it go: the copy's rename away is refused) still locks, and
// the box, shown before the calculator comes back, names the file and says
// when its copy goes.
TEST_F(AppTest, ALockTellsWhichOpenedCopiesItCouldNotDestroy) {
    start();
    press("86=86=");
    ASSERT_TRUE(session->is_unlocked());
    const std::string file_id = store_top_file(*session, home.path(), "חוזה.docx");
    hold_opened_copies(*session);
    session->file_watchers().open_file_watchdog(file_id, *session->vault().find(file_id));
    ASSERT_TRUE(wait_until([&] { return !session->file_watchers().registered_copies().empty(); }));
    const fs::path copy = session->file_watchers().registered_copies().begin()->first;
    {
        testing::FailingCalls held(platform::FileCall::rename, {1}, std::errc::device_or_resource_busy);
        session->lock();
        wait_for_tasks();
    }
    EXPECT_TRUE(on_calculator_face());
    EXPECT_FALSE(session->is_unlocked());
    const auto errors = dialogs->asked(FakeDialogs::Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.contains(QStringLiteral("\"חוזה.docx\""))) << errors[0].text.toStdString();
    EXPECT_TRUE(errors[0].text.contains(QStringLiteral("יימחקו בנעילה הבאה או בהפעלה הבאה")))
        << errors[0].text.toStdString();
    EXPECT_TRUE(fs::exists(copy));
}

// A file opened twice and saved in both copies while the vault stays open:
// the earlier save goes to the recovery folder, which the folder tree shows
// at once, and the box says so.
TEST_F(AppTest, AFileSavedInTwoCopiesShowsTheRecoveryFolderAtOnce) {
    start();
    press("86=86=");
    ASSERT_TRUE(session->is_unlocked());
    const std::string file_id = store_top_file(*session, home.path(), "notes.txt");
    app->browser()->refresh_folder_tree();
    hold_opened_copies(*session, std::chrono::milliseconds(100));
    for (int i = 0; i < 2; ++i)
        session->file_watchers().open_file_watchdog(file_id, *session->vault().find(file_id));
    ASSERT_TRUE(wait_until([&] { return session->file_watchers().registered_copies().size() == 2; }));
    char which = 'a';
    for (const auto& [copy, id] : session->file_watchers().registered_copies()) write_file(copy, {'n', 'e', 'w', which++});
    ASSERT_TRUE(wait_until([&] { return !dialogs->asked(FakeDialogs::Kind::Information).empty(); }, 10000));
    EXPECT_EQ(dialogs->asked(FakeDialogs::Kind::Information)[0].title, QStringLiteral("קבצים ששוחזרו"));
    QStringList folders;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        QAbstractItemModel* model = app->browser()->folder_tree()->model();
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex i = model->index(r, 0, parent);
            folders << i.data().toString();
            walk(i);
        }
    };
    walk({});
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                            [](const QString& f) { return f.endsWith(QStringLiteral("קבצים ששוחזרו")); }))
        << folders.join(QLatin1Char(',')).toStdString();
}

// A task running when the session ends finishes its work, which is saved;
// its completion and the tasks waiting behind it are dropped.
TEST_F(AppTest, SessionEndWaitsForTheRunningTaskAndDropsWhatFollows) {
    start();
    press("31=31=");
    const SecureBytes dek = session->vault().dek_copy();
    bool completed = false;
    std::atomic<bool> queued_ran{false};
    session->tasks().run(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            session->vault().add_node(top_folder("from the task"));
        },
        [&] { completed = true; });
    session->tasks().run(QStringLiteral("queued"), QStringLiteral("m"), [&] { queued_ran = true; });
    app->end_session();
    QCoreApplication::processEvents();
    EXPECT_EQ(saved_names(session->vault().index_file, dek), (std::vector<std::string>{"from the task"}));
    EXPECT_FALSE(completed);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(titles_started, (std::vector<QString>{QStringLiteral("מצפין נתונים")}));
    EXPECT_EQ(app->progress_window(), nullptr);
    EXPECT_FALSE(app->isVisible());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
}

// A long task is asked to stop (this one checks between its items), so that
// the lock's work comes before the session manager gives up on the program.
TEST_F(AppTest, SessionEndAsksTheRunningTaskToStopFirst) {
    start();
    press("31=31=");
    auto progress = std::make_shared<TaskProgress>();  // not even cancellable by the user
    std::atomic<int> items{0};
    session->tasks().run(
        QStringLiteral("מחלץ נתונים"), QStringLiteral("מפענח קבצים..."),
        [&items, progress] {
            // A task of a minute, one item every 10 ms, checking between items.
            for (int i = 0; i < 6000 && !progress->cancel_requested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ++items;
            }
        },
        {}, progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QElapsedTimer took;
    took.start();
    app->end_session();
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_LT(items.load(), 6000);
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(app->isVisible());
}

// Once the watcher of termination signals goes, they end the program again
// instead of being swallowed by a pipe no one reads.
TEST_F(AppTest, TerminationSignalsGetTheirDefaultsBackWithTheSessionEnd) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsSignals;
    start();
    {
        SessionEnd session_end(*app, [] {});
        EXPECT_EQ(testing::termination_signals_caught(), (std::vector<bool>{true, true, true}));
    }
    EXPECT_EQ(testing::termination_signals_caught(), (std::vector<bool>{false, false, false}));
    // A later one catches them again.
    SessionEnd again(*app, [] {});
    EXPECT_EQ(testing::termination_signals_caught(), (std::vector<bool>{true, true, true}));
}

TEST_F(AppTest, SessionEndWritesItsFailuresAndStillEnds) {
    start();
    press("52=52=");
    // A folder with something inside where the index goes: the save cannot
    // replace it.
    fs::remove(session->vault().index_file);
    fs::create_directories(session->vault().index_file / "inside");
    ::testing::internal::CaptureStdout();
    app->end_session();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(app->isVisible());
    EXPECT_TRUE(dialogs->asked().empty());
}

// The program's ways of learning that the session ends: the platform's quit
// request (a session manager's "die") ends it and the event loop; a broken
// display connection, after which Qt ends the process itself, does the work
// without touching the window.
TEST_F(AppTest, SessionEndComesWithTheQuitRequestAndWithALostDisplay) {
    struct Case {
        const char* name;
        std::function<void()> trigger;
        bool quits;
    };
    const Case cases[] = {
        {"quit request",
         [] {
             QEvent quit(QEvent::Quit);
             QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
         },
         true},
        {"lost display", [] { qWarning("The X11 connection broke (error 1). Did the X11 server die?"); },
         false},
    };
    bool first = true;
    std::vector<std::string> saved;
    for (const Case& c : cases) {
        start();
        press(first ? "77=77=" : "77=");
        first = false;
        ASSERT_TRUE(session->is_unlocked()) << c.name;
        const SecureBytes dek = session->vault().dek_copy();
        int quits = 0;
        SessionEnd session_end(*app, [&] { ++quits; });
        { session->vault().add_node(top_folder(c.name)); }
        c.trigger();
        EXPECT_EQ(quits, c.quits ? 1 : 0) << c.name;
        EXPECT_FALSE(session->is_unlocked()) << c.name;
        EXPECT_FALSE(fs::exists(session->vault().temp_dir)) << c.name;
        EXPECT_EQ(app->isVisible(), !c.quits) << c.name;
        saved.push_back(c.name);
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(saved_names(session->vault().index_file, dek), saved) << c.name;
        stop();
    }
}

}  // namespace
}  // namespace calcvault
