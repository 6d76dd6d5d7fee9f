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
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "operations/progress.h"
#include "session/single_instance.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/made_vault.h"
#include "support/qt_wait.h"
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

// The user's session ends: the running task is asked to stop and waited for,
// its work saved, its completion and the queue dropped; nothing starts
// afterwards, and a second end does nothing.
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

}  // namespace
}  // namespace calcvault
