#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vault/vault_state.h"

namespace calcvault {

// Roles the panes' rows carry beside their text.
inline constexpr int kIdRole = Qt::UserRole;          // node id ("root" for the root row)
inline constexpr int kNameRole = Qt::UserRole + 1;    // the name without its sign
inline constexpr int kFolderRole = Qt::UserRole + 2;  // true for a folder's row of the file list
// The vault's own drag between the panes: the dragged rows' ids, a line each.
inline constexpr const char* kDragMime = "application/x-calcvault-node-ids";

// The folder tree: a root row ("כספת ראשית", id "root") holding every folder
// of the index in index order, each under its parent. A folder whose parent
// names no folder shows at the top level, and a loop of parent links is cut
// at the folder that closes it, which shows at the top level: every folder
// gets exactly one row. Moves dropped on a row are handed to `on_move`.
class FolderTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit FolderTreeModel(QObject* parent = nullptr);

    // Rebuilds the rows from the folders in index order.
    void set_folders(const std::vector<FolderRow>& folders);
    // No rows at all (not even the root's).
    void clear();

    // The row of "root" or a folder id; invalid when there is none.
    QModelIndex index_of(const std::string& id) const;
    // The names from the root's child down to the row, for the path label.
    QStringList names_above(const QModelIndex& index) const;

    // What moves `ids` into the folder `target` ("root" or a folder id) when
    // they are dropped on its row; true when anything moved.
    using MoveHandler = std::function<bool(const std::vector<std::string>& ids, const std::string& target)>;
    void set_move_handler(MoveHandler handler) { on_move_ = std::move(handler); }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

private:
    struct Row {
        std::string id;
        QString name;
        int parent = -1;  // -1 for the root row
        int row = 0;      // its place under its parent
        std::vector<int> children;
    };
    std::vector<Row> rows_;  // [0] is the root row when there are rows
    std::unordered_map<std::string, int> by_id_;
    MoveHandler on_move_;
};

// The file list: the current folder's folders and files in index order, in
// three columns (name with its sign, size, kind: "תיקייה", "קובץ" or
// "קובץ פתוח").
class FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit FileListModel(QObject* parent = nullptr);

    void set_rows(std::vector<ListRow> rows);
    void clear();
    // The ids of the rows that are not folders, in list order.
    std::vector<std::string> file_ids() const;
    // Marks the files that have an opened copy and takes the sizes the index
    // now has (a sealed-back change may alter one; `sizes` in the order of
    // file_ids(), nothing for a node gone meanwhile); rows whose cells change
    // are told to the view.
    void mark_open(const std::set<std::string>& open, const std::vector<std::optional<std::string>>& sizes);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<ListRow> rows_;
    std::vector<bool> open_;
};

}  // namespace calcvault
