// The vault's life without any window: unlock, lock, a lock that cannot save,
// the close request (also during a task), the unattended end, and one program
// per vault folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "operations/extract.h"
#include "operations/health_repair.h"
#include "operations/import.h"
#include "operations/progress.h"
#include "platform/files.h"
#include "session/single_instance.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/failing_calls.h"
#include "support/made_vault.h"
#include "support/qt_wait.h"
#include "support/this_system.h"
#include "vault/health_check.h"
#include "vault/random.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;
using State = VaultSession::State;
using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        home = testing::fresh_home("calcvault-session-");
        dek = testing::make_vault(home);
    }
    ~SessionTest() override {
        session.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    VaultSession& start() {
        session = std::make_unique<VaultSession>(home);
        VaultSession* s = session.get();
        QObject::connect(s, &VaultSession::locked, [this] { told.push_back("locked"); });
        QObject::connect(s, &VaultSession::close_ready, [this] { told.push_back("close ready"); });
        QObject::connect(s, &VaultSession::lock_failed, [this](const LockReport& r, bool for_close) {
            told.push_back(std::string("lock failed") + (for_close ? " for close" : "") +
                           (r.save_error ? ", index unsaved" : ""));
        });
        QObject::connect(s, &VaultSession::lock_forced,
                         [this](const std::vector<KeptCopy>&, bool) { told.push_back("lock forced"); });
        QObject::connect(&s->tasks(), &TaskRunner::task_started,
                         [this](const QString& title, const QString&, const std::shared_ptr<TaskProgress>&) {
                             tasks_started.push_back(title.toStdString());
                         });
        return *s;
    }

    void open() {
        session->open(dek);
        ASSERT_EQ(session->state(), State::Unlocked);
    }

    void add_folder(const std::string& name) { session->vault().add_folder(name, ""); }

    std::vector<std::string> saved_names() {
        std::vector<std::string> names;
        for (const auto& e : load_index_file(session->vault().index_file, dek))
            names.push_back(std::string(e.name().value_or("")));
        std::sort(names.begin(), names.end());
        return names;
    }

    // A folder with something inside where the index goes: a save cannot
    // replace it.
    void block_the_index() {
        fs::remove(session->vault().index_file);
        fs::create_directories(session->vault().index_file / "inside");
    }
    void unblock_the_index() { fs::remove_all(session->vault().index_file); }

    bool idle() { return !session->tasks().busy(); }

    fs::path home;
    SecureBytes dek;
    std::unique_ptr<VaultSession> session;
    std::vector<std::string> told;
    std::vector<std::string> tasks_started;
};

TEST_F(SessionTest, LockSavesTheIndexWipesTheKeyAndEmptiesTheCopiesFolder) {
    start();
    EXPECT_EQ(session->state(), State::Locked);
    open();
    add_folder("תמונות");
    session->lock();
    EXPECT_EQ(session->state(), State::Locking);
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
    EXPECT_EQ(told, (std::vector<std::string>{"locked"}));
    EXPECT_EQ(tasks_started, (std::vector<std::string>{"נועל כספת"}));
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_TRUE(session->vault().dek_copy().empty());
    EXPECT_EQ(session->vault().node_count(), 0u);
    EXPECT_TRUE(fs::is_empty(session->vault().temp_dir));
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"תמונות"}));
}

TEST_F(SessionTest, ReadersUnsealInMemoryOnlyWhileTheVaultIsOpen) {
    start();
    std::vector<std::string> order;
    QObject listener;  // goes before the session, whose end says lock_started() again
    QObject::connect(session.get(), &VaultSession::lock_started, &listener,
                     [&] { order.push_back("lock started"); });
    QObject::connect(session.get(), &VaultSession::locked, &listener, [&] { order.push_back("locked"); });
    open();
    const std::string plain(3 * 1000 * 1000 + 17, 'x');
    const std::string container = random_uuid();
    seal_from_memory(dek, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                     session->vault().vault_dir / container);
    session->vault().add_node(file_node("f1", "a.txt", "", container, "3 MB", std::nullopt));
    const std::string folder = session->vault().add_folder("תיקייה", "");

    std::unique_ptr<SealedReader> reader = session->open_reader("f1");
    ASSERT_EQ(reader->size(), plain.size());
    std::string tail(20, '\0');
    EXPECT_EQ(reader->read(plain.size() - 17, std::span(reinterpret_cast<std::uint8_t*>(tail.data()), 20)),
              17u);
    EXPECT_EQ(tail.substr(0, 17), std::string(17, 'x'));
    EXPECT_THROW(session->open_reader(folder), std::runtime_error);
    EXPECT_THROW(session->open_reader("no such id"), std::runtime_error);

    session->lock();
    EXPECT_THROW(session->open_reader("f1"), std::runtime_error);
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"lock started", "locked"}));
    EXPECT_THROW(session->open_reader("f1"), std::runtime_error);
}

TEST_F(SessionTest, CloseWhileUnlockedLocksFirstThenEnds) {
    start();
    open();
    add_folder("A");
    session->request_close();
    EXPECT_EQ(session->state(), State::Closing);
    EXPECT_FALSE(session->closed());
    session->request_close();  // a second request during the close's lock
    ASSERT_TRUE(wait_until([&] { return session->closed(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(told, (std::vector<std::string>{"locked", "close ready"}));
    EXPECT_EQ(tasks_started, (std::vector<std::string>{"נועל כספת"}));
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"A"}));
}

TEST_F(SessionTest, CloseWhileLockedEndsAtOnce) {
    start();
    session->request_close();
    EXPECT_TRUE(session->closed());
    EXPECT_EQ(told, (std::vector<std::string>{"close ready"}));
    EXPECT_TRUE(tasks_started.empty());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
    EXPECT_TRUE(fs::exists(session->vault().index_file));
}

TEST_F(SessionTest, CloseRequestsDuringATaskAreCarriedOutOnceAfterIt) {
    start();
    open();
    std::atomic<bool> release{false};
    bool completed = false;
    session->tasks().run(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [&] {
            while (!release) std::this_thread::sleep_for(2ms);
        },
        [&] { completed = true; });
    session->request_close();
    session->request_close();
    QCoreApplication::processEvents();
    EXPECT_EQ(session->state(), State::Unlocked);
    EXPECT_TRUE(fs::exists(session->vault().temp_dir));
    release = true;
    ASSERT_TRUE(wait_until([&] { return session->closed(); }));
    EXPECT_TRUE(completed);
    EXPECT_EQ(tasks_started, (std::vector<std::string>{"מצפין נתונים", "נועל כספת"}));
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));
}

// A lock that cannot save keeps the vault open and tells; what follows is
// the user's answer: keep it open, try again, or lock anyway.
TEST_F(SessionTest, AFailedLockKeepsTheVaultOpenUntilTheUserSays) {
    start();
    open();
    add_folder("unsaved");
    block_the_index();
    ::testing::internal::CaptureStdout();
    session->lock();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(told, (std::vector<std::string>{"lock failed, index unsaved"}));
    EXPECT_TRUE(session->is_unlocked());
    session->keep_open();
    EXPECT_EQ(session->state(), State::Unlocked);

    // Tried again once the index can be written: saved, and locked.
    unblock_the_index();
    session->lock();
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"unsaved"}));

    // Locked anyway: the unsaved change is lost, and told.
    open();
    add_folder("lost");
    block_the_index();
    told.clear();
    ::testing::internal::CaptureStdout();
    session->request_close();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(told, (std::vector<std::string>{"lock failed for close, index unsaved"}));
    EXPECT_EQ(session->state(), State::Closing);
    session->lock_anyway(true);
    ASSERT_TRUE(wait_until([&] { return session->closed(); }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(told, (std::vector<std::string>{"lock failed for close, index unsaved", "lock forced", "locked",
                                              "close ready"}));
    EXPECT_FALSE(session->is_unlocked());
}

// ---- The user walks away from the question of a failed lock -------------------

enum class FailedBy { users_lock, close, lock_nobody_answered };

struct FailedLockCase {
    const char* name;
    FailedBy failed_by;
    bool copy_written;  // why: an application still writes its copy (else the index cannot be saved)
};

void PrintTo(const FailedLockCase& c, std::ostream* out) { *out << c.name; }

class FailedLockQuestion : public SessionTest, public ::testing::WithParamInterface<FailedLockCase> {
protected:
    void SetUp() override {
        if (GetParam().copy_written && testing::kWindows)
            GTEST_SKIP() << "Windows does not tell whether a file is open for writing";
        start();
        WatcherOptions options;
        options.settle = 20ms;
        options.probe_interval = 20ms;
        options.write_patience = 100ms;
        options.is_released = [](const fs::path&) { return false; };  // the application keeps its copy
        options.open_copy = [this](const fs::path& copy) {
            std::lock_guard g(copies_lock);
            copies.push_back(copy);
        };
        session->set_watcher_options(options);
        open();
    }

    // Stores a file, opens it as a double click does, and has an application
    // write its copy and keep writing (the writer stays open).
    void write_a_copy_and_keep_it_open() {
        fs::create_directories(home / "files");
        std::ofstream(home / "files" / "notes.txt") << "before";
        ASSERT_EQ(import_files(session->vault(), {home / "files" / "notes.txt"}, "").added, 1u);
        const Node node = session->vault().nodes().back();
        session->file_watchers().open_file_watchdog(node.id, node);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard g(copies_lock);
            return !copies.empty();
        }));
        writer = std::make_unique<std::ofstream>(copies.back(), std::ios::binary | std::ios::trunc);
        *writer << kChanged;
        writer->flush();
    }

    // What the saved index's one file holds.
    std::string stored_content() {
        for (const auto& n : load_index_file(session->vault().index_file, dek)) {
            if (!n.is_file()) continue;
            const fs::path out = home / "check";
            stream_decrypt(dek, session->vault().vault_dir / std::string(n.text(Field::enc_file).value()),
                           out);
            std::ifstream in(out, std::ios::binary);
            return {std::istreambuf_iterator<char>(in), {}};
        }
        return "<none>";
    }

    static constexpr const char* kChanged = "changed while the question waited";
    std::mutex copies_lock;
    std::vector<fs::path> copies;
    std::unique_ptr<std::ofstream> writer;
};

// A lock failed and its question waits for the user, who has walked away:
// the screen lock or sleep tries the lock's work again. With the cause still
// there the vault stays open and the question stays, told once; once the
// cause has gone the vault locks (and a close asked for goes on), and the
// question's answer, arriving after that, does nothing.
TEST_P(FailedLockQuestion, ALockNobodyAnswersTriesAgainAndLocksOnceTheCauseHasGone) {
    const FailedLockCase& c = GetParam();
    add_folder("unsaved");
    if (c.copy_written)
        write_a_copy_and_keep_it_open();
    else
        block_the_index();
    ::testing::internal::CaptureStdout();
    switch (c.failed_by) {
        case FailedBy::users_lock:
            session->lock();
            break;
        case FailedBy::close:
            session->request_close();
            break;
        case FailedBy::lock_nobody_answered:
            EXPECT_FALSE(session->lock_unattended(100ms));
            break;
    }
    ASSERT_TRUE(wait_until([&] { return idle() && !told.empty(); }));
    const bool closing = c.failed_by == FailedBy::close;
    const std::string failed = std::string("lock failed") + (closing ? " for close" : "") +
                               (c.copy_written ? "" : ", index unsaved");
    ASSERT_EQ(told, (std::vector<std::string>{failed}));
    const State asking = closing ? State::Closing : State::Locking;
    ASSERT_EQ(session->state(), asking);

    // Tried again with the cause still there.
    EXPECT_FALSE(session->lock_unattended(100ms));
    wait_until([] { return false; }, 50);
    EXPECT_TRUE(session->is_unlocked());
    EXPECT_FALSE(session->vault().dek_copy().empty());
    EXPECT_EQ(session->state(), asking);
    EXPECT_EQ(told, (std::vector<std::string>{failed})) << "the question stays, told once";

    // The cause gone: the next trigger locks.
    if (c.copy_written)
        writer.reset();
    else
        unblock_the_index();
    EXPECT_TRUE(session->lock_unattended());
    QCoreApplication::processEvents();
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_TRUE(session->vault().dek_copy().empty());
    const State after = closing ? State::Ended : State::Locked;
    EXPECT_EQ(session->state(), after);
    std::vector<std::string> expected{failed, "locked"};
    if (closing) expected.push_back("close ready");
    EXPECT_EQ(told, expected);
    if (c.copy_written) {
        EXPECT_EQ(stored_content(), kChanged) << "the change is sealed back";
        EXPECT_EQ(saved_names(), (std::vector<std::string>{"notes.txt", "unsaved"}));
    } else {
        EXPECT_EQ(saved_names(), (std::vector<std::string>{"unsaved"}));
    }

    // The question's answer, arriving late.
    const std::size_t started = tasks_started.size();
    session->keep_open();
    session->lock_anyway(!c.copy_written);
    wait_until([&] { return !idle(); }, 100);
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(session->state(), after);
    EXPECT_EQ(told, expected) << "nothing forced, nothing locked again";
    EXPECT_EQ(tasks_started.size(), started);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedLockQuestion,
    ::testing::Values(FailedLockCase{"UsersLockIndexUnsaved", FailedBy::users_lock, false},
                      FailedLockCase{"UsersLockCopyStillWritten", FailedBy::users_lock, true},
                      FailedLockCase{"CloseIndexUnsaved", FailedBy::close, false},
                      FailedLockCase{"LockNobodyAnsweredIndexUnsaved", FailedBy::lock_nobody_answered, false},
                      FailedLockCase{"LockNobodyAnsweredCopyStillWritten", FailedBy::lock_nobody_answered,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's session ends: the running task is asked to stop and waited for,
// its work saved, its completion and the queue dropped; nothing starts
// afterwards, and a second end does nothing.
// An opened copy that cannot be destroyed at the lock (an application holds
// it without letting it be removed: its rename away is refused): nothing of
// the vault is lost, so the vault locks, and the user is told which copy
// stays and that it will go at the next lock or start; the next lock
// destroys it once it can.
TEST_F(SessionTest, ALockNamesTheCopiesItCouldNotDestroyAndTheNextLockDestroysThem) {
    start();
    std::vector<std::vector<std::string>> named;
    QObject::connect(session.get(), &VaultSession::copies_not_destroyed,
                     [&named](const std::vector<std::string>& names) { named.push_back(names); });
    WatcherOptions options;
    options.open_copy = [](const fs::path&) {};  // the application holds it
    session->set_watcher_options(options);
    open();
    std::string id;
    {
        const std::string content = "held by its application";
        const std::string enc = random_uuid() + ".enc";
        seal_from_memory(dek, std::vector<std::uint8_t>(content.begin(), content.end()),
                         session->vault().vault_dir / enc);
        id = random_uuid();
        session->vault().add_node(file_node(id, "חוזה.docx", "root", enc, "1", std::nullopt));
    }
    session->file_watchers().open_file_watchdog(id, *session->vault().find(id));
    ASSERT_TRUE(wait_until([&] { return session->file_watchers().registered_copies().size() == 1; }));
    const fs::path copy = session->file_watchers().registered_copies().begin()->first;
    {
        // The lock's first rename is the copy's, on its way out.
        testing::FailingCalls held(platform::FileCall::rename, {1}, std::errc::device_or_resource_busy);
        session->lock();
        ASSERT_TRUE(wait_until([&] { return idle(); }));
    }
    EXPECT_EQ(told, std::vector<std::string>{"locked"});
    EXPECT_EQ(named, (std::vector<std::vector<std::string>>{{"חוזה.docx"}}));
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(session->file_watchers().registered_copies().contains(copy));

    open();
    session->lock();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(told, (std::vector<std::string>{"locked", "locked"}));
    EXPECT_EQ(named.size(), 1u);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(session->file_watchers().registered_copies().empty());
}

TEST_F(SessionTest, EndUnattendedSavesWhatTheTaskDidAndStartsNothingAfter) {
    start();
    open();
    bool completed = false;
    std::atomic<bool> queued_ran{false};
    VaultState& vault = session->vault();
    session->tasks().run(
        QStringLiteral("מצפין נתונים"), QStringLiteral("אנא המתן..."),
        [&vault] {
            std::this_thread::sleep_for(200ms);
            vault.add_folder("from the task", "");
        },
        [&] { completed = true; });
    session->tasks().run(QStringLiteral("queued"), QStringLiteral("m"), [&] { queued_ran = true; });
    EXPECT_TRUE(session->end_unattended());
    QCoreApplication::processEvents();
    EXPECT_EQ(session->state(), State::Ended);
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"from the task"}));
    EXPECT_FALSE(completed);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_FALSE(fs::exists(session->vault().temp_dir));

    EXPECT_FALSE(session->end_unattended());
    session->lock();
    session->request_close();
    QCoreApplication::processEvents();
    EXPECT_EQ(tasks_started, (std::vector<std::string>{"מצפין נתונים"}));
    EXPECT_TRUE(told.empty());
}

// A session destroyed while unlocked, without a close, still does the
// lock's work and the close's clean-up.
TEST_F(SessionTest, DestroyedWhileUnlockedStillSavesAndCleansUp) {
    start();
    open();
    add_folder("B");
    const fs::path temp = session->vault().temp_dir;
    session.reset();
    EXPECT_FALSE(fs::exists(temp));
    VaultState vs(home);
    std::vector<std::string> names;
    for (const auto& e : load_index_file(vs.index_file, dek))
        names.push_back(std::string(e.name().value_or("")));
    EXPECT_EQ(names, (std::vector<std::string>{"B"}));
}

TEST_F(SessionTest, ASecondSessionOnAHeldVaultFolderThrowsHavingTouchedNothing) {
    start();
    const fs::path leftover = session->vault().temp_dir / "opened-copy.txt";
    { std::ofstream(leftover) << "p"; }
    EXPECT_THROW(VaultSession{home}, VaultInUse);
    EXPECT_TRUE(fs::exists(leftover));
}

// ---- A lock nobody answers, during a long file ----------------------------------

// A disk that writes large pieces slowly: each write of a quarter of a MiB or
// more (a sealed stream writes its batches so) takes 60 ms, so that a file of
// 40 MiB takes seconds to seal or unseal, as a file of gigabytes does on a
// fast disk.
class SlowWrites final : public platform::FileCallWatch {
public:
    Verdict before(platform::FileCall call, std::size_t bytes) noexcept override {
        if (call == platform::FileCall::write && bytes >= (std::size_t{256} << 10))
            std::this_thread::sleep_for(60ms);
        return {};
    }
    void flushed(platform::FileCall, std::intptr_t) noexcept override {}
};

enum class LongWork { import_files, import_folder, extraction };

struct StopMidFileCase {
    const char* name;
    LongWork work;
    void (*trigger)(VaultSession&);
    State after;
    bool completes;  // the task's completion runs
};

void PrintTo(const StopMidFileCase& c, std::ostream* out) { *out << c.name; }

class StopMidFile : public SessionTest, public ::testing::WithParamInterface<StopMidFileCase> {
protected:
    ~StopMidFile() override {
        session.reset();
        platform::set_file_call_watch(nullptr);
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }

    // The containers in the vault folder, and those the saved index lists.
    std::vector<std::string> containers_present() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(session->vault().vault_dir)) {
            const std::string name = e.path().filename().string();
            if (e.path().extension() == ".enc" && name.rfind("vault_index", 0) != 0) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> containers_listed() {
        std::vector<std::string> out;
        for (const auto& n : load_index_file(session->vault().index_file, dek))
            if (n.is_file()) out.push_back(std::string(n.text(Field::enc_file).value_or("")));
        std::sort(out.begin(), out.end());
        return out;
    }

    SlowWrites slow;
};

// The screen lock, sleep or the session's end while a large file is being
// sealed in or unsealed out: the task stops in the middle of that file, so
// that the key is gone within the system's delay; the file stays where it
// was (its original, or its container and node), nothing half made is left,
// and the file finished before it is done and kept.
TEST_P(StopMidFile, StopsWithinTheFileInHandAndKeepsWhatWasDone) {
    const StopMidFileCase& c = GetParam();
    const bool extracting = c.work == LongWork::extraction;
    start();
    open();
    // A folder's own files are imported before its folders'.
    const fs::path files = home / "files";
    const fs::path out = home / "out";
    fs::create_directories(files / "sub");
    fs::create_directories(out);
    const std::string small = "finished before the lock";
    std::string large(40 << 20, 'L');
    large[12345] = 'x';
    const std::vector<fs::path> originals{files / "small.txt", files / "sub" / "large.bin"};
    write(originals[0], small);
    write(originals[1], large);
    std::vector<std::string> ids;
    VaultState& vault = session->vault();
    if (extracting) {
        ASSERT_EQ(import_files(vault, originals, "").added, 2u);
        for (const char* name : {"small.txt", "large.bin"})
            for (const Node& n : vault.nodes())
                if (n.name == name) ids.push_back(n.id);
        ASSERT_EQ(ids.size(), 2u);
    }

    platform::set_file_call_watch(&slow);
    auto progress = std::make_shared<TaskProgress>(/*cancellable=*/true);
    bool completed = false;
    session->tasks().run(
        QStringLiteral("t"), QStringLiteral("m"),
        [&, progress] {
            switch (c.work) {
                case LongWork::import_files:
                    import_files(vault, originals, "", {}, progress.get());
                    break;
                case LongWork::import_folder:
                    import_directory(vault, files, "", {}, progress.get());
                    break;
                case LongWork::extraction:
                    _extract_nodes_recursive(vault, ids, out, false, progress.get(),
                                             &session->file_watchers());
                    vault.save_index();
                    break;
            }
        },
        [&completed] { completed = true; }, progress);
    // The large file is on its way.
    ASSERT_TRUE(wait_until([&] { return progress->snapshot().bytes_done > small.size() + (1 << 20); }));
    ASSERT_LT(progress->snapshot().bytes_done, large.size() / 2) << "the disk is not slow enough";

    const auto t0 = std::chrono::steady_clock::now();
    c.trigger(*session);
    const auto took = std::chrono::steady_clock::now() - t0;
    platform::set_file_call_watch(nullptr);
    EXPECT_LT(took, 3s) << c.name << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(session->state(), c.after);
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_TRUE(session->vault().dek_copy().empty());
    EXPECT_FALSE(session->tasks().busy());
    EXPECT_EQ(completed, c.completes);

    // Nothing half made: every container is listed, every one listed there.
    EXPECT_EQ(containers_present(), containers_listed());
    if (extracting) {
        EXPECT_EQ(saved_names(), (std::vector<std::string>{"large.bin"}));
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(out)) written.push_back(e.path().filename().string());
        EXPECT_EQ(written, (std::vector<std::string>{"small.txt"})) << "no half extracted file";
        EXPECT_EQ(read(out / "small.txt"), small);
        ASSERT_EQ(containers_listed().size(), 1u);
        const fs::path check = home / "check";
        stream_decrypt(dek, vault.vault_dir / containers_listed()[0], check);
        EXPECT_TRUE(read(check) == large) << "the container stays whole";
    } else {
        EXPECT_EQ(saved_names(), c.work == LongWork::import_folder
                                     ? (std::vector<std::string>{"files", "small.txt", "sub"})
                                     : (std::vector<std::string>{"small.txt"}));
        EXPECT_FALSE(fs::exists(originals[0]));
        EXPECT_TRUE(read(originals[1]) == large) << "the original stays whole where it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Walks, StopMidFile,
    ::testing::Values(StopMidFileCase{"ImportScreenLock", LongWork::import_files,
                                      [](VaultSession& s) { s.lock_unattended(); }, State::Locked, true},
                      StopMidFileCase{"ImportSessionEnd", LongWork::import_files,
                                      [](VaultSession& s) { s.end_unattended(); }, State::Ended, false},
                      StopMidFileCase{"FolderImportScreenLock", LongWork::import_folder,
                                      [](VaultSession& s) { s.lock_unattended(); }, State::Locked, true},
                      StopMidFileCase{"ExtractionScreenLock", LongWork::extraction,
                                      [](VaultSession& s) { s.lock_unattended(); }, State::Locked, true},
                      StopMidFileCase{"ExtractionSessionEnd", LongWork::extraction,
                                      [](VaultSession& s) { s.end_unattended(); }, State::Ended, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An index that does not read at an unlock ---------------------------------

// A vault with a passcode and a few files, whose index is then damaged. The
// key of a failed unlock is held until the user chooses what to open.
class DamagedIndexTest : public SessionTest {
protected:
    static constexpr const char* kPin = "2468";

    DamagedIndexTest() {
        dek = VaultState(home).key_store().create(kPin);
        VaultState vs(home);
        vs.set_dek(dek);
        for (const std::string& text : {std::string("first file"), std::string(70000, 'x')}) {
            const std::string enc = random_uuid() + ".enc";
            const std::vector<std::uint8_t> plain(text.begin(), text.end());
            seal_from_memory(dek, plain, vs.vault_dir / enc);
            vs.add_node(file_node(random_uuid(), "file " + std::to_string(text.size()) + ".txt", "", enc,
                                  human_readable_size(text.size()), "/home/u/x"));
            sizes.push_back(human_readable_size(text.size()));
        }
        vs.save_index();
    }

    VaultSession& start_and_listen() {
        VaultSession& s = start();
        QObject::connect(&s, &VaultSession::unlocked, [this] { told.push_back("unlocked"); });
        QObject::connect(&s, &VaultSession::index_unreadable, [this](const QString& detail, bool previous) {
            EXPECT_FALSE(detail.isEmpty());
            shown_detail = detail;
            told.push_back(previous ? "index unreadable, previous there" : "index unreadable, no previous");
        });
        QObject::connect(&s, &VaultSession::pending_key_dropped, [this] { told.push_back("key dropped"); });
        return s;
    }

    void damage_the_index() {
        std::fstream f(session->vault().index_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(20);  // flipped, not set: a set byte may already hold that value
        const char byte = static_cast<char>(f.get() ^ 0x5a);
        f.seekp(20);
        f.put(byte);
        ASSERT_TRUE(f.good());
    }

    // Every file of the vault folder and what it holds.
    std::map<std::string, std::string> vault_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(session->vault().vault_dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            out[fs::relative(e.path(), session->vault().vault_dir).string()] =
                e.is_regular_file() ? std::string(std::istreambuf_iterator<char>(in), {}) : "<not a file>";
        }
        return out;
    }

    std::vector<std::string> sizes;
    QString shown_detail;
};

TEST_F(DamagedIndexTest, OpensFromThePreviousGenerationWhenTheUserChoosesIt) {
    start_and_listen();
    open();
    add_folder("A");
    session->vault().save_index();  // the index as opened becomes the previous one
    session->lock();
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
    told.clear();
    damage_the_index();
    const auto before = vault_files();

    EXPECT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    EXPECT_EQ(told, (std::vector<std::string>{"index unreadable, previous there"}));
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_EQ(session->state(), State::Locked);
    EXPECT_TRUE(session->has_pending_key());
    EXPECT_EQ(vault_files(), before);

    ASSERT_TRUE(session->open_previous_index());
    EXPECT_EQ(told.back(), "unlocked");
    EXPECT_EQ(session->state(), State::Unlocked);
    EXPECT_FALSE(session->has_pending_key());
    EXPECT_EQ(session->vault().node_count(), 3u);  // the two files and "A"

    // The lock writes a whole index; the damaged one is kept nowhere.
    session->lock();
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"A", "file 10.txt", "file 70000.txt"}));
    EXPECT_EQ(load_index_file(session->vault().previous_index_file, dek).size(), 3u);
}

TEST_F(DamagedIndexTest, WithoutAPreviousGenerationAnEmptyIndexBringsEveryContainerBack) {
    start_and_listen();
    damage_the_index();
    const auto before = vault_files();
    ASSERT_FALSE(fs::exists(session->vault().previous_index_file));

    EXPECT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    EXPECT_EQ(told, (std::vector<std::string>{"index unreadable, no previous"}));
    EXPECT_FALSE(session->open_previous_index());
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_TRUE(session->has_pending_key());

    session->open_empty_index();
    EXPECT_EQ(told.back(), "unlocked");
    EXPECT_TRUE(session->is_unlocked());
    EXPECT_EQ(session->vault().node_count(), 0u);
    EXPECT_EQ(vault_files(), before);  // nothing written until something saves

    std::vector<std::string> orphans;
    for (const HealthFinding& f : check_vault(session->vault(), dek, session->vault().nodes()).findings)
        if (f.issue == HealthIssue::orphan_container && f.readable) orphans.push_back(f.container);
    ASSERT_EQ(orphans.size(), 2u);
    const RepairReport report = bring_back_orphans(session->vault(), dek, orphans);
    EXPECT_TRUE(report.all_done());

    // Every container listed again, in a readable index; the damaged one
    // became no previous generation.
    std::vector<std::string> saved_sizes;
    for (const auto& n : load_index_file(session->vault().index_file, dek))
        if (n.is_file()) saved_sizes.push_back(std::string(n.size().value_or("")));
    std::sort(saved_sizes.begin(), saved_sizes.end());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(saved_sizes, sizes);
    EXPECT_FALSE(fs::exists(session->vault().previous_index_file));
    EXPECT_TRUE(check_vault(session->vault(), dek, session->vault().nodes()).healthy());
}

TEST_F(DamagedIndexTest, DecliningWipesTheKeyAndLeavesTheDiskAsItWas) {
    start_and_listen();
    damage_the_index();
    const auto before = vault_files();

    EXPECT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    session->drop_pending_key();
    EXPECT_FALSE(session->has_pending_key());
    EXPECT_FALSE(session->open_previous_index());
    session->open_empty_index();
    EXPECT_FALSE(session->is_unlocked());
    EXPECT_EQ(session->state(), State::Locked);
    EXPECT_EQ(told, (std::vector<std::string>{"index unreadable, no previous"}));
    EXPECT_EQ(vault_files(), before);

    // The wrong passcode still holds nothing back; the right one asks again.
    EXPECT_EQ(session->unlock("1111"), PasscodeEntry::Keys::Unlock::wrong);
    EXPECT_FALSE(session->has_pending_key());
    EXPECT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    EXPECT_TRUE(session->has_pending_key());
    EXPECT_EQ(vault_files(), before);
}

struct MissingListCase {
    const char* name;
    bool previous;         // a previous generation was saved before the list went missing
    bool choose_previous;  // the user opens it (else: an empty list)
    const char* told;
};

void PrintTo(const MissingListCase& c, std::ostream* os) { *os << c.name; }

class MissingListTest : public DamagedIndexTest, public ::testing::WithParamInterface<MissingListCase> {};

// "vault_index.enc" gone from a vault that holds files: the unlock asks as for
// a damaged list and says in Hebrew that it is missing; nothing on the disk
// changes until the user chooses, and an empty list the user agreed to
// leaves the previous generation as it is.
TEST_P(MissingListTest, AsksAsForADamagedListAndSaysItIsMissing) {
    const MissingListCase& c = GetParam();
    start_and_listen();
    std::string detail;
    QObject::connect(session.get(), &VaultSession::index_unreadable,
                     [&detail](const QString& d, bool) { detail = d.toStdString(); });
    if (c.previous) {
        open();
        add_folder("A");
        session->vault().save_index();
        session->lock();
        ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
        told.clear();
    }
    fs::remove(session->vault().index_file);
    const auto before = vault_files();

    EXPECT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    EXPECT_EQ(told, (std::vector<std::string>{c.told}));
    EXPECT_EQ(detail, "רשימת הקבצים (vault_index.enc) חסרה בתיקיית הכספת: הקובץ נמחק או הועבר");
    EXPECT_TRUE(session->has_pending_key());
    EXPECT_EQ(vault_files(), before);

    if (c.choose_previous) {
        ASSERT_TRUE(session->open_previous_index());
        EXPECT_EQ(session->vault().node_count(), 3u);  // the two files and "A"
    } else {
        session->open_empty_index();
        EXPECT_EQ(session->vault().node_count(), 0u);
    }
    session->lock();
    ASSERT_TRUE(wait_until([&] { return session->state() == State::Locked && idle(); }));
    EXPECT_EQ(saved_names(), c.choose_previous
                                 ? (std::vector<std::string>{"A", "file 10.txt", "file 70000.txt"})
                                 : std::vector<std::string>{});
    const auto previous_in = [](const std::map<std::string, std::string>& files) {
        const auto it = files.find("vault_index.prev.enc");
        return it == files.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(previous_in(vault_files()), previous_in(before));
}

INSTANTIATE_TEST_SUITE_P(
    Session, MissingListTest,
    ::testing::Values(MissingListCase{"PreviousChosen", true, true, "index unreadable, previous there"},
                      MissingListCase{"EmptyChosenBesideThePrevious", true, false,
                                      "index unreadable, previous there"},
                      MissingListCase{"ContainersOnly", false, false, "index unreadable, no previous"}),
    [](const ::testing::TestParamInfo<MissingListCase>& info) { return std::string(info.param.name); });

// The question shows the cause in the user's words; the technical line, with
// the index's path, goes to standard output only.
TEST_F(DamagedIndexTest, TheCauseShownIsHebrewAndThePathGoesToStandardOutputOnly) {
    start_and_listen();
    damage_the_index();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown_detail.toStdString(), "הרשימה פגומה, או שאינה שייכת לסיסמה הזאת");
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    EXPECT_NE(out.find(session->vault().index_file.string()), std::string::npos) << out;
    EXPECT_NE(out.find("failed authentication"), std::string::npos) << out;
}

// A lock trigger while the question about the unreadable index waits: the key
// goes at once, the question is told to close, and an answer that still
// arrives opens nothing.
struct WalkAway {
    const char* name;
    void (*trigger)(VaultSession&);
    State after;
};

void PrintTo(const WalkAway& c, std::ostream* out) { *out << c.name; }

class KeyPendingAtALock : public DamagedIndexTest, public ::testing::WithParamInterface<WalkAway> {};

TEST_P(KeyPendingAtALock, DropsTheKeyAndOpensNothingAfterwards) {
    const WalkAway& c = GetParam();
    start_and_listen();
    fs::copy_file(session->vault().index_file, session->vault().previous_index_file);
    damage_the_index();
    // The vault's own files (the session's end also removes "SecureTemp").
    auto stored = [this] {
        auto files = vault_files();
        std::erase_if(files, [](const auto& f) { return f.first.rfind("SecureTemp", 0) == 0; });
        return files;
    };
    const auto before = stored();
    ASSERT_EQ(session->unlock(kPin), PasscodeEntry::Keys::Unlock::refused);
    ASSERT_TRUE(session->has_pending_key());

    c.trigger(*session);
    EXPECT_FALSE(session->has_pending_key()) << c.name;
    EXPECT_EQ(told, (std::vector<std::string>{"index unreadable, previous there", "key dropped"})) << c.name;
    c.trigger(*session);  // a second source of the same lock
    EXPECT_EQ(told.size(), 2u) << c.name << ": told once";

    // The user's answer, arriving late.
    EXPECT_FALSE(session->open_previous_index()) << c.name;
    session->open_empty_index();
    EXPECT_FALSE(session->is_unlocked()) << c.name;
    EXPECT_TRUE(session->vault().dek_copy().empty()) << c.name;
    EXPECT_EQ(session->state(), c.after) << c.name;
    EXPECT_EQ(told.size(), 2u) << c.name << ": nothing unlocked";
    EXPECT_EQ(stored(), before) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, KeyPendingAtALock,
    ::testing::Values(WalkAway{"ScreenLockOrSleep", [](VaultSession& s) { s.lock_unattended(); },
                               State::Locked},
                      WalkAway{"SessionEnd", [](VaultSession& s) { s.end_unattended(); }, State::Ended},
                      WalkAway{"LockRequest", [](VaultSession& s) { s.lock(); }, State::Locked}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calcvault
