#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "operations/progress.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace calcvault {

// The small window shown while a background task runs: a message over a
// progress bar. It is window-modal over its parent, so the main window takes
// no input while it is open, and it cannot be closed by the user; the task's
// cleanup closes it with finish().
//
// Without a TaskProgress the bar keeps moving. With one, the window reads it
// on a timer (kRefreshMs, whatever the number of reports) and shows how far
// the task has come: the bar fills and a line under the message counts files
// and bytes. A cancellable task gets a "ביטול" button.
class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 50;

    ProgressWindow(const QString& title, const QString& message, QWidget* parent,
                   std::shared_ptr<TaskProgress> progress = nullptr);

    // Stops the bar and lets the window close.
    void finish();

    // How many times the window has shown a new state of the task's progress.
    int updates_shown() const { return updates_shown_; }
    // The progress the window shows; null for a task that reports none.
    const std::shared_ptr<TaskProgress>& progress() const { return progress_; }

    QLabel* label() const { return label_; }
    QLabel* detail() const { return detail_; }  // null without a TaskProgress
    QProgressBar* bar() const { return bar_; }
    QPushButton* cancel_button() const { return cancel_button_; }  // null unless the task is cancellable

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    void show_progress();

    std::shared_ptr<TaskProgress> progress_;
    QLabel* label_ = nullptr;
    QLabel* detail_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QTimer* timer_ = nullptr;
    bool finished_ = false;
    bool shown_any_ = false;
    ProgressSnapshot last_;
    int updates_shown_ = 0;
};

}  // namespace calcvault
