#include "browser/progress_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace calcvault {

ProgressWindow::ProgressWindow(const QString& title, const QString& message, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(title);
    setFixedSize(350, 150);
    setWindowModality(Qt::WindowModal);
    setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    label = new QLabel(message, this);
    label->setObjectName(QStringLiteral("progress_label"));
    QFont font;
    font.setFamilies(
        {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(14);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    layout->addSpacing(20);
    layout->addWidget(label);
    layout->addSpacing(20);

    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("progress_bar"));
    bar->setRange(0, 0);  // indeterminate: the bar keeps moving
    bar->setTextVisible(false);
    auto* bar_box = new QVBoxLayout;
    bar_box->setContentsMargins(20, 10, 20, 10);
    bar_box->addWidget(bar);
    layout->addLayout(bar_box);
    layout->addStretch(1);
}

void ProgressWindow::finish() {
    finished_ = true;
    bar->setRange(0, 1);
    bar->setValue(1);
}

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

void ProgressWindow::reject() {
    if (finished_) QDialog::reject();
}

}  // namespace calcvault
