#pragma once

// The rows of the vault face's panes as the tests read and select them: a
// view's model index with the handful of questions a test asks of a row.

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QModelIndex>
#include <QRect>
#include <QString>
#include <QTreeView>
#include <cstddef>

namespace calcvault::testing {

class Row {
public:
    Row() = default;
    Row(QTreeView* view, const QModelIndex& index) : view_(view), index_(index) {}

    bool operator==(std::nullptr_t) const { return !index_.isValid(); }
    bool operator!=(std::nullptr_t) const { return index_.isValid(); }
    explicit operator bool() const { return index_.isValid(); }
    operator QModelIndex() const { return index_; }
    const Row* operator->() const { return this; }

    QString text(int column) const { return index_.siblingAtColumn(column).data().toString(); }
    int textAlignment(int column) const {
        return index_.siblingAtColumn(column).data(Qt::TextAlignmentRole).toInt();
    }
    int childCount() const { return view_->model()->rowCount(index_); }
    Row child(int i) const { return Row(view_, view_->model()->index(i, 0, index_)); }
    bool isSelected() const { return view_->selectionModel()->isSelected(index_); }
    void setSelected(bool on) const {
        view_->selectionModel()->select(
            index_,
            (on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) | QItemSelectionModel::Rows);
    }
    bool isExpanded() const { return view_->isExpanded(index_); }

private:
    QTreeView* view_ = nullptr;
    QModelIndex index_;
};

inline int top_level_count(QTreeView* view) { return view->model()->rowCount(); }
inline Row top_level(QTreeView* view, int i) { return Row(view, view->model()->index(i, 0)); }

// Every row below `parent`, at any depth.
inline int all_rows(QTreeView* view, const QModelIndex& parent = {}) {
    int n = 0;
    for (int i = 0; i < view->model()->rowCount(parent); ++i)
        n += 1 + all_rows(view, view->model()->index(i, 0, parent));
    return n;
}

}  // namespace calcvault::testing
