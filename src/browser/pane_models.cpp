/*
 * Feeds two Qt views from flat row vectors: a tree of folders and a three-column list of folders
 * and files. A tree index carries its row's position in rows_ as internal id, so moving up, down
 * or to the data is a plain lookup, and such an index holds only until the next reset rebuilds the
 * vector. Ids dropped on a tree row are unpacked here and handed to the move handler; the models
 * change none of their own rows for it. The list is filled whole by set_rows(), after which
 * mark_open() updates single cells without a reset, which leaves the view's selection and
 * scrolling alone.
 */
#include "browser/pane_models.h"

#include <QMimeData>
#include <string_view>

namespace calcvault {

namespace {

const QString kRootName = QStringLiteral("כספת ראשית");
const QString kFolderSign = QStringLiteral("📁 ");
const QString kFileSign = QStringLiteral("📄 ");
const QString kFolderKind = QStringLiteral("תיקייה");
const QString kFileKind = QStringLiteral("קובץ");
const QString kOpenFileKind = QStringLiteral("קובץ פתוח");

// AlignAbsolute is needed because Qt mirrors a plain AlignRight in a right-to-left layout, which
// would push the text to the left edge.
constexpr int kRightAligned = int(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);

// Empty lines are dropped, so a trailing newline adds no empty id. Null data and a drag of another
// format both give an empty list.
std::vector<std::string> ids_in(const QMimeData* data) {
    std::vector<std::string> ids;
    if (!data || !data->hasFormat(QLatin1String(kDragMime))) return ids;
    const QStringList lines =
        QString::fromUtf8(data->data(QLatin1String(kDragMime))).split(QLatin1Char('\n'));
    for (const QString& line : lines)
        if (!line.isEmpty()) ids.push_back(line.toStdString());
    return ids;
}

}  // namespace

// ---------------------------------------------------------------------------
// Folder tree

FolderTreeModel::FolderTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

void FolderTreeModel::clear() {
    beginResetModel();
    rows_.clear();
    by_id_.clear();
    endResetModel();
}

// Runs in two passes: the first finds each folder's parent by position, the second appends rows so
// that a parent's row exists before its children refer to it. Everything happens inside one model
// reset, since all earlier positions become meaningless.
void FolderTreeModel::set_folders(const std::vector<FolderRow>& folders) {
    beginResetModel();
    rows_.clear();
    by_id_.clear();
    rows_.reserve(folders.size() + 1);
    by_id_.reserve(folders.size() + 1);
    // The root must be row 0: data() names it by that position, names_above() stops there, and
    // place() falls back to it for the top level.
    rows_.push_back(Row{"root", QString(), -1, 0, {}});
    by_id_.emplace("root", 0);

    // Where each folder's parent is among `folders`; -1 for the top level
    // (also a parent that names no folder).
    std::unordered_map<std::string_view, long> position;
    // The keys are views into the ids of `folders`, good for this call only. emplace keeps the
    // first position of a repeated id, so children attach to the same row that by_id_ keeps.
    position.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) position.emplace(folders[i].id, static_cast<long>(i));
    std::vector<long> parent_of(folders.size(), -1);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].parent.empty()) continue;
        auto it = position.find(folders[i].parent);
        if (it != position.end()) parent_of[i] = it->second;
    }

    // Index order, each row at the end of its parent's children; a parent
    // whose row is still missing is placed first. An explicit stack keeps
    // deep chains off the call stack, and a parent already waiting on it
    // means a loop of parent links: the folder that closes it goes to the top
    // level. A repeated id keeps its first row.
    std::vector<int> row_of(folders.size(), -1);
    // True while a folder waits on the stack; meeting a pending parent again is how a loop is
    // noticed.
    std::vector<bool> pending(folders.size(), false);
    std::vector<long> stack;
    // The place among the siblings is read before the new row joins them, so it equals the child's
    // position in the parent's list. index() and parent() depend on that match.
    auto place = [&](long i, int parent_row) {
        const FolderRow& f = folders[static_cast<std::size_t>(i)];
        const int r = static_cast<int>(rows_.size());
        const int place_in_parent =
            static_cast<int>(rows_[static_cast<std::size_t>(parent_row)].children.size());
        rows_.push_back(Row{f.id, QString::fromStdString(f.name), parent_row, place_in_parent, {}});
        rows_[static_cast<std::size_t>(parent_row)].children.push_back(r);
        by_id_.emplace(f.id, r);
        row_of[static_cast<std::size_t>(i)] = r;
    };
    // For X (parent Y) listed before Y, X is pushed, then Y; Y gets row 1 and X row 2 under it.
    // For A under C, C under B and B under A, the stack grows to A, C, B; B finds A pending and
    // goes to the top level, then C is placed under B and A under C.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Already placed as the parent of an earlier folder; a second row would duplicate it.
        if (row_of[i] >= 0) continue;
        stack.push_back(static_cast<long>(i));
        pending[i] = true;
        while (!stack.empty()) {
            const long at = stack.back();
            const long p = parent_of[static_cast<std::size_t>(at)];
            if (p >= 0 && row_of[static_cast<std::size_t>(p)] < 0 && !pending[static_cast<std::size_t>(p)]) {
                pending[static_cast<std::size_t>(p)] = true;
                stack.push_back(p);
                continue;
            }
            // By now the parent is absent, placed, or pending further down the stack. Only a
            // placed one has a row to use; the others give row 0, which also covers a folder that
            // is its own parent.
            const int parent_row = (p >= 0 && row_of[static_cast<std::size_t>(p)] >= 0)
                                       ? row_of[static_cast<std::size_t>(p)]
                                       : 0;
            place(at, parent_row);
            pending[static_cast<std::size_t>(at)] = false;
            stack.pop_back();
        }
    }
    endResetModel();
}

// The index needs both numbers: the place under the parent for the view, and the position in rows_
// as internal id for the other methods.
QModelIndex FolderTreeModel::index_of(const std::string& id) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return {};
    const Row& r = rows_[static_cast<std::size_t>(it->second)];
    return createIndex(r.row, 0, static_cast<quintptr>(it->second));
}

QStringList FolderTreeModel::names_above(const QModelIndex& index) const {
    QStringList names;
    if (!index.isValid()) return names;
    // Climbs the parent links and prepends each name, so the result reads from the top down. The
    // root ends the climb without adding its name, and its own index gives an empty list.
    for (int at = static_cast<int>(index.internalId()); at > 0;
         at = rows_[static_cast<std::size_t>(at)].parent)
        names.prepend(rows_[static_cast<std::size_t>(at)].name);
    return names;
}

// Without a parent the only row is the root's. Below it, the child list turns a row number into a
// position in rows_.
QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) {
        if (row != 0 || rows_.empty()) return {};
        return createIndex(0, 0, quintptr(0));
    }
    const Row& p = rows_[static_cast<std::size_t>(parent.internalId())];
    if (row >= static_cast<int>(p.children.size())) return {};
    return createIndex(row, 0, static_cast<quintptr>(p.children[static_cast<std::size_t>(row)]));
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    const int p = rows_[static_cast<std::size_t>(child.internalId())].parent;
    // The root has no parent, which Qt expects as an invalid index.
    if (p < 0) return {};
    return createIndex(rows_[static_cast<std::size_t>(p)].row, 0, static_cast<quintptr>(p));
}

int FolderTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return rows_.empty() ? 0 : 1;
    // By Qt's convention only column 0 has children.
    if (parent.column() != 0) return 0;
    return static_cast<int>(rows_[static_cast<std::size_t>(parent.internalId())].children.size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.internalId())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // The root row stores an empty name, so its caption is put in here, while kNameRole
            // returns it empty.
            return kFolderSign + (index.internalId() == 0 ? kRootName : r.name);
        case kIdRole:
            return QString::fromStdString(r.id);
        case kNameRole:
            return r.name;
        default:
            return {};
    }
}

// Rows take drops but lack the drag flag, so folders cannot be dragged out of the tree.
Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
}

QStringList FolderTreeModel::mimeTypes() const { return {QLatin1String(kDragMime)}; }

Qt::DropActions FolderTreeModel::supportedDropActions() const { return Qt::MoveAction | Qt::CopyAction; }

// The row and column are ignored: a drop between two rows counts as a drop into their parent.
// Blank space below the tree has no valid parent and is refused.
bool FolderTreeModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                      const QModelIndex& parent) const {
    return parent.isValid() && data && data->hasFormat(QLatin1String(kDragMime));
}

// Without a handler or without ids nothing is moved and the drop is reported as not taken.
// Otherwise the handler's answer becomes the result.
bool FolderTreeModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                   const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent) || !on_move_) return false;
    const std::vector<std::string> ids = ids_in(data);
    if (ids.empty()) return false;
    return on_move_(ids, rows_[static_cast<std::size_t>(parent.internalId())].id);
}

// ---------------------------------------------------------------------------
// File list

FileListModel::FileListModel(QObject* parent) : QAbstractTableModel(parent) {}

// open_ runs parallel to rows_ and is resized with it; every file starts as not open until
// mark_open() says otherwise.
void FileListModel::set_rows(std::vector<ListRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    open_.assign(rows_.size(), false);
    endResetModel();
}

// Goes through set_rows() so that open_ is emptied within the same reset.
void FileListModel::clear() { set_rows({}); }

std::vector<std::string> FileListModel::file_ids() const {
    std::vector<std::string> ids;
    ids.reserve(rows_.size());
    for (const ListRow& e : rows_)
        if (e.kind != NodeKind::folder) ids.push_back(e.id);
    return ids;
}

// `file` counts only the rows that are not folders, which keeps it in step with `sizes`. With rows
// folder, a, folder, b, sizes[0] belongs to row 1 and sizes[1] to row 3.
void FileListModel::mark_open(const std::set<std::string>& open,
                              const std::vector<std::optional<std::string>>& sizes) {
    std::size_t file = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        ListRow& e = rows_[i];
        if (e.kind == NodeKind::folder) continue;
        bool changed = false;
        const bool now_open = open.contains(e.id);
        if (open_[i] != now_open) {
            open_[i] = now_open;
            changed = true;
        }
        // A list shorter than the rows, or an entry without a value, leaves the size as it was.
        if (file < sizes.size() && sizes[file] && *sizes[file] != e.size) {
            e.size = *sizes[file];
            changed = true;
        }
        ++file;
        if (changed) {
            const int r = static_cast<int>(i);
            // Only the size and kind columns can differ, so the name cell is not repainted.
            emit dataChanged(index(r, 1), index(r, 2));
        }
    }
}

// A table's cells have no children, so any valid parent has zero rows; columnCount() answers
// likewise.
int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const std::size_t r = static_cast<std::size_t>(index.row());
    const ListRow& e = rows_[r];
    const bool folder = e.kind == NodeKind::folder;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            switch (index.column()) {
                case 0:
                    return (folder ? kFolderSign : kFileSign) + QString::fromStdString(e.name);
                case 1:
                    return QString::fromStdString(e.size);
                default:
                    // open_ is looked at for files only; a folder keeps its kind whatever its
                    // mark.
                    return folder ? kFolderKind : open_[r] ? kOpenFileKind : kFileKind;
            }
        case Qt::TextAlignmentRole:
            return kRightAligned;
        case kIdRole:
            return QString::fromStdString(e.id);
        case kNameRole:
            return QString::fromStdString(e.name);
        case kFolderRole:
            return folder;
        default:
            return {};
    }
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case 0:
            return QStringLiteral("שם (לחץ פעמיים לפתיחה)");
        case 1:
            return QStringLiteral("משקל");
        case 2:
            return QStringLiteral("סוג");
        default:
            return {};
    }
}

// Rows can be dragged out but take no drops, the reverse of the folder tree.
Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

}  // namespace calcvault
