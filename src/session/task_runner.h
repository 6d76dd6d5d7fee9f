#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace calcvault {

class TaskProgress;

// One background task: its work runs on a worker thread, its completion on
// the thread of the runner (the UI thread) afterwards.
struct Task {
    QString title;    // the progress window's title
    QString message;  // the progress window's text
    std::function<void()> work;
    std::function<void()> on_complete;
    // The task's counts and its stop request; null for a task that reports
    // nothing.
    std::shared_ptr<TaskProgress> progress;
    // The object the completion works on: a completion whose context is gone
    // by the time it would run is dropped. Null: the completion needs none.
    QPointer<QObject> context;
};

// Runs one background task at a time and queues the rest. A task that throws
// has its failure written as an "Error: " line on standard output; its
// completion still runs. Once shut down, nothing starts again.
class TaskRunner : public QObject {
    Q_OBJECT
public:
    explicit TaskRunner(QObject* parent = nullptr);
    // Waits for the running task's work; its completion and the queue are
    // dropped.
    ~TaskRunner() override;

    // Starts the task, or queues it behind the running one (it then starts
    // once the running one's completion has run). Nothing after shut_down().
    void run(Task task);
    void run(const QString& title, const QString& message, std::function<void()> work,
             std::function<void()> on_complete = {}, std::shared_ptr<TaskProgress> progress = nullptr,
             QObject* context = nullptr);

    // A task's work is running or its completion is waiting to run.
    bool busy() const { return busy_; }
    bool shut() const { return shut_; }

    // For an end that cannot wait long: drops the queued tasks, asks the
    // running task to stop at once (TaskProgress::request_stop_now: an
    // import or extraction leaves the file in hand in the middle), waits for
    // its worker and drops its completion. Nothing starts afterwards.
    void shut_down();
    // Waits for the running task's work without asking it to stop; its
    // completion and the queue are dropped, and nothing starts afterwards.
    void wait_and_shut();
    // For a lock that cannot wait for the user (the screen locks, the machine
    // is about to sleep): drops the queued tasks, asks the running task to
    // stop at once (as shut_down() does), waits for its worker and runs its
    // completion now, so that what the task did is kept and shown. Unlike
    // shut_down(), later tasks run as usual.
    void stop_running();

signals:
    // A task starts: shown by the window as its progress window.
    void task_started(const QString& title, const QString& message,
                      const std::shared_ptr<calcvault::TaskProgress>& progress);
    // A task's work has ended; its completion runs right after this.
    void task_finished();
    // No task runs or waits any more (after the last completion).
    void idle();

private:
    void start(Task task);
    // The end of the task started as `generation`; an end posted by a worker
    // whose task was already finished by stop_running() is ignored.
    void finish(unsigned generation);

    std::thread worker_;
    bool busy_ = false;
    bool shut_ = false;
    unsigned generation_ = 0;
    std::deque<Task> queue_;
    // The running task's completion, its context, and its progress.
    std::function<void()> on_complete_;
    QPointer<QObject> context_;
    bool has_context_ = false;
    std::shared_ptr<TaskProgress> running_progress_;
};

}  // namespace calcvault
