#pragma once

#include <QDialog>
#include <map>

#include "browser/health_texts.h"
#include "vault/health_check.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace calcvault {

// The health check's report: a row for each finding (where the file is, its
// name, what is wrong, what can be done), the summary line, a button for each
// repair the findings call for, "בדוק שוב" and "סגור". The window decides
// nothing: a button asks for its repair through repair_requested(), which the
// vault face's actions ask about and carry out, then show() the new report.
class HealthWindow : public QDialog {
    Q_OBJECT
public:
    explicit HealthWindow(QWidget* parent);

    // Shows a report made from `nodes` (the index the check read).
    void show_report(const HealthReport& report, const std::vector<Node>& nodes);
    const HealthReport& report() const { return report_; }

    QTreeWidget* rows() const { return rows_; }
    QLabel* summary() const { return summary_; }
    // The repair's button; null when the report does not call for it.
    QPushButton* repair_button(HealthRepair repair) const;
    QPushButton* recheck_button() const { return recheck_; }

signals:
    void repair_requested(calcvault::HealthRepair repair);
    void recheck_requested();

private:
    HealthReport report_;
    QTreeWidget* rows_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* repair_bar_ = nullptr;
    std::map<HealthRepair, QPushButton*> repair_buttons_;
    QPushButton* recheck_ = nullptr;
};

}  // namespace calcvault
