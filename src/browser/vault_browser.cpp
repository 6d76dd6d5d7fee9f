#include "browser/vault_browser.h"

#include <QAbstractItemView>
#include <QDir>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "browser/dialogs.h"
#include "browser/rtl.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {

namespace {

constexpr int kIdRole = Qt::UserRole;        // node id ("root" for the root row)
constexpr int kNameRole = Qt::UserRole + 1;  // folder name without its sign
const char* const kDragMime = "application/x-calcvault-node-ids";
const QString kRootName = QStringLiteral("כספת ראשית");
const QString kFolderSign = QStringLiteral("📁 ");
const QString kFileSign = QStringLiteral("📄 ");

std::string item_id(const QTreeWidgetItem* item) { return item->data(0, kIdRole).toString().toStdString(); }

// The local paths of another program's drag (a file manager's text/uri-list),
// or nothing when it carries none or anything that is not a local file.
QStringList dropped_paths(const QMimeData* mime) {
    if (!mime || mime->hasFormat(QLatin1String(kDragMime)) || !mime->hasUrls()) return {};
    QStringList paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty()) return {};
        // Without a trailing separator, which would make a link count as
        // the folder it points to.
        paths << QDir::cleanPath(url.toLocalFile());
    }
    return paths;
}

// Takes a drag that carries files: they are copied in, never moved by the
// program they come from.
bool accept_files(QDropEvent* event) {
    if (dropped_paths(event->mimeData()).isEmpty()) return false;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

QPushButton* make_button(const QString& text, const char* fill, const char* hover, int point_size,
                         bool bold) {
    auto* b = new QPushButton(r(text));
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(32);
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                    " border-radius: 6px; padding: 4px 12px; font-family: Arial;"
                                    " font-size: %3pt; font-weight: %4; }"
                                    "QPushButton:hover, QPushButton:pressed { background-color: %2; }")
                         .arg(QLatin1String(fill), QLatin1String(hover))
                         .arg(point_size)
                         .arg(bold ? QStringLiteral("bold") : QStringLiteral("normal")));
    return b;
}

// A cell read from left to right in the right-to-left list: a size keeps its
// number before its unit ("2.2 KB", not "KB 2.2").
class LeftToRightCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->direction = Qt::LeftToRight;
    }
};

QFrame* transparent_frame() {
    auto* f = new QFrame;
    f->setFrameShape(QFrame::NoFrame);  // paints no background of its own
    return f;
}

}  // namespace

// The file list: a QTreeWidget whose drag carries the vault's own payload
// instead of the items' data, dropped on the folder tree.
class FileListWidget : public QTreeWidget {
public:
    explicit FileListWidget(VaultBrowser* browser) : browser_(browser) {}

protected:
    void startDrag(Qt::DropActions) override { browser_->start_file_drag(); }

private:
    VaultBrowser* browser_;
};

VaultBrowser::VaultBrowser(VaultState& state, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), state_(state), dialogs_(dialogs) {
    setup_vault_ui();
}

void VaultBrowser::setup_vault_ui() {
    setObjectName(QStringLiteral("vault_frame"));
    // Laid out from right to left, as Hebrew is read: every row of parts
    // below starts at the right edge, the lists' first column (the name) is
    // at the right and their scroll bars at the left, and the menus and the
    // tree's branches open towards the left.
    setLayoutDirection(Qt::RightToLeft);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Top bar: 50 px high, 10 px around.
    auto* top_holder = new QVBoxLayout;
    top_holder->setContentsMargins(10, 10, 10, 10);
    auto* top_bar = transparent_frame();
    top_bar->setObjectName(QStringLiteral("top_bar"));
    top_bar->setFixedHeight(50);
    auto* top = new QHBoxLayout(top_bar);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    top_holder->addWidget(top_bar);
    outer->addLayout(top_holder);

    btn_lock = make_button(QStringLiteral("נעל כספת (וסנכרן)"), "#e74c3c", "#c0392b", 14, true);
    btn_change_passcode = make_button(QStringLiteral("שינוי סיסמה"), "#8e44ad", "#9b59b6", 12, false);
    btn_extract_all = make_button(QStringLiteral("חלץ את כל הכספת"), "#f39c12", "#e67e22", 12, false);
    btn_add_files = make_button(QStringLiteral("הוסף קבצים"), "#2ecc71", "#27ae60", 12, true);
    btn_add_directory = make_button(QStringLiteral("הצפן תיקייה"), "#2ecc71", "#27ae60", 12, true);
    btn_new_folder = make_button(QStringLiteral("תיקייה חדשה"), "#3498db", "#2980b9", 12, true);

    // Each group has 5 px at its sides and 3 px on both sides of each button.
    auto make_group = [](std::initializer_list<QPushButton*> buttons) {
        auto* group = transparent_frame();
        auto* l = new QHBoxLayout(group);
        l->setContentsMargins(5, 0, 5, 0);
        l->setSpacing(6);
        for (QPushButton* b : buttons) l->addWidget(b);
        group->setContentsMargins(3, 0, 3, 0);
        return group;
    };
    // Right group from the right edge leftwards; left group ending at the
    // left edge with the lock button.
    top->addWidget(make_group({btn_add_files, btn_add_directory, btn_new_folder}));
    top->addStretch(1);
    top->addWidget(make_group({btn_extract_all, btn_change_passcode, btn_lock}));

    // Content area: 10 px at the sides and below.
    auto* content = transparent_frame();
    auto* content_l = new QHBoxLayout(content);
    content_l->setContentsMargins(10, 0, 10, 10);
    content_l->setSpacing(5);
    outer->addWidget(content, 1);

    // Folder pane (right, 250 px whatever it holds).
    auto* folder_pane = transparent_frame();
    folder_pane->setFixedWidth(250);
    content_l->addWidget(folder_pane);

    // File pane (left, takes the remaining space).
    auto* file_pane = transparent_frame();
    auto* file_l = new QVBoxLayout(file_pane);
    file_l->setContentsMargins(0, 0, 0, 0);
    file_l->setSpacing(0);
    lbl_current_path = new QLabel(r(kRootName));
    lbl_current_path->setObjectName(QStringLiteral("lbl_current_path"));
    lbl_current_path->setFont(QFont(QStringLiteral("Arial"), 14, QFont::Bold));
    lbl_current_path->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
    lbl_current_path->setContentsMargins(15, 10, 15, 10);
    file_l->addWidget(lbl_current_path);

    file_tree = new FileListWidget(this);
    file_tree->setObjectName(QStringLiteral("file_tree"));
    file_tree->setAccessibleName(QStringLiteral("רשימת קבצים"));
    file_tree->setColumnCount(3);
    file_tree->setHeaderLabels(
        {QStringLiteral("שם (לחץ פעמיים לפתיחה)"), QStringLiteral("משקל"), QStringLiteral("סוג")});
    file_tree->setColumnWidth(0, 400);
    file_tree->setColumnWidth(1, 100);
    file_tree->setColumnWidth(2, 100);
    file_tree->setItemDelegateForColumn(1, new LeftToRightCell(file_tree));
    file_tree->setRootIsDecorated(false);
    file_tree->setUniformRowHeights(true);
    file_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    file_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    file_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Dragging rows onto the folder tree moves them; the drag is our own.
    file_tree->setDragEnabled(true);
    file_tree->setDragDropMode(QAbstractItemView::DragOnly);
    // Files dragged in from a file manager are taken (see eventFilter).
    file_tree->viewport()->setAcceptDrops(true);
    auto* list_holder = new QVBoxLayout;
    list_holder->setContentsMargins(5, 5, 0, 5);
    list_holder->addWidget(file_tree);
    file_l->addLayout(list_holder, 1);
    content_l->addWidget(file_pane, 1);

    auto* folder_l = new QVBoxLayout(folder_pane);
    folder_l->setContentsMargins(0, 0, 0, 0);
    folder_l->setSpacing(0);
    auto* heading = new QLabel(r(QStringLiteral("סייר תיקיות")));
    heading->setObjectName(QStringLiteral("lbl_folder_heading"));
    heading->setFont(QFont(QStringLiteral("Arial"), 14, QFont::Bold));
    heading->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    heading->setContentsMargins(0, 5, 0, 5);
    folder_l->addWidget(heading);

    folder_tree = new QTreeWidget;
    folder_tree->setObjectName(QStringLiteral("folder_tree"));
    folder_tree->setAccessibleName(QStringLiteral("סייר תיקיות"));
    folder_tree->setColumnCount(1);
    folder_tree->setHeaderHidden(true);
    folder_tree->setUniformRowHeights(true);
    folder_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    folder_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    folder_tree->setAcceptDrops(true);
    folder_tree->viewport()->setAcceptDrops(true);
    auto* tree_holder = new QVBoxLayout;
    tree_holder->setContentsMargins(5, 5, 5, 5);
    tree_holder->addWidget(folder_tree);
    folder_l->addLayout(tree_holder, 1);

    connect(folder_tree, &QTreeWidget::itemSelectionChanged, this, [this] { on_folder_select(); });
    folder_tree->viewport()->installEventFilter(this);
    file_tree->viewport()->installEventFilter(this);
    file_tree->installEventFilter(this);
    file_tree->header()->viewport()->installEventFilter(this);

    connect(btn_add_files, &QPushButton::clicked, this, &VaultBrowser::add_files_requested);
    connect(btn_add_directory, &QPushButton::clicked, this, &VaultBrowser::add_directory_requested);
    connect(btn_new_folder, &QPushButton::clicked, this, [this] { create_folder(); });
    connect(btn_lock, &QPushButton::clicked, this, &VaultBrowser::lock_requested);
    connect(btn_change_passcode, &QPushButton::clicked, this, &VaultBrowser::change_passcode_requested);
    connect(btn_extract_all, &QPushButton::clicked, this, &VaultBrowser::extract_all_requested);

    act_open_ = new QAction(QStringLiteral("פתח קובץ"), this);
    act_close_copy_ = new QAction(QStringLiteral("סגור קובץ פתוח"), this);
    act_extract_ = new QAction(QStringLiteral("חלץ פריטים מסומנים"), this);
    act_delete_ = new QAction(QStringLiteral("מחק (לצמיתות)"), this);
    connect(act_open_, &QAction::triggered, this, [this] {
        if (!menu_ids_.isEmpty()) emit open_file_requested(menu_ids_.front());
    });
    connect(act_close_copy_, &QAction::triggered, this, [this] {
        if (!menu_ids_.isEmpty()) emit close_copy_requested(menu_ids_.front());
    });
    connect(act_extract_, &QAction::triggered, this, [this] { emit extract_requested(menu_ids_); });
    connect(act_delete_, &QAction::triggered, this, [this] { emit delete_requested(menu_ids_); });

    _drag_data.reset();
}

bool VaultBrowser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == file_tree->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                auto* me = static_cast<QMouseEvent*>(event);
                if (me->button() == Qt::LeftButton) {
                    on_drag_start();
                } else if (me->button() == Qt::RightButton) {
                    // The press opens the menu and leaves the selection as it is.
                    show_context_menu(me->globalPosition().toPoint());
                    return true;
                }
                break;
            }
            case QEvent::MouseButtonRelease:
                // A press in the list that ends here without a drag was a
                // click: its payload must not move items on a later click in
                // the folder tree.
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) _drag_data.reset();
                break;
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                    on_file_double_click();
                    return true;
                }
                break;
            case QEvent::DragEnter:
            case QEvent::DragMove:
                if (!accept_files(static_cast<QDropEvent*>(event))) event->ignore();
                return true;
            case QEvent::Drop: {
                auto* de = static_cast<QDropEvent*>(event);
                if (!accept_files(de)) return true;
                emit files_dropped(dropped_paths(de->mimeData()), QString::fromStdString(current_folder_id_));
                return true;
            }
            default:
                break;
        }
    } else if (watched == file_tree) {
        if (event->type() == QEvent::KeyPress && handle_list_key(static_cast<QKeyEvent*>(event))) return true;
    } else if (watched == file_tree->header()->viewport()) {
        // A double click on the headings, too, acts on the selection.
        if (event->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            on_file_double_click();
    } else if (watched == folder_tree->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonRelease: {
                auto* me = static_cast<QMouseEvent*>(event);
                if (me->button() == Qt::LeftButton) on_drop_to_folder(me->position().toPoint().y());
                break;
            }
            case QEvent::DragEnter: {
                auto* de = static_cast<QDragEnterEvent*>(event);
                if (de->mimeData()->hasFormat(QLatin1String(kDragMime))) {
                    de->acceptProposedAction();
                } else if (!accept_files(de)) {
                    de->ignore();
                }
                return true;
            }
            case QEvent::DragMove: {
                auto* de = static_cast<QDragMoveEvent*>(event);
                QTreeWidgetItem* item = folder_tree->itemAt(QPoint(1, de->position().toPoint().y()));
                const bool ours = de->mimeData()->hasFormat(QLatin1String(kDragMime));
                if (item && (ours || !dropped_paths(de->mimeData()).isEmpty())) {
                    // Show where the items would go without selecting anything.
                    folder_tree->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
                    if (ours)
                        de->acceptProposedAction();
                    else
                        accept_files(de);
                } else {
                    de->ignore();
                }
                return true;
            }
            case QEvent::DragLeave: {
                // Back to the row that is really current.
                QTreeWidgetItem* selected = nullptr;
                for (QTreeWidgetItemIterator it(folder_tree, QTreeWidgetItemIterator::Selected); *it; ++it) {
                    selected = *it;
                    break;
                }
                if (selected) folder_tree->setCurrentItem(selected, 0, QItemSelectionModel::NoUpdate);
                return true;
            }
            case QEvent::Drop: {
                auto* de = static_cast<QDropEvent*>(event);
                if (!de->mimeData()->hasFormat(QLatin1String(kDragMime))) {
                    QTreeWidgetItem* row = folder_tree->itemAt(QPoint(1, de->position().toPoint().y()));
                    if (row && accept_files(de))
                        emit files_dropped(dropped_paths(de->mimeData()), row->data(0, kIdRole).toString());
                    return true;
                }
                de->setDropAction(Qt::CopyAction);  // the source removes nothing itself
                de->accept();
                on_drop_to_folder(de->position().toPoint().y());
                return true;
            }
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VaultBrowser::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    file_tree->setFocus(Qt::OtherFocusReason);
}

void VaultBrowser::start_file_drag() {
    // The rows dragged are the ones selected when the drag begins, which
    // include the row the press landed on.
    on_drag_start();
    if (!_drag_data) return;
    auto* mime = new QMimeData;
    QStringList ids;
    for (const std::string& id : *_drag_data) ids << QString::fromStdString(id);
    mime->setData(QLatin1String(kDragMime), ids.join(QLatin1Char('\n')).toUtf8());
    auto* drag = new QDrag(file_tree);
    drag->setMimeData(mime);
    drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    // The gesture is over whether it was dropped or not.
    _drag_data.reset();
}

void VaultBrowser::refresh_folder_tree() {
    struct Folder {
        std::string id;
        QString name;
        std::string parent;  // "" for the top level (missing, "", "root")
        long parent_index = -1;
        QTreeWidgetItem* item = nullptr;
        bool pending = false;
    };
    std::vector<Folder> folders;
    std::unordered_map<std::string_view, long> by_id;
    {
        std::vector<FolderRow> rows = state_.folder_rows();
        folders.reserve(rows.size());
        for (FolderRow& row : rows) {
            Folder f;
            f.id = std::move(row.id);
            f.name = QString::fromStdString(row.name);
            f.parent = std::move(row.parent);
            folders.push_back(std::move(f));
        }
    }
    by_id.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) by_id.emplace(folders[i].id, static_cast<long>(i));
    // A parent that names no folder of the index counts as the top level.
    for (Folder& f : folders) {
        if (f.parent.empty()) continue;
        auto it = by_id.find(f.parent);
        f.parent_index = it == by_id.end() ? -1 : it->second;
    }

    folder_tree->setUpdatesEnabled(false);
    const QSignalBlocker blocker(folder_tree);
    folder_tree->clear();
    folder_rows_.clear();
    folder_rows_.reserve(folders.size() + 1);

    // The rows are built detached and added to the view in one step.
    auto* root = new QTreeWidgetItem(QStringList{kFolderSign + kRootName});
    root->setData(0, kIdRole, QStringLiteral("root"));
    root->setData(0, kNameRole, QString());
    folder_rows_.emplace("root", root);

    // Index order, each row at the end of its parent's children; a parent
    // whose row is still missing is inserted first. An explicit stack keeps
    // deep chains off the call stack, and a parent already waiting on it
    // means a loop of "parent" links: the folder that closes it is shown at
    // the top level, so every folder still gets exactly one row.
    std::vector<long> stack;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].item) continue;
        stack.push_back(static_cast<long>(i));
        folders[i].pending = true;
        while (!stack.empty()) {
            Folder& f = folders[stack.back()];
            long p = f.parent_index;
            if (p >= 0 && !folders[p].item && !folders[p].pending) {
                folders[p].pending = true;
                stack.push_back(p);
                continue;
            }
            QTreeWidgetItem* parent_row = (p >= 0 && folders[p].item) ? folders[p].item : root;
            f.item = new QTreeWidgetItem(parent_row, QStringList{kFolderSign + f.name});
            f.item->setData(0, kIdRole, QString::fromStdString(f.id));
            f.item->setData(0, kNameRole, f.name);
            f.pending = false;
            folder_rows_.emplace(f.id, f.item);
            stack.pop_back();
        }
    }

    folder_tree->addTopLevelItem(root);
    folder_tree->expandAll();
    folder_tree->setUpdatesEnabled(true);
}

QTreeWidgetItem* VaultBrowser::folder_row(const std::string& id) const {
    auto it = folder_rows_.find(id);
    return it == folder_rows_.end() ? nullptr : it->second;
}

void VaultBrowser::select_folder(const std::string& id) {
    QTreeWidgetItem* item = folder_row(id);
    if (!item) item = folder_row("root");
    if (!item) return;  // the tree has not been filled
    {
        // One selection, one on_folder_select, also when the row was already
        // the selected one.
        const QSignalBlocker blocker(folder_tree);
        folder_tree->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect);
    }
    folder_tree->scrollToItem(item);
    on_folder_select();
}

void VaultBrowser::on_folder_select() {
    // The first selected row in the tree's order.
    QTreeWidgetItem* selected = nullptr;
    for (QTreeWidgetItemIterator it(folder_tree, QTreeWidgetItemIterator::Selected); *it; ++it) {
        selected = *it;
        break;
    }
    if (!selected) return;
    current_folder_id_ = item_id(selected);

    // The path follows the rows, which mirror the "parent" links and stay
    // finite when a link names no folder or closes a loop.
    QStringList names;
    for (QTreeWidgetItem* row = selected; row && row->parent(); row = row->parent())
        names.prepend(row->data(0, kNameRole).toString());
    QString path = kRootName;
    if (!names.isEmpty()) path += QStringLiteral(" / ") + names.join(QStringLiteral(" / "));
    lbl_current_path->setText(r(path));
    refresh_file_list();
}

void VaultBrowser::refresh_file_list() {
    struct Row {
        std::string id;
        QString name, size;
        bool folder;
    };
    std::vector<Row> rows;
    {
        const std::vector<ListRow> listed = state_.list_rows(current_folder_id_);
        rows.reserve(listed.size());
        for (const ListRow& r : listed)
            rows.push_back({r.id, QString::fromStdString(r.name), QString::fromStdString(r.size),
                            r.kind == NodeKind::folder});
    }

    const QString folder_kind = QStringLiteral("תיקייה");
    const QString file_kind = QStringLiteral("קובץ");
    const QVariant align(int(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter));
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(rows.size()));
    for (const Row& row : rows) {
        auto* item = new QTreeWidgetItem(QStringList{(row.folder ? kFolderSign : kFileSign) + row.name,
                                                     row.size, row.folder ? folder_kind : file_kind});
        item->setData(0, kIdRole, QString::fromStdString(row.id));
        for (int c = 0; c < 3; ++c) item->setData(c, Qt::TextAlignmentRole, align);
        items.append(item);
    }

    file_tree->setUpdatesEnabled(false);
    file_tree->clear();
    file_tree->addTopLevelItems(items);
    mark_open_files();
    file_tree->setUpdatesEnabled(true);
}

namespace {

const QString kOpenFileKind = QStringLiteral("קובץ פתוח");

// The ids of the nodes that have an opened copy.
std::set<std::string> nodes_with_copies(const VaultState& state) { return state.nodes_with_opened_copies(); }

}  // namespace

void VaultBrowser::mark_open_files() {
    const std::set<std::string> open = nodes_with_copies(state_);
    const QString folder_kind = QStringLiteral("תיקייה");
    const QString file_kind = QStringLiteral("קובץ");
    std::vector<std::string> ids;
    std::vector<QTreeWidgetItem*> items;
    for (int i = 0; i < file_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = file_tree->topLevelItem(i);
        if (item->text(2) == folder_kind) continue;
        std::string id = item->data(0, kIdRole).toString().toStdString();
        const QString& kind = open.contains(id) ? kOpenFileKind : file_kind;
        if (item->text(2) != kind) item->setText(2, kind);
        ids.push_back(std::move(id));
        items.push_back(item);
    }
    // A change sealed back from an opened copy has a new size.
    const std::vector<std::optional<std::string>> sizes = state_.node_sizes(ids);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!sizes[i]) continue;
        const QString text = QString::fromStdString(*sizes[i]);
        if (items[i]->text(1) != text) items[i]->setText(1, text);
    }
}

void VaultBrowser::clear_panes() {
    {
        const QSignalBlocker blocker(folder_tree);
        folder_tree->clear();
    }
    folder_rows_.clear();
    file_tree->clear();
}

std::vector<std::string> VaultBrowser::selected_ids() const {
    QModelIndexList rows = file_tree->selectionModel()->selectedRows(0);
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(rows.size()));
    for (const QModelIndex& index : rows) ids.push_back(index.data(kIdRole).toString().toStdString());
    return ids;
}

void VaultBrowser::on_file_double_click() {
    const std::vector<std::string> ids = selected_ids();
    if (ids.empty()) return;
    const std::string& id = ids.front();
    const std::optional<Node> node = state_.find(id);
    if (!node) return;  // gone since the list was filled
    if (node->is_folder()) {
        select_folder(id);
    } else {
        emit open_file_requested(QString::fromStdString(id));
    }
}

QList<QAction*> VaultBrowser::context_menu_actions() const {
    const std::vector<std::string> ids = selected_ids();
    if (ids.empty()) return {};
    QList<QAction*> actions;
    if (ids.size() == 1) {
        const std::optional<Node> node = state_.find(ids.front());
        if (node && !node->is_folder()) actions << act_open_;
    }
    if (ids.size() == 1 && nodes_with_copies(state_).contains(ids.front())) actions << act_close_copy_;
    actions << act_extract_ << act_delete_;
    return actions;
}

QStringList VaultBrowser::context_menu_entries() const {
    QStringList entries;
    for (const QAction* action : context_menu_actions()) entries << action->text();
    return entries;
}

QMenu* VaultBrowser::context_menu() const { return context_menu_.data(); }

void VaultBrowser::show_context_menu(const QPoint& global_pos) {
    const QList<QAction*> actions = context_menu_actions();
    if (actions.isEmpty()) return;
    if (context_menu_) context_menu_->close();
    menu_ids_.clear();
    for (const std::string& id : selected_ids()) menu_ids_ << QString::fromStdString(id);

    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->addActions(actions);
    context_menu_ = menu;
    menu->popup(global_pos);
}

bool VaultBrowser::handle_list_key(QKeyEvent* event) {
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (mods != Qt::NoModifier) return false;
            on_file_double_click();
            return true;
        case Qt::Key_Delete: {
            if (mods != Qt::NoModifier) return false;
            QStringList ids;
            for (const std::string& id : selected_ids()) ids << QString::fromStdString(id);
            if (!ids.isEmpty()) emit delete_requested(ids);
            return true;
        }
        case Qt::Key_Menu:
            show_context_menu_at_selection();
            return true;
        case Qt::Key_F10:
            if (mods != Qt::ShiftModifier) return false;
            show_context_menu_at_selection();
            return true;
        default:
            return false;
    }
}

void VaultBrowser::show_context_menu_at_selection() {
    QModelIndexList rows = file_tree->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) return;
    const auto first =
        std::min_element(rows.begin(), rows.end(),
                         [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    file_tree->scrollTo(*first);
    const QRect rect = file_tree->visualRect(*first);
    // At the start of the row's name, where the menu opens away from it.
    const int x = file_tree->isRightToLeft() ? rect.right() - 20 : rect.left() + 20;
    show_context_menu(file_tree->viewport()->mapToGlobal(QPoint(x, rect.bottom())));
}

void VaultBrowser::on_drag_start() {
    std::vector<std::string> ids = selected_ids();
    if (!ids.empty()) _drag_data = std::move(ids);
}

void VaultBrowser::on_drop_to_folder(int y) {
    if (!_drag_data) return;
    QTreeWidgetItem* row = folder_tree->itemAt(QPoint(1, y));
    if (!row) return;
    // The state refuses moves of a folder into itself or below it.
    if (state_.move_items(*_drag_data, item_id(row)) > 0) {
        refresh_folder_tree();
        select_folder(current_folder_id_);  // also refreshes the file list
    }
    _drag_data.reset();
}

void VaultBrowser::create_folder() {
    const std::optional<QString> name =
        dialogs_.ask_text(this, QStringLiteral("תיקייה חדשה"), r(QStringLiteral("הזן שם לתיקייה החדשה:")));
    if (!name || name->isEmpty()) return;
    state_.add_folder(name->toStdString(), current_parent());
    refresh_folder_tree();
    select_folder(current_folder_id_);
    emit new_folder_created();
}

}  // namespace calcvault
