/*
 * Shows a running task's state in a modal dialog that refuses to close until finish() is called.
 * With a TaskProgress, a timer on the UI thread takes snapshots and repaints only when one differs
 * from the last, so the worker never touches a widget. The cancel button merely passes on a
 * request. finish() does not close the window: it lifts the block, and the caller closes it
 * afterwards.
 */
#include "browser/progress_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "browser/rtl.h"

namespace calcvault {

namespace {

QFont window_font(int point_size) {
    QFont font;
    font.setFamilies(
        {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(point_size);
    return font;
}

// Compares the values shown, so an idle task causes no repainting.
bool same(const ProgressSnapshot& a, const ProgressSnapshot& b) {
    return a.counted == b.counted && a.files_done == b.files_done && a.files_total == b.files_total &&
           a.bytes_done == b.bytes_done && a.bytes_total == b.bytes_total;
}

}  // namespace

ProgressWindow::ProgressWindow(const QString& title, const QString& message, QWidget* parent,
                               std::shared_ptr<TaskProgress> progress)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      progress_(std::move(progress)) {
    setWindowTitle(title);
    setLayoutDirection(Qt::RightToLeft);
    // Room for the line of counts and the cancel button under the message.
    const bool cancellable = progress_ && progress_->cancellable();
    // 150 pixels without progress, 170 with the line of counts, 210 when a cancel button is added.
    // The size is fixed, so a further row needs more height here.
    setFixedSize(350, !progress_ ? 150 : cancellable ? 210 : 170);
    setWindowModality(Qt::WindowModal);
    setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    label_ = new QLabel(message, this);
    label_->setObjectName(QStringLiteral("progress_label"));
    label_->setFont(window_font(14));
    label_->setAlignment(Qt::AlignCenter);
    layout->addSpacing(20);
    layout->addWidget(label_);
    if (progress_) {
        detail_ = new QLabel(this);
        detail_->setObjectName(QStringLiteral("progress_detail"));
        detail_->setFont(window_font(10));
        detail_->setAlignment(Qt::AlignCenter);
        layout->addSpacing(6);
        layout->addWidget(detail_);
    }
    layout->addSpacing(20);

    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("progress_bar"));
    bar_->setRange(0, 0);  // indeterminate: the bar keeps moving
    bar_->setTextVisible(false);
    auto* bar_box = new QVBoxLayout;
    bar_box->setContentsMargins(20, 10, 20, 10);
    bar_box->addWidget(bar_);
    layout->addLayout(bar_box);

    if (cancellable) {
        cancel_button_ = new QPushButton(QStringLiteral("ביטול"), this);
        cancel_button_->setObjectName(QStringLiteral("progress_cancel"));
        // Keeps Enter from pressing the button: in a dialog an auto-default button can become the
        // default one.
        cancel_button_->setAutoDefault(false);
        connect(cancel_button_, &QPushButton::clicked, this, [this] {
            progress_->request_cancel();
            // The task stops after the item in hand; until then the window
            // stays, saying so.
            cancel_button_->setEnabled(false);
            // The disabled button also prevents a second request.
            cancel_button_->setText(QStringLiteral("מבטל..."));
        });
        auto* row = new QHBoxLayout;
        row->setContentsMargins(20, 0, 20, 10);
        row->addStretch(1);
        row->addWidget(cancel_button_);
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addStretch(1);

    if (progress_) {
        // The worker only counts; the window looks at the counts at a fixed
        // pace, so a task of a million small files costs the UI thread no
        // more than one of ten large ones.
        timer_ = new QTimer(this);
        timer_->setInterval(kRefreshMs);
        connect(timer_, &QTimer::timeout, this, [this] { show_progress(); });
        timer_->start();
    }
}

// Runs on each timer tick, and the timer exists only with a TaskProgress, so progress_ and detail_
// are not null here.
void ProgressWindow::show_progress() {
    const ProgressSnapshot now = progress_->snapshot();
    // The first snapshot is shown even if it equals the default last_; without shown_any_ the line
    // of counts could stay blank.
    if (shown_any_ && same(now, last_)) return;
    shown_any_ = true;
    last_ = now;
    ++updates_shown_;
    detail_->setText(r(QString::fromStdString(progress_detail_text(now))));
    const int permille = progress_permille(now);
    // A negative value means that no share is known yet, and the range 0 to 0 makes the bar move
    // without end. The range is set only on a change of mode, since setting it again could disturb
    // the bar. A value of 250 fills a quarter of it.
    if (permille < 0) {
        if (bar_->maximum() != 0) bar_->setRange(0, 0);
    } else {
        if (bar_->maximum() != 1000) bar_->setRange(0, 1000);
        bar_->setValue(permille);
    }
}

void ProgressWindow::finish() {
    finished_ = true;
    if (timer_) timer_->stop();
    // A range other than 0 to 0 ends the endless movement, and value 1 of 1 shows the bar full,
    // also for a task without counts.
    bar_->setRange(0, 1);
    bar_->setValue(1);
}

// The base class closes a visible dialog through reject(), which lets it pass only because
// finished_ is set by then.
void ProgressWindow::closeEvent(QCloseEvent* event) {
    if (finished_)
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void ProgressWindow::keyPressEvent(QKeyEvent* event) {
    // Escape would close the window while the task still runs.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Guards the other ways Qt dismisses a dialog, such as a direct call to reject().
void ProgressWindow::reject() {
    if (finished_) QDialog::reject();
}

}  // namespace calcvault
