#include "session/task_runner.h"

#include <exception>
#include <utility>

#include "operations/progress.h"
#include "session/error_line.h"

namespace calcvault {

TaskRunner::TaskRunner(QObject* parent) : QObject(parent) {}

TaskRunner::~TaskRunner() { wait_and_shut(); }

void TaskRunner::run(const QString& title, const QString& message, std::function<void()> work,
                     std::function<void()> on_complete, std::shared_ptr<TaskProgress> progress,
                     QObject* context) {
    run(Task{title, message, std::move(work), std::move(on_complete), std::move(progress), context});
}

void TaskRunner::run(Task task) {
    if (shut_) return;
    // One task at a time: a task asked for while another runs starts when
    // that one has completed.
    if (busy_) {
        queue_.push_back(std::move(task));
        return;
    }
    start(std::move(task));
}

void TaskRunner::start(Task task) {
    busy_ = true;
    const unsigned generation = ++generation_;
    running_progress_ = task.progress;
    on_complete_ = std::move(task.on_complete);
    has_context_ = !task.context.isNull();
    context_ = task.context;
    emit task_started(task.title, task.message, running_progress_);

    if (worker_.joinable()) worker_.join();  // the previous worker has posted its end
    worker_ = std::thread([this, generation, work = std::move(task.work)] {
        if (work) guarded(work);
        // The way back: posted to the runner's thread. The destructor waits
        // for this thread, so `this` is alive here; an end still queued when
        // the runner goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, generation] { finish(generation); }, Qt::QueuedConnection);
    });
}

void TaskRunner::finish(unsigned generation) {
    // Shut down meanwhile (the end was dropped), or finished already by
    // stop_running().
    if (shut_ || !busy_ || generation != generation_) return;
    if (worker_.joinable()) worker_.join();
    std::function<void()> on_complete = std::move(on_complete_);
    on_complete_ = nullptr;
    const bool context_gone = has_context_ && context_.isNull();
    busy_ = false;
    running_progress_.reset();
    emit task_finished();

    if (on_complete && !context_gone) guarded(on_complete);

    if (busy_ || shut_) return;  // the completion started another task, or ended everything
    if (!queue_.empty()) {
        Task next = std::move(queue_.front());
        queue_.pop_front();
        start(std::move(next));
        return;
    }
    emit idle();
}

void TaskRunner::shut_down() {
    if (running_progress_) running_progress_->request_stop_now();
    wait_and_shut();
}

void TaskRunner::stop_running() {
    queue_.clear();
    // A completion may start another task; that one is stopped in turn. The
    // bound keeps a completion that always starts one from holding the lock
    // back for ever.
    for (int round = 0; round < 8 && busy_ && !shut_; ++round) {
        if (running_progress_) running_progress_->request_stop_now();
        if (worker_.joinable()) worker_.join();
        queue_.clear();
        finish(generation_);
    }
}

void TaskRunner::wait_and_shut() {
    shut_ = true;
    queue_.clear();
    if (worker_.joinable()) worker_.join();
    busy_ = false;
    on_complete_ = nullptr;
    running_progress_.reset();
}

}  // namespace calcvault
