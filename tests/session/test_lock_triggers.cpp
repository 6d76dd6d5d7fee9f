// The vault locks when its user walks away: the screen locking (logind's
// session, the screen savers) and the machine about to sleep, heard on real
// message buses of the test's own with python-dbusmock standing in for
// logind and the screen savers; the delay lock on sleep held while the vault
// is open and released after the lock; nothing lost when a task runs or a
// save fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "operations/import.h"
#include "operations/progress.h"
#include "session/lock_triggers.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/made_vault.h"
#include "support/qt_wait.h"
#include "support/standin_buses.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::emit_signal;
using testing::MockService;
using testing::PrivateBus;
using testing::wait_until;
using State = VaultSession::State;
using namespace std::chrono_literals;

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionIface = QStringLiteral("org.freedesktop.login1.Session");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kFdo = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kGnome = QStringLiteral("org.gnome.ScreenSaver");

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

struct Inhibitor {
    QString what, who, why, mode;
};

// The buses and the stand-ins: logind (with this process's session "c1",
// found by GetSessionByPID unless `by_pid` is false), GNOME's screen saver
// and a freedesktop.org screen saver.
class StandIns {
public:
    explicit StandIns(bool by_pid = true)
        : system(QStringLiteral("standin-system")), session(QStringLiteral("standin-session")) {
        if (!system.ok() || !session.ok()) return;
        logind = std::make_unique<MockService>(system, true, QStringList{"--template", "logind"}, kLogin);
        gnome = std::make_unique<MockService>(session, false, QStringList{"--template", "gnome_screensaver"},
                                              kGnome);
        fdo = std::make_unique<MockService>(
            session, false, QStringList{kFdo, QStringLiteral("/org/freedesktop/ScreenSaver"), kFdo}, kFdo);
        if (!logind->ready() || !gnome->ready() || !fdo->ready()) return;
        const QDBusMessage added =
            mock_call(kLoginPath, QStringLiteral("AddSession"),
                      {QStringLiteral("c1"), QStringLiteral("seat0"), static_cast<quint32>(::getuid()),
                       QStringLiteral("someone"), true});
        if (added.type() == QDBusMessage::ErrorMessage) return;
        if (by_pid) {
            const QDBusMessage method = mock_call(
                kLoginPath, QStringLiteral("AddMethod"),
                {kManager, QStringLiteral("GetSessionByPID"), QStringLiteral("u"), QStringLiteral("o"),
                 QStringLiteral("ret = '/org/freedesktop/login1/session/c1'")});
            if (method.type() == QDBusMessage::ErrorMessage) return;
        }
        ok = true;
    }

    QDBusMessage mock_call(const QString& path, const QString& method, const QVariantList& args) {
        return testing::call(system.connection(), kLogin, path, kMock, method, args);
    }

    // logind's list of inhibitors: (what, who, why, mode, uid, pid).
    std::vector<Inhibitor> inhibitors() {
        const QDBusMessage reply = testing::call(system.connection(), kLogin, kLoginPath, kManager,
                                                 QStringLiteral("ListInhibitors"));
        std::vector<Inhibitor> out;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
        const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            Inhibitor i;
            quint32 uid = 0, pid = 0;
            arg.beginStructure();
            arg >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
            arg.endStructure();
            out.push_back(i);
        }
        arg.endArray();
        return out;
    }

    void prepare_for_sleep(bool start) {
        emit_signal(system.connection(), kLogin, kLoginPath, kManager, QStringLiteral("PrepareForSleep"),
                    QStringLiteral("b"), {start});
    }

    PrivateBus system;
    PrivateBus session;
    std::unique_ptr<MockService> logind, gnome, fdo;
    bool ok = false;
};

// A vault with its session, the triggers on the stand-ins' buses, and what
// the session told.
class LockTriggersTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = testing::fresh_home("calcvault-triggers-");
        fs::create_directories(home / "files");
        dek = testing::make_vault(home);
    }
    void TearDown() override {
        triggers.reset();
        session.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Starts the stand-ins, the session and the triggers (waits for the
    // look-up of the logind session). `sleep_delay_usec`: what logind says of
    // its longest delay of sleep (InhibitDelayMaxUSec); nothing by default.
    void start(bool by_pid = true, std::optional<quint64> sleep_delay_usec = std::nullopt) {
        standins = std::make_unique<StandIns>(by_pid);
        ASSERT_TRUE(standins->ok) << "the stand-in buses or services did not start";
        if (sleep_delay_usec) {
            const QDBusMessage added = standins->mock_call(
                kLoginPath, QStringLiteral("AddProperty"),
                {kManager, QStringLiteral("InhibitDelayMaxUSec"),
                 QVariant::fromValue(QDBusVariant(QVariant::fromValue<qulonglong>(*sleep_delay_usec)))});
            ASSERT_NE(added.type(), QDBusMessage::ErrorMessage) << added.errorMessage().toStdString();
        }
        session = std::make_unique<VaultSession>(home);
        WatcherOptions options;
        options.settle = 20ms;
        options.probe_interval = 20ms;
        options.is_released = [](const fs::path&) { return false; };  // the application keeps its copy
        options.open_copy = [this](const fs::path& copy) {
            std::lock_guard g(copies_lock);
            copies.push_back(copy);
        };
        session->set_watcher_options(options);
        QObject::connect(session.get(), &VaultSession::locked, [this] { told.push_back("locked"); });
        QObject::connect(session.get(), &VaultSession::lock_failed, [this](const LockReport& r, bool) {
            told.push_back(std::string("lock failed") + (r.save_error ? ", index unsaved" : ""));
        });
        triggers =
            std::make_unique<LockTriggers>(standins->system.connection(), standins->session.connection());
        bool ready = false;
        QObject::connect(triggers.get(), &LockTriggers::ready, [&ready] { ready = true; });
        lock_on_triggers(*triggers, *session);
        triggers->start();
        ASSERT_TRUE(wait_until([&] { return ready; }));
    }

    void open() {
        session->open(dek);
        ASSERT_EQ(session->state(), State::Unlocked);
    }

    void add_folder(const std::string& name) { session->vault().add_folder(name, ""); }

    // Stores a file through the import and returns its node id.
    std::string store(const std::string& name, const std::string& content) {
        const fs::path original = home / "files" / name;
        write(original, content);
        const ImportOutcome outcome = import_files(session->vault(), {original}, "");
        EXPECT_EQ(outcome.added, 1u);
        for (const Node& n : session->vault().nodes())
            if (n.name == name) return n.id;
        return {};
    }

    // Opens a stored file as a double click does; the copy's path.
    fs::path open_copy(const std::string& id) {
        const Node node = session->vault().find(id).value();
        const std::size_t before = copies_count();
        session->file_watchers().open_file_watchdog(id, node);
        EXPECT_TRUE(wait_until([&] { return copies_count() > before; }));
        std::lock_guard g(copies_lock);
        return copies.back();
    }
    std::size_t copies_count() {
        std::lock_guard g(copies_lock);
        return copies.size();
    }

    std::vector<std::string> saved_names() {
        std::vector<std::string> names;
        for (const auto& e : load_index_file(session->vault().index_file, dek))
            names.push_back(std::string(e.name().value_or("")));
        std::sort(names.begin(), names.end());
        return names;
    }
    // What the container of a stored file holds now.
    std::string stored_content(const std::string& id) {
        const VaultIndex saved = load_index_file(session->vault().index_file, dek);
        const fs::path container = session->vault().vault_dir / saved.find(id)->enc_file.value();
        const fs::path out = home / ("check-" + id);
        stream_decrypt(dek, container, out);
        std::string content = read(out);
        fs::remove(out);
        return content;
    }

    bool holds_delay() { return !standins->inhibitors().empty(); }

    void block_the_index() {
        fs::remove(session->vault().index_file);
        fs::create_directories(session->vault().index_file / "inside");
    }

    fs::path home;
    SecureBytes dek;
    std::unique_ptr<StandIns> standins;
    std::unique_ptr<VaultSession> session;
    std::unique_ptr<LockTriggers> triggers;
    std::vector<std::string> told;
    std::mutex copies_lock;
    std::vector<fs::path> copies;
};

// --- The screen lock, from each of its sources --------------------------------

struct ScreenLockCase {
    const char* name;
    // Sends the source's signal through the stand-ins.
    void (*fire)(StandIns&);
    bool locks;
};

void logind_lock(StandIns& s) {
    testing::call(s.system.connection(), kLogin, QStringLiteral("/org/freedesktop/login1/session/c1"),
                  kSessionIface, QStringLiteral("Lock"));
}
void logind_locked_hint(StandIns& s, bool hint) {
    testing::call(s.system.connection(), kLogin, QStringLiteral("/org/freedesktop/login1/session/c1"),
                  kSessionIface, QStringLiteral("SetLockedHint"), {hint});
}
void screen_saver(StandIns& s, const QString& name, const QString& path, bool active) {
    emit_signal(s.session.connection(), name, path, name, QStringLiteral("ActiveChanged"),
                QStringLiteral("b"), {active});
}

const ScreenLockCase kScreenLockCases[] = {
    {"LogindSessionLock", logind_lock, true},
    {"LogindLockedHintTrue", [](StandIns& s) { logind_locked_hint(s, true); }, true},
    {"FreedesktopScreenSaverActive",
     [](StandIns& s) { screen_saver(s, kFdo, QStringLiteral("/org/freedesktop/ScreenSaver"), true); }, true},
    {"GnomeScreenSaverActive",
     [](StandIns& s) {
         testing::call(s.session.connection(), kGnome, QStringLiteral("/org/gnome/ScreenSaver"), kGnome,
                       QStringLiteral("SetActive"), {true});
     },
     true},
    // What does not lock: the screen coming back, another session's lock.
    {"LockedHintFalse", [](StandIns& s) { logind_locked_hint(s, false); }, false},
    {"ScreenSaverInactive",
     [](StandIns& s) { screen_saver(s, kFdo, QStringLiteral("/org/freedesktop/ScreenSaver"), false); },
     false},
    {"AnotherSessionsLock",
     [](StandIns& s) {
         s.mock_call(kLoginPath, QStringLiteral("AddSession"),
                     {QStringLiteral("c9"), QStringLiteral("seat0"), static_cast<quint32>(::getuid()),
                      QStringLiteral("someone"), true});
         testing::call(s.system.connection(), kLogin, QStringLiteral("/org/freedesktop/login1/session/c9"),
                       kSessionIface, QStringLiteral("Lock"));
     },
     false},
};

class ScreenLockTest : public LockTriggersTest, public ::testing::WithParamInterface<ScreenLockCase> {};

TEST_P(ScreenLockTest, LocksTheOpenVaultSavingItsChanges) {
    const ScreenLockCase& c = GetParam();
    start();
    ASSERT_EQ(triggers->session_path(), QStringLiteral("/org/freedesktop/login1/session/c1"));
    open();
    add_folder("unsaved");

    QElapsedTimer timer;
    timer.start();
    c.fire(*standins);
    if (c.locks) {
        ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 5000)) << c.name;
        const qint64 ms = timer.elapsed();
        std::cout << "[ figure ] " << c.name << ": signal to locked in " << ms << " ms" << std::endl;
        RecordProperty("signal_to_locked_ms", static_cast<int>(ms));
        // Nothing open: well within what a user notices.
        EXPECT_LE(ms, 300) << c.name;
        EXPECT_EQ(told, (std::vector<std::string>{"locked"}));
        EXPECT_TRUE(session->vault().dek_copy().empty());
        EXPECT_EQ(saved_names(), (std::vector<std::string>{"unsaved"}));
        EXPECT_TRUE(fs::is_empty(session->vault().temp_dir));
    } else {
        // Enough time for a signal to arrive and be handled.
        wait_until([] { return false; }, 300);
        EXPECT_EQ(session->state(), State::Unlocked) << c.name;
        EXPECT_TRUE(told.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ScreenLockTest, ::testing::ValuesIn(kScreenLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One screen lock comes from several sources at once: the first locks, the
// others do nothing more, and nothing happens while locked.
TEST_F(LockTriggersTest, EverySourceAtOnceLocksOnce) {
    start();
    open();
    add_folder("A");
    for (const ScreenLockCase& c : kScreenLockCases)
        if (c.locks) c.fire(*standins);
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }));
    wait_until([] { return false; }, 300);
    EXPECT_EQ(told, (std::vector<std::string>{"locked"}));
    EXPECT_EQ(session->state(), State::Locked);
}

// Without GetSessionByPID's answer (a program started outside the session),
// the session named in the environment is the one listened to.
TEST_F(LockTriggersTest, SessionFromTheEnvironmentWhenThePidHasNone) {
    const QByteArray before = qgetenv("XDG_SESSION_ID");
    qputenv("XDG_SESSION_ID", "c1");
    start(/*by_pid=*/false);
    if (before.isNull())
        qunsetenv("XDG_SESSION_ID");
    else
        qputenv("XDG_SESSION_ID", before);
    EXPECT_EQ(triggers->session_path(), QStringLiteral("/org/freedesktop/login1/session/c1"));
    open();
    logind_lock(*standins);
    EXPECT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 5000));
}

// --- Sleep ----------------------------------------------------------------------

// The delay lock is held while the vault is open; before sleep the opened
// copy's change and the unsaved folder are saved, the delay lock released,
// and it is taken again at the next unlock (not at waking up while locked).
TEST_F(LockTriggersTest, BeforeSleepSavesEverythingThenLetsTheMachineSleep) {
    start();
    EXPECT_TRUE(standins->inhibitors().empty()) << "nothing held while locked";
    open();
    ASSERT_TRUE(wait_until([&] { return holds_delay(); }, 5000));
    const std::vector<Inhibitor> held = standins->inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, QStringLiteral("sleep"));
    EXPECT_EQ(held[0].mode, QStringLiteral("delay"));
    EXPECT_EQ(held[0].who, QStringLiteral("Calculator"));
    EXPECT_FALSE(held[0].why.contains(QStringLiteral("vault"), Qt::CaseInsensitive));

    const std::string id = store("notes.txt", "before");
    const fs::path copy = open_copy(id);
    write(copy, "changed before sleep");
    add_folder("new folder");
    QThread::msleep(40);  // past the copy's settle time

    standins->prepare_for_sleep(true);
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 5000));
    EXPECT_TRUE(wait_until([&] { return !holds_delay(); }, 2000)) << "the delay lock is released";
    EXPECT_FALSE(triggers->holds_sleep_delay());
    EXPECT_EQ(stored_content(id), "changed before sleep");
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"new folder", "notes.txt"}));
    EXPECT_FALSE(fs::exists(copy));

    standins->prepare_for_sleep(false);
    wait_until([] { return false; }, 200);
    EXPECT_TRUE(standins->inhibitors().empty()) << "waking up locked takes nothing";
    open();
    EXPECT_TRUE(wait_until([&] { return holds_delay(); }, 5000)) << "taken again at the unlock";
    EXPECT_EQ(standins->inhibitors().size(), 1u);
}

// A save that fails before sleep: nothing is lost, the vault stays open with
// the question waiting, and the machine may sleep all the same; at waking up
// the delay lock is taken again, since the vault is still open.
TEST_F(LockTriggersTest, AFailedSaveBeforeSleepKeepsTheVaultOpenAndStillReleases) {
    start();
    open();
    ASSERT_TRUE(wait_until([&] { return holds_delay(); }, 5000));
    add_folder("kept in memory");
    block_the_index();
    ::testing::internal::CaptureStdout();
    standins->prepare_for_sleep(true);
    ASSERT_TRUE(wait_until([&] { return !told.empty(); }, 5000));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(told, (std::vector<std::string>{"lock failed, index unsaved"}));
    EXPECT_TRUE(session->is_unlocked());
    EXPECT_TRUE(wait_until([&] { return !holds_delay(); }, 2000));
    EXPECT_NE(out.find("Error: "), std::string::npos);

    // A second trigger while the question waits does nothing more.
    logind_lock(*standins);
    wait_until([] { return false; }, 200);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_TRUE(session->is_unlocked());

    standins->prepare_for_sleep(false);
    EXPECT_TRUE(wait_until([&] { return holds_delay(); }, 5000));
    // The user, back, keeps the vault open, frees the index, and locks.
    session->keep_open();
    fs::remove_all(session->vault().index_file);
    logind_lock(*standins);
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 5000));
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"kept in memory"}));
    EXPECT_TRUE(wait_until([&] { return !holds_delay(); }, 2000));
}

// A screen lock while an import runs: the import stops (in the middle of
// the file in hand), its completion still runs before the lock, and every
// file is either in the vault or untouched where it was.
TEST_F(LockTriggersTest, ScreenLockDuringAnImportStopsItAndLosesNothing) {
    start();
    open();
    std::vector<fs::path> originals;
    std::string content(1 << 20, 'x');
    for (int i = 0; i < 120; ++i) {
        content[0] = static_cast<char>('a' + i % 26);
        originals.push_back(home / "files" / ("f" + std::to_string(i) + ".bin"));
        write(originals.back(), content);
    }
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    auto outcome = std::make_shared<ImportOutcome>();
    VaultState& vault = session->vault();
    session->tasks().run(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [&vault, originals, outcome, progress] {
            *outcome = import_files(vault, originals, "", {}, progress.get());
        },
        [this] { told.push_back("import completed"); }, progress);
    ASSERT_TRUE(wait_until([&] { return progress->snapshot().files_done >= 2; }));
    logind_lock(*standins);
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 10000));
    EXPECT_EQ(told, (std::vector<std::string>{"import completed", "locked"}));
    EXPECT_FALSE(session->tasks().busy());
    ASSERT_GT(outcome->added, 0u);
    EXPECT_LT(outcome->added, originals.size()) << "stopped before the last file";
    EXPECT_EQ(outcome->not_added, 0u);

    // In the saved index with its container, or still where it was, whole.
    const VaultIndex saved = load_index_file(session->vault().index_file, dek);
    std::size_t in_vault = 0;
    for (std::size_t i = 0; i < originals.size(); ++i) {
        const std::string name = originals[i].filename().string();
        const bool stored =
            std::any_of(saved.begin(), saved.end(), [&](const auto& e) { return e.name() == name; });
        if (stored) {
            ++in_vault;
            EXPECT_FALSE(fs::exists(originals[i])) << name;
        } else {
            ASSERT_TRUE(fs::exists(originals[i])) << name << " is neither in the vault nor where it was";
            EXPECT_EQ(fs::file_size(originals[i]), content.size()) << name;
        }
    }
    EXPECT_EQ(in_vault, outcome->added);
    std::size_t containers = 0;
    for (const auto& e : fs::directory_iterator(session->vault().vault_dir))
        if (e.path().extension() == ".enc" && e.path().filename() != "vault_index.enc" &&
            e.path().filename() != "vault_index.prev.enc")
            ++containers;
    EXPECT_EQ(containers, in_vault) << "no container without its node";

    // Later tasks still run.
    bool ran = false;
    session->tasks().run(
        QStringLiteral("t"), QStringLiteral("m"), [] {}, [&ran] { ran = true; });
    EXPECT_TRUE(wait_until([&] { return ran; }));
}

// Sleep while a lock the user started still runs (its work waits for an
// application still writing its copy): the delay lock stays until the lock
// has finished, then goes, the change sealed back; or, when logind's longest
// delay runs out first, it goes then, the lock going on.
struct SleepDuringALockCase {
    const char* name;
    std::optional<quint64> sleep_delay_usec;  // logind's longest delay
    bool lock_ends_first;
};

void PrintTo(const SleepDuringALockCase& c, std::ostream* out) { *out << c.name; }

class SleepDuringALock : public LockTriggersTest,
                         public ::testing::WithParamInterface<SleepDuringALockCase> {};

TEST_P(SleepDuringALock, HoldsTheDelayUntilTheLockEndsOrLogindStopsWaiting) {
    const SleepDuringALockCase& c = GetParam();
    start(true, c.sleep_delay_usec);
    open();
    ASSERT_TRUE(wait_until([&] { return holds_delay(); }, 5000));
    const std::string id = store("notes.txt", "before");
    const fs::path copy = open_copy(id);
    const int writer = ::open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string changed = "saved while the lock waited";
    ASSERT_EQ(::write(writer, changed.data(), changed.size()), static_cast<ssize_t>(changed.size()));

    session->lock();  // the user's lock: its work waits for the writer
    ASSERT_EQ(session->state(), State::Locking);
    ASSERT_TRUE(session->tasks().busy());
    QElapsedTimer timer;
    timer.start();
    standins->prepare_for_sleep(true);

    if (c.lock_ends_first) {
        wait_until([] { return false; }, 600);
        EXPECT_EQ(session->state(), State::Locking) << "the lock still runs";
        EXPECT_TRUE(triggers->holds_sleep_delay()) << "the machine waits for the lock";
        EXPECT_TRUE(holds_delay());
        ::close(writer);
        ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 5000));
        EXPECT_FALSE(triggers->holds_sleep_delay());
        EXPECT_TRUE(wait_until([&] { return !holds_delay(); }, 2000)) << "released once locked";
        EXPECT_EQ(stored_content(id), changed);
    } else {
        ASSERT_TRUE(wait_until([&] { return !triggers->holds_sleep_delay(); }, 3000));
        const qint64 ms = timer.elapsed();
        EXPECT_GE(ms, 300) << "held until logind's delay ran out";
        EXPECT_EQ(session->state(), State::Locking) << "the lock goes on";
        EXPECT_TRUE(wait_until([&] { return !holds_delay(); }, 2000));
        ::close(writer);
        ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked; }, 5000));
    }
    EXPECT_EQ(told, (std::vector<std::string>{"locked"}));
}

INSTANTIATE_TEST_SUITE_P(Delays, SleepDuringALock,
                         ::testing::Values(SleepDuringALockCase{"TheLockEndsFirst", std::nullopt, true},
                                           SleepDuringALockCase{"LogindsDelayRunsOutFirst", 400'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten changed opened copies of 10 MiB: sealed back, and the delay lock
// released, well within logind's 5 s.
TEST_F(LockTriggersTest, SleepWithTenChangedLargeCopiesReleasesWithinTwoSeconds) {
    start();
    open();
    ASSERT_TRUE(wait_until([&] { return holds_delay(); }, 5000));
    struct Opened {
        std::string id;
        fs::path copy;
        std::string changed;
    };
    std::vector<Opened> opened;
    std::string content(10 << 20, 'o');
    for (int i = 0; i < 10; ++i) {
        content[0] = static_cast<char>('0' + i);
        const std::string id = store("big" + std::to_string(i) + ".dat", content);
        std::string changed = content;
        changed[1] = 'C';
        opened.push_back({id, open_copy(id), changed});
    }
    for (const Opened& o : opened) write(o.copy, o.changed);
    QThread::msleep(40);  // past the copies' settle time

    QElapsedTimer timer;
    timer.start();
    standins->prepare_for_sleep(true);
    ASSERT_TRUE(wait_until([&] { return !triggers->holds_sleep_delay(); }, 10000));
    const qint64 ms = timer.elapsed();
    std::cout << "[ figure ] PrepareForSleep(true) to the delay lock's release, 10 x 10 MiB changed copies: "
              << ms << " ms" << std::endl;
    RecordProperty("sleep_to_release_ms", static_cast<int>(ms));
    EXPECT_LE(ms, 2000);
    EXPECT_TRUE(wait_until([&] { return !holds_delay(); }, 2000));
    EXPECT_EQ(session->state(), State::Locked);
    for (const Opened& o : opened) {
        EXPECT_FALSE(fs::exists(o.copy));
        EXPECT_TRUE(stored_content(o.id) == o.changed) << o.id;
    }
}

// --- Without the services ---------------------------------------------------------

// A session without logind or screen savers (a bare X server), or without
// any bus: no trigger, no word, and the vault works as before.
TEST_F(LockTriggersTest, NoServicesOrNoBusIsQuiet) {
    PrivateBus empty_system(QStringLiteral("empty-system")), empty_session(QStringLiteral("empty-session"));
    ASSERT_TRUE(empty_system.ok() && empty_session.ok());
    const QDBusConnection none(QStringLiteral("no-such-bus"));
    struct Case {
        const char* name;
        QDBusConnection system, session_bus;
    };
    for (const Case& c : {Case{"empty buses", empty_system.connection(), empty_session.connection()},
                          Case{"no bus", none, none}}) {
        ::testing::internal::CaptureStdout();
        LockTriggers t(c.system, c.session_bus);
        bool ready = false;
        QObject::connect(&t, &LockTriggers::ready, [&ready] { ready = true; });
        t.start();
        EXPECT_TRUE(wait_until([&] { return ready; }, 5000)) << c.name;
        t.hold_sleep_delay();
        wait_until([] { return false; }, 200);
        EXPECT_FALSE(t.holds_sleep_delay()) << c.name;
        EXPECT_TRUE(t.session_path().isEmpty()) << c.name;
        t.release_sleep_delay();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    }
}

}  // namespace
}  // namespace calcvault
