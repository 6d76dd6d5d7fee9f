/*
 * Shows a health report as a table with a summary above it and repair buttons below. The
 * constructor builds all widgets once, including a button for each repair; show_report then fills
 * the rows and shows only the buttons the report calls for, so it can run again after a recheck.
 * The window carries out no repair itself: clicks leave it as the repair_requested and
 * recheck_requested signals.
 */
#include "browser/health_window.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "browser/rtl.h"

namespace calcvault {

HealthWindow::HealthWindow(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("בדיקת תקינות"));
    // Closing destroys the window, so it must be created with new, and a plain pointer kept to it
    // dangles after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setLayoutDirection(Qt::RightToLeft);
    resize(1100, 480);

    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    QFont bold = summary_->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 1);
    summary_->setFont(bold);
    layout->addWidget(summary_);

    rows_ = new QTreeWidget(this);
    rows_->setRootIsDecorated(false);
    rows_->setAlternatingRowColors(true);
    rows_->setSelectionMode(QAbstractItemView::NoSelection);
    rows_->setHeaderLabels({QStringLiteral("מיקום"), QStringLiteral("שם"), QStringLiteral("בעיה"),
                            QStringLiteral("מה אפשר לעשות")});
    // Lets the view measure one row and reuse its height, which fits because text too long for its
    // column is elided rather than wrapped.
    rows_->setUniformRowHeights(true);
    rows_->setTextElideMode(Qt::ElideMiddle);
    QHeaderView* header = rows_->header();
    // The problem column takes the spare width, so the last column must not stretch as well. Only
    // the name column can be resized by the user, starting at 220 pixels.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Interactive);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    rows_->setColumnWidth(1, 220);
    layout->addWidget(rows_, 1);

    repair_bar_ = new QWidget(this);
    auto* repairs = new QHBoxLayout(repair_bar_);
    repairs->setContentsMargins(0, 0, 0, 0);
    for (HealthRepair repair :
         {HealthRepair::bring_back_orphans, HealthRepair::move_to_root, HealthRepair::extract_readable,
          HealthRepair::remove_missing, HealthRepair::remove_leftovers}) {
        auto* b = new QPushButton(r(repair_caption(repair)), repair_bar_);
        // Push buttons in a QDialog are auto-default unless told otherwise, so pressing Enter
        // could start a repair.
        b->setAutoDefault(false);
        // The repair is captured by value because the loop variable is gone by the time the button
        // is clicked.
        connect(b, &QPushButton::clicked, this, [this, repair] { emit repair_requested(repair); });
        repairs->addWidget(b);
        repair_buttons_[repair] = b;
    }
    repairs->addStretch(1);
    layout->addWidget(repair_bar_);

    auto* buttons = new QDialogButtonBox(this);
    recheck_ = buttons->addButton(r(QStringLiteral("בדוק שוב")), QDialogButtonBox::ActionRole);
    recheck_->setAutoDefault(false);
    QPushButton* close = buttons->addButton(r(QStringLiteral("סגור")), QDialogButtonBox::RejectRole);
    close->setAutoDefault(false);
    connect(recheck_, &QPushButton::clicked, this, &HealthWindow::recheck_requested);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
}

// The nodes should come from the index the report was made from, as places and names are looked up
// there by id. They are needed only during this call, since the rows hold finished text.
void HealthWindow::show_report(const HealthReport& report, const std::vector<Node>& nodes) {
    report_ = report;
    const HealthPlaces places(nodes);
    rows_->clear();
    for (const HealthFinding& f : report.findings) {
        const HealthRow row = health_row(f, places);
        // Passing the tree as parent appends the item and gives the tree ownership, so clear()
        // above deletes the rows of the previous report.
        auto* item = new QTreeWidgetItem(rows_, {row.place, row.name, row.problem, row.remedy});
        for (int c = 0; c < 4; ++c) item->setToolTip(c, item->text(c));
    }
    summary_->setText(r(health_summary(report)));
    const std::vector<HealthRepair> offered = health_repairs(report);
    for (auto& [repair, button] : repair_buttons_)
        button->setVisible(std::find(offered.begin(), offered.end(), repair) != offered.end());
    // Hides the whole bar when nothing is offered, so its empty strip takes no room in the layout.
    repair_bar_->setVisible(!offered.empty());
}

// Returns null for a repair that is not offered. isVisibleTo(this) ignores whether the window
// itself is on screen, so this also works before it is shown.
QPushButton* HealthWindow::repair_button(HealthRepair repair) const {
    const auto it = repair_buttons_.find(repair);
    if (it == repair_buttons_.end() || !it->second->isVisibleTo(this)) return nullptr;
    return it->second;
}

}  // namespace calcvault
