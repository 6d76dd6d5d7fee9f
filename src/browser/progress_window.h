#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QProgressBar;

namespace calcvault {

// The small window shown while a background task runs: a message over a
// moving (indeterminate) progress bar. It is window-modal over its parent, so
// the main window takes no input while it is open, and it cannot be closed
// by the user; the task's cleanup closes it with finish().
class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    ProgressWindow(const QString& title, const QString& message, QWidget* parent);

    // Stops the bar and lets the window close.
    void finish();

    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    bool finished_ = false;
};

}  // namespace calcvault
