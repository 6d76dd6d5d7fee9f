// The task runner: one background task at a time, completions on the
// runner's thread, a completion never outliving its context, and the end
// that stops what runs and drops what waits.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "operations/progress.h"
#include "session/task_runner.h"
#include "support/qt_wait.h"

namespace calcvault {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;

// What happened, in order, from any thread.
class Journal {
public:
    void note(std::string what) {
        std::lock_guard<std::mutex> g(m_);
        entries_.push_back(std::move(what));
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> g(m_);
        return entries_;
    }
    std::size_t size() const { return entries().size(); }

private:
    mutable std::mutex m_;
    std::vector<std::string> entries_;
};

struct RunnerTest : ::testing::Test {
    RunnerTest() {
        QObject::connect(&runner, &TaskRunner::task_started,
                         [this](const QString& title, const QString&, const std::shared_ptr<TaskProgress>&) {
                             journal.note("started " + title.toStdString());
                         });
        QObject::connect(&runner, &TaskRunner::task_finished, [this] { journal.note("finished"); });
        QObject::connect(&runner, &TaskRunner::idle, [this] { journal.note("idle"); });
    }
    Journal journal;
    TaskRunner runner;
};

TEST_F(RunnerTest, OneTaskAtATimeEachCompletionBeforeTheNextStarts) {
    std::atomic<bool> release{false};
    std::thread::id worker;
    runner.run(
        QStringLiteral("one"), QStringLiteral("1"),
        [&] {
            worker = std::this_thread::get_id();
            journal.note("work 1");
            while (!release) std::this_thread::sleep_for(2ms);
        },
        [&] { journal.note("completion 1"); });
    runner.run(
        QStringLiteral("two"), QStringLiteral("2"), [&] { journal.note("work 2"); },
        [&] { journal.note("completion 2"); });
    EXPECT_TRUE(runner.busy());
    release = true;
    ASSERT_TRUE(wait_until([&] { return !runner.busy(); }));
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"started one", "work 1", "finished", "completion 1", "started two",
                                        "work 2", "finished", "completion 2", "idle"}));
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(RunnerTest, AFailingTaskWritesOneErrorLineAndStillCompletes) {
    bool completed = false;
    ::testing::internal::CaptureStdout();
    runner.run(
        QStringLiteral("t"), QStringLiteral("m"), [] { throw std::runtime_error("disk went away"); },
        [&] { completed = true; });
    const bool done = wait_until([&] { return completed; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_EQ(out, "Error: disk went away\n");
    EXPECT_FALSE(runner.busy());
}

TEST_F(RunnerTest, ACompletionWhoseContextIsGoneIsDroppedAndTheQueueGoesOn) {
    auto context = std::make_unique<QObject>();
    bool first_completed = false;
    bool second_completed = false;
    std::atomic<bool> release{false};
    runner.run(
        QStringLiteral("one"), QStringLiteral("1"),
        [&] {
            while (!release) std::this_thread::sleep_for(2ms);
        },
        [&] { first_completed = true; }, nullptr, context.get());
    runner.run(
        QStringLiteral("two"), QStringLiteral("2"), [] {}, [&] { second_completed = true; });
    context.reset();
    release = true;
    ASSERT_TRUE(wait_until([&] { return second_completed; }));
    EXPECT_FALSE(first_completed);
}

// The session's end: the running task is asked to stop (this one checks
// between its items) and waited for; its completion and the queue are
// dropped; nothing starts afterwards.
TEST_F(RunnerTest, ShutDownStopsTheRunningTaskAndDropsWhatFollows) {
    auto progress = std::make_shared<TaskProgress>();  // not cancellable by the user
    std::atomic<int> items{0};
    bool completed = false;
    std::atomic<bool> queued_ran{false};
    runner.run(
        QStringLiteral("long"), QStringLiteral("m"),
        [&items, progress] {
            for (int i = 0; i < 6000 && !progress->cancel_requested(); ++i) {
                std::this_thread::sleep_for(10ms);
                ++items;
            }
        },
        [&] { completed = true; }, progress);
    runner.run(QStringLiteral("queued"), QStringLiteral("m"), [&] { queued_ran = true; });
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    runner.shut_down();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_LT(items.load(), 6000);
    EXPECT_FALSE(runner.busy());
    EXPECT_TRUE(runner.shut());

    bool later = false;
    runner.run(QStringLiteral("after"), QStringLiteral("m"), [&] { later = true; });
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(20ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(later);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"started long"}));
}

// A lock that cannot wait: the running task is asked to stop (this one
// checks between its items) and waited for, its completion runs at once
// (what it did is shown), the queue is dropped, and the runner goes on: the
// next task runs and completes once, the stopped task's own end, still
// posted, changing nothing.
TEST_F(RunnerTest, StopRunningCompletesTheStoppedTaskDropsTheQueueAndGoesOn) {
    auto progress = std::make_shared<TaskProgress>();
    std::atomic<int> items{0};
    std::atomic<bool> queued_ran{false};
    runner.run(
        QStringLiteral("long"), QStringLiteral("m"),
        [&items, progress] {
            for (int i = 0; i < 6000 && !progress->cancel_requested(); ++i) {
                std::this_thread::sleep_for(10ms);
                ++items;
            }
        },
        [this, &items] { journal.note("completion long after " + std::to_string(items.load() > 0)); },
        progress);
    runner.run(QStringLiteral("queued"), QStringLiteral("m"), [&] { queued_ran = true; });
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    runner.stop_running();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_LT(items.load(), 6000);
    EXPECT_FALSE(runner.busy());
    EXPECT_FALSE(runner.shut());
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"started long", "finished", "completion long after 1", "idle"}));

    std::atomic<bool> release{false};
    int next_completions = 0;
    runner.run(
        QStringLiteral("next"), QStringLiteral("m"),
        [&] {
            while (!release) std::this_thread::sleep_for(2ms);
        },
        [&] { ++next_completions; });
    // The stopped task's posted end arrives while the next task runs.
    QCoreApplication::processEvents();
    EXPECT_TRUE(runner.busy());
    release = true;
    ASSERT_TRUE(wait_until([&] { return !runner.busy(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(next_completions, 1);
    EXPECT_FALSE(queued_ran);
}

// A completion that starts another task: that one is stopped in turn.
TEST_F(RunnerTest, StopRunningAlsoStopsATaskItsCompletionStarts) {
    auto second = std::make_shared<TaskProgress>();
    bool second_completed = false;
    runner.run(
        QStringLiteral("first"), QStringLiteral("1"), [] { std::this_thread::sleep_for(20ms); },
        [&] {
            runner.run(
                QStringLiteral("second"), QStringLiteral("2"),
                [second] {
                    while (!second->cancel_requested()) std::this_thread::sleep_for(2ms);
                },
                [&] { second_completed = true; }, second);
        });
    runner.stop_running();
    EXPECT_FALSE(runner.busy());
    EXPECT_TRUE(second_completed);
}

// A runner destroyed while its task runs waits for the work, and the
// completion, still queued, never runs.
TEST(TaskRunnerEnd, DestroyedWhileATaskRunsWaitsForItsWorkAndDropsTheCompletion) {
    std::atomic<bool> task_done{false};
    bool completed = false;
    {
        TaskRunner runner;
        runner.run(
            QStringLiteral("t"), QStringLiteral("m"),
            [&] {
                std::this_thread::sleep_for(150ms);
                task_done = true;
            },
            [&] { completed = true; });
    }
    EXPECT_TRUE(task_done);
    QCoreApplication::processEvents();
    EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace calcvault
