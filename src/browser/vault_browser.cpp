/*
 * Shows an unlocked vault as a folder tree beside the chosen folder's contents, and turns clicks,
 * keys, menus and drags into moves or signals. A folder choice, by click or through select_folder,
 * ends in on_folder_select, which sets current_folder_id_, the path label and the file rows. The
 * list and the gallery share one model and one selection, and eventFilter treats them alike. Moves
 * and new folders are applied to the VaultState here, while opening, adding, extracting, deleting
 * and locking leave as signals. The panes stay empty until refresh_folder_tree has filled the tree
 * and a folder is selected.
 */
#include "browser/vault_browser.h"

#include <QAbstractItemView>
#include <QAction>
#include <QDir>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "browser/dialogs.h"
#include "browser/gallery_view.h"
#include "browser/pane_models.h"
#include "browser/rtl.h"
#include "browser/thumbnail_loader.h"
#include "vault/sealed_reader.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {

namespace {

// Text for the path label. The code finds this folder by the id "root", as select_folder does, and
// not by this name.
const QString kRootName = QStringLiteral("כספת ראשית");

// An invalid index has no data and gives an empty id, so callers check the index first where that
// matters.
std::string item_id(const QModelIndex& index) { return index.data(kIdRole).toString().toStdString(); }

// The local paths of another program's drag (a file manager's text/uri-list),
// or nothing when it carries none or anything that is not a local file.
QStringList dropped_paths(const QMimeData* mime) {
    // The vault's own drag is turned away here even if it also carried URLs: it means a move
    // between folders, not an import.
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
    // On false the event is left untouched, and the caller decides whether to ignore it or to look
    // for the vault's own payload.
    if (dropped_paths(event->mimeData()).isEmpty()) return false;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

// `side_padding`: the space left and right of the caption, in pixels.
QPushButton* make_button(const QString& text, const char* fill, const char* hover, int point_size, bool bold,
                         int side_padding = 12) {
    auto* b = new QPushButton(r(text));
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(32);
    // The first arg call fills %1 and %2 together, and each later one fills the lowest number
    // left: the point size goes to %3, the weight to %4 and the padding to %5. The order of the
    // calls therefore matters, not the order of the places in the text, where %5 stands before %3.
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                    " border-radius: 6px; padding: 4px %5px; font-family: Arial;"
                                    " font-size: %3pt; font-weight: %4; }"
                                    "QPushButton:hover, QPushButton:pressed { background-color: %2; }")
                         .arg(QLatin1String(fill), QLatin1String(hover))
                         .arg(point_size)
                         .arg(bold ? QStringLiteral("bold") : QStringLiteral("normal"))
                         .arg(side_padding));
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
        // Set after the base call, on this cell's option alone; the view and its other columns
        // stay right to left.
        option->direction = Qt::LeftToRight;
    }
};

QFrame* transparent_frame() {
    auto* f = new QFrame;
    f->setFrameShape(QFrame::NoFrame);  // paints no background of its own
    return f;
}

}  // namespace

// The file list: a view whose drag carries the vault's own payload instead of
// the items' data, dropped on the folder tree.
class FileListWidget : public QTreeView {
public:
    // The browser is kept for the drag callback and is not passed on as the Qt parent; the widget
    // gets its parent when it is added to the stacked widget.
    explicit FileListWidget(VaultBrowser* browser) : browser_(browser) {}

protected:
    // The actions the view proposes are ignored, because start_file_drag names its own. The
    // gallery reaches the same method through the callback given to its constructor.
    void startDrag(Qt::DropActions) override { browser_->start_file_drag(); }

private:
    VaultBrowser* browser_;
};

// Builds the widgets only. Nothing is read from the state here, so a caller fills the panes with
// refresh_folder_tree and then select_folder.
VaultBrowser::VaultBrowser(VaultState& state, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), state_(state), dialogs_(dialogs) {
    setup_vault_ui();
}

// Builds the widgets, then the connections, then the menu actions. The event filters are installed
// after both panes exist, because eventFilter compares what it watches with the list, the gallery
// and the tree and follows those pointers.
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

    btn_lock_ = make_button(QStringLiteral("נעל כספת (וסנכרן)"), "#e74c3c", "#c0392b", 14, true);
    btn_change_passcode_ = make_button(QStringLiteral("שינוי סיסמה"), "#8e44ad", "#9b59b6", 12, false);
    btn_extract_all_ = make_button(QStringLiteral("חלץ את כל הכספת"), "#f39c12", "#e67e22", 12, false);
    // Narrower at its sides than the others, so that the toolbar still fits
    // the window's 1000 px.
    btn_health_check_ = make_button(QStringLiteral("בדיקת תקינות"), "#16a085", "#1abc9c", 12, false, 6);
    btn_add_files_ = make_button(QStringLiteral("הוסף קבצים"), "#2ecc71", "#27ae60", 12, true);
    btn_add_directory_ = make_button(QStringLiteral("הצפן תיקייה"), "#2ecc71", "#27ae60", 12, true);
    btn_new_folder_ = make_button(QStringLiteral("תיקייה חדשה"), "#3498db", "#2980b9", 12, true);

    // Each group has 5 px at its sides and 3 px on both sides of each button.
    auto make_group = [](std::initializer_list<QPushButton*> buttons) {
        auto* group = transparent_frame();
        auto* l = new QHBoxLayout(group);
        // These margins add to the frame's own 3 px set below: 5 + 3 = 8 px at either end of a
        // group. The spacing of 6 is the 3 px on both sides of two neighbouring buttons.
        l->setContentsMargins(5, 0, 5, 0);
        l->setSpacing(6);
        for (QPushButton* b : buttons) l->addWidget(b);
        group->setContentsMargins(3, 0, 3, 0);
        return group;
    };
    // Right group from the right edge leftwards; left group ending at the
    // left edge with the lock button, the health check innermost.
    top->addWidget(make_group({btn_add_files_, btn_add_directory_, btn_new_folder_}));
    top->addStretch(1);
    top->addWidget(make_group({btn_health_check_, btn_extract_all_, btn_change_passcode_, btn_lock_}));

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
    lbl_current_path_ = new QLabel(r(kRootName));
    lbl_current_path_->setObjectName(QStringLiteral("lbl_current_path_"));
    lbl_current_path_->setFont(QFont(QStringLiteral("Arial"), 14, QFont::Bold));
    // AlignAbsolute keeps the text at the right edge. Without it Qt would mirror AlignRight to the
    // left in this right-to-left layout.
    lbl_current_path_->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
    lbl_current_path_->setContentsMargins(15, 10, 15, 10);
    // The gallery's switch at the path label's far end.
    btn_gallery_ = new QToolButton;
    btn_gallery_->setObjectName(QStringLiteral("btn_gallery"));
    btn_gallery_->setText(r(QStringLiteral("תצוגת גלריה")));
    btn_gallery_->setCheckable(true);
    btn_gallery_->setCursor(Qt::PointingHandCursor);
    // Pressed in, it shows so: the face's blue.
    btn_gallery_->setStyleSheet(QStringLiteral(
        "QToolButton { padding: 3px 10px; border: 1px solid #7f8c8d; border-radius: 4px; }"
        "QToolButton:checked { background-color: #3498db; color: white; border-color: #2980b9; }"));
    auto* path_row = new QHBoxLayout;
    path_row->setContentsMargins(0, 0, 5, 0);
    path_row->addWidget(lbl_current_path_, 1);
    path_row->addWidget(btn_gallery_);
    file_l->addLayout(path_row);

    file_tree_ = new FileListWidget(this);
    file_tree_->setObjectName(QStringLiteral("file_tree_"));
    file_tree_->setAccessibleName(QStringLiteral("רשימת קבצים"));
    file_model_ = new FileListModel(this);
    // The model comes before the column widths, since the header has no sections to size without
    // one, and before the gallery below, which borrows the selection model that this call creates.
    file_tree_->setModel(file_model_);
    file_tree_->setColumnWidth(0, 400);
    file_tree_->setColumnWidth(1, 100);
    file_tree_->setColumnWidth(2, 100);
    // A view does not own its delegates, so the list is made the delegate's parent and deletes it.
    file_tree_->setItemDelegateForColumn(1, new LeftToRightCell(file_tree_));
    file_tree_->setRootIsDecorated(false);
    file_tree_->setUniformRowHeights(true);
    file_tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    file_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    file_tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Dragging rows onto the folder tree moves them; the drag is our own.
    file_tree_->setDragEnabled(true);
    file_tree_->setDragDropMode(QAbstractItemView::DragOnly);
    // Files dragged in from a file manager are taken (see eventFilter).
    file_tree_->viewport()->setAcceptDrops(true);
    // The gallery: the same rows and selection as thumbnails.
    thumbnails_ = new ThumbnailLoader(
        [this](const std::string& id) {
            // The member is looked up at each request, so the source may be set or replaced after
            // construction. Until then the loader gets a null reader.
            return reader_source_ ? reader_source_(id) : std::unique_ptr<SealedReader>();
        },
        this);
    gallery_ = new GalleryView(*thumbnails_, [this] { start_file_drag(); });
    gallery_->setObjectName(QStringLiteral("file_gallery"));
    gallery_->setAccessibleName(QStringLiteral("גלריית קבצים"));
    gallery_->setModel(file_model_);
    // Must follow setModel, which gives the gallery a selection model of its own; this replaces it
    // with the list's. From here on selected_ids can ask the list's selection model whichever view
    // is shown.
    gallery_->setSelectionModel(file_tree_->selectionModel());
    gallery_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    gallery_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gallery_->setDragEnabled(true);
    gallery_->setDragDropMode(QAbstractItemView::DragOnly);
    gallery_->viewport()->setAcceptDrops(true);
    file_views_ = new QStackedWidget;
    file_views_->addWidget(file_tree_);
    file_views_->addWidget(gallery_);
    // set_gallery_shown also sets the button itself, with its signals blocked, so the button and
    // the shown view agree when the switch comes from code.
    connect(btn_gallery_, &QToolButton::toggled, this, [this](bool on) { set_gallery_shown(on); });
    auto* list_holder = new QVBoxLayout;
    list_holder->setContentsMargins(5, 5, 0, 5);
    list_holder->addWidget(file_views_);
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

    folder_tree_ = new QTreeView;
    folder_model_ = new FolderTreeModel(this);
    folder_model_->set_move_handler([this](const std::vector<std::string>& ids, const std::string& target) {
        // Items dropped on the tree come back here from the model. The return value tells it
        // whether something was moved.
        return move_into(ids, target);
    });
    folder_tree_->setModel(folder_model_);
    folder_tree_->setObjectName(QStringLiteral("folder_tree_"));
    folder_tree_->setAccessibleName(QStringLiteral("סייר תיקיות"));
    folder_tree_->setHeaderHidden(true);
    folder_tree_->setUniformRowHeights(true);
    folder_tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    folder_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    folder_tree_->setAcceptDrops(true);
    folder_tree_->viewport()->setAcceptDrops(true);
    auto* tree_holder = new QVBoxLayout;
    tree_holder->setContentsMargins(5, 5, 5, 5);
    tree_holder->addWidget(folder_tree_);
    folder_l->addLayout(tree_holder, 1);

    // Connected after setModel, because that call creates the selection model; one fetched earlier
    // would not be the one in use.
    connect(folder_tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { on_folder_select(); });
    // Pointer and drag events of an item view arrive at its viewport, key events at the view
    // itself. That is why the list and the gallery are watched in both places and the folder tree
    // at its viewport alone.
    folder_tree_->viewport()->installEventFilter(this);
    file_tree_->viewport()->installEventFilter(this);
    file_tree_->installEventFilter(this);
    file_tree_->header()->viewport()->installEventFilter(this);
    gallery_->viewport()->installEventFilter(this);
    gallery_->installEventFilter(this);

    connect(btn_add_files_, &QPushButton::clicked, this, &VaultBrowser::add_files_requested);
    connect(btn_add_directory_, &QPushButton::clicked, this, &VaultBrowser::add_directory_requested);
    connect(btn_new_folder_, &QPushButton::clicked, this, [this] { create_folder(); });
    connect(btn_lock_, &QPushButton::clicked, this, &VaultBrowser::lock_requested);
    connect(btn_change_passcode_, &QPushButton::clicked, this, &VaultBrowser::change_passcode_requested);
    connect(btn_extract_all_, &QPushButton::clicked, this, &VaultBrowser::extract_all_requested);
    connect(btn_health_check_, &QPushButton::clicked, this, &VaultBrowser::health_check_requested);

    // The actions belong to the browser and are lent to each menu, so they survive the menu's
    // deletion on closing. Their handlers act on menu_ids_, the ids noted when the menu opened,
    // and not on the selection at the time of the click.
    act_open_ = new QAction(QStringLiteral("פתח קובץ"), this);
    act_view_ = new QAction(QStringLiteral("הצג"), this);
    act_close_copy_ = new QAction(QStringLiteral("סגור קובץ פתוח"), this);
    act_extract_ = new QAction(QStringLiteral("חלץ פריטים מסומנים"), this);
    act_delete_ = new QAction(QStringLiteral("מחק (לצמיתות)"), this);
    connect(act_open_, &QAction::triggered, this, [this] {
        if (!menu_ids_.isEmpty()) emit open_file_requested(menu_ids_.front());
    });
    connect(act_view_, &QAction::triggered, this, [this] {
        if (!menu_ids_.isEmpty()) emit view_file_requested(menu_ids_.front());
    });
    connect(act_close_copy_, &QAction::triggered, this, [this] {
        if (!menu_ids_.isEmpty()) emit close_copy_requested(menu_ids_.front());
    });
    connect(act_extract_, &QAction::triggered, this, [this] { emit extract_requested(menu_ids_); });
    connect(act_delete_, &QAction::triggered, this, [this] { emit delete_requested(menu_ids_); });

    drag_data_.reset();
}

// Runs before the watched widget sees the event. Returning true ends the event here; a break lets
// the view go on with its own handling, such as changing the selection on a left press.
bool VaultBrowser::eventFilter(QObject* watched, QEvent* event) {
    // The gallery takes the pointer, the keys and drops as the list does.
    if (watched == gallery_->viewport())
        watched = file_tree_->viewport();
    else if (watched == gallery_)
        watched = file_tree_;
    if (watched == file_tree_->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress: {
                auto* me = static_cast<QMouseEvent*>(event);
                if (me->button() == Qt::LeftButton) {
                    // The view has not handled this press yet, so the payload holds the rows
                    // selected before it. start_file_drag takes the selection again once a drag
                    // really begins.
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
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) drag_data_.reset();
                break;
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                    // Both views share this path, and returning true keeps the view's own
                    // double-click handling from running as well.
                    on_file_double_click();
                    return true;
                }
                break;
            case QEvent::DragEnter:
            case QEvent::DragMove:
                // The vault's own drag counts as carrying no files, so rows dragged within the
                // list are refused here and can be dropped on the folder tree instead.
                if (!accept_files(static_cast<QDropEvent*>(event))) event->ignore();
                return true;
            case QEvent::Drop: {
                auto* de = static_cast<QDropEvent*>(event);
                if (!accept_files(de)) return true;
                // Files dropped on the list go to the folder on show, whichever row lies under the
                // pointer, even a subfolder's.
                emit files_dropped(dropped_paths(de->mimeData()), QString::fromStdString(current_folder_id_));
                return true;
            }
            default:
                break;
        }
    } else if (watched == file_tree_) {
        // Keys that handle_list_key does not take go on to the view, so arrows and letter search
        // keep working.
        if (event->type() == QEvent::KeyPress && handle_list_key(static_cast<QKeyEvent*>(event))) return true;
    } else if (watched == file_tree_->header()->viewport()) {
        // A double click on the headings, too, acts on the selection.
        if (event->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            on_file_double_click();
    } else if (watched == folder_tree_->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonRelease: {
                auto* me = static_cast<QMouseEvent*>(event);
                // Does nothing unless a payload is waiting, so an ordinary click passes through.
                // The break then lets the tree finish the click.
                if (me->button() == Qt::LeftButton) on_drop_to_folder(me->position().toPoint().y());
                break;
            }
            case QEvent::DragEnter: {
                auto* de = static_cast<QDragEnterEvent*>(event);
                // Entering needs no row yet: the type of the payload decides here, and DragMove
                // decides row by row.
                if (de->mimeData()->hasFormat(QLatin1String(kDragMime))) {
                    de->acceptProposedAction();
                } else if (!accept_files(de)) {
                    de->ignore();
                }
                return true;
            }
            case QEvent::DragMove: {
                auto* de = static_cast<QDragMoveEvent*>(event);
                const QModelIndex item = folder_row_at(de->position().toPoint().y());
                const bool ours = de->mimeData()->hasFormat(QLatin1String(kDragMime));
                if (item.isValid() && (ours || !dropped_paths(de->mimeData()).isEmpty())) {
                    // Show where the items would go without selecting anything.
                    folder_tree_->selectionModel()->setCurrentIndex(item, QItemSelectionModel::NoUpdate);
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
                const QModelIndex selected = first_selected_folder();
                // During a drag the current row follows the pointer while the selection stays, so
                // the selection still knows the folder on show.
                if (selected.isValid())
                    folder_tree_->selectionModel()->setCurrentIndex(selected, QItemSelectionModel::NoUpdate);
                return true;
            }
            case QEvent::Drop: {
                auto* de = static_cast<QDropEvent*>(event);
                // Another program's files go to the folder under the pointer, which need not be
                // the one on show. Below the last row nothing is emitted, yet the event still ends
                // here.
                if (!de->mimeData()->hasFormat(QLatin1String(kDragMime))) {
                    const QModelIndex row = folder_row_at(de->position().toPoint().y());
                    if (row.isValid() && accept_files(de))
                        emit files_dropped(dropped_paths(de->mimeData()), row.data(kIdRole).toString());
                    return true;
                }
                de->setDropAction(Qt::CopyAction);  // the source removes nothing itself
                de->accept();
                // Through the tree's model, which asks the state.
                const QModelIndex row = folder_row_at(de->position().toPoint().y());
                // Row and column -1 with a valid parent is Qt's way of saying "onto this item",
                // not between two rows. The model is told MoveAction although the event above was
                // answered with CopyAction.
                if (row.isValid()) folder_model_->dropMimeData(de->mimeData(), Qt::MoveAction, -1, -1, row);
                // Cleared also when the move was refused, so that a later click in the tree cannot
                // repeat it.
                drag_data_.reset();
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
    // Gives the keyboard to the list or the gallery at once, so Enter, Delete and Space work
    // without a click first.
    file_view()->setFocus(Qt::OtherFocusReason);
}

QAbstractItemView* VaultBrowser::file_view() const {
    return file_views_->currentWidget() == gallery_ ? static_cast<QAbstractItemView*>(gallery_) : file_tree_;
}

bool VaultBrowser::gallery_shown() const { return file_views_->currentWidget() == gallery_; }

void VaultBrowser::set_gallery_shown(bool shown) {
    // Calls that change nothing end here, which spares the loader a second request for the same
    // folder.
    if (shown == gallery_shown()) return;
    // Asked before the switch, because hiding a page takes the focus away from it.
    const bool had_focus = file_view()->hasFocus();
    {
        // Without the blocker setChecked would emit toggled and enter this method again before the
        // page has changed, doing the work twice.
        const QSignalBlocker blocker(btn_gallery_);
        btn_gallery_->setChecked(shown);
    }
    file_views_->setCurrentWidget(shown ? static_cast<QWidget*>(gallery_) : file_tree_);
    // The selection is shared; the current row is brought into sight.
    const QModelIndex current = file_tree_->selectionModel()->currentIndex();
    // The current cell may lie in the size or another column; column 0 is the one that carries the
    // name.
    if (current.isValid()) file_view()->scrollTo(current.siblingAtColumn(0));
    if (had_focus) file_view()->setFocus(Qt::OtherFocusReason);
    if (shown) {
        // show_folder_thumbnails does nothing while the list is shown, so a folder chosen there is
        // handed to the loader now. The rows in sight are reported after that, when the loader has
        // the folder's items.
        show_folder_thumbnails();
        gallery_->report_visible_rows();
    } else {
        thumbnails_->pause();
    }
}

void VaultBrowser::set_reader_source(
    std::function<std::unique_ptr<SealedReader>(const std::string&)> source) {
    reader_source_ = std::move(source);
}

void VaultBrowser::drop_thumbnails() { thumbnails_->drop_all(); }

// Hands the loader one item per row, in row order, for the folder on show. It runs after each
// refill of the rows and when the gallery is switched on.
void VaultBrowser::show_folder_thumbnails() {
    if (!gallery_shown()) return;
    std::vector<ThumbnailItem> items;
    const int n = file_model_->rowCount();
    items.reserve(static_cast<std::size_t>(n));
    for (int row = 0; row < n; ++row) {
        const QModelIndex index = file_model_->index(row, 0);
        ThumbnailItem item;
        item.node_id = item_id(index);
        item.name = index.data(kNameRole).toString();
        if (!index.data(kFolderRole).toBool())
            if (const std::optional<Node> node = state_.find(item.node_id))
                item.version = node->enc_file.value_or("") + '/' + node->size.value_or("");
        items.push_back(std::move(item));
    }
    thumbnails_->show_folder(current_folder_id_, std::move(items));
}

// Runs one whole drag for the list or the gallery. exec returns when the gesture ends, so a drop
// on the folder tree is handled by eventFilter while this method is still waiting.
void VaultBrowser::start_file_drag() {
    // The rows dragged are the ones selected when the drag begins, which
    // include the row the press landed on.
    on_drag_start();
    if (!drag_data_) return;
    auto* mime = new QMimeData;
    QStringList ids;
    for (const std::string& id : *drag_data_) ids << QString::fromStdString(id);
    // One id per line: ids "a" and "b" travel as "a\nb". on_drop_to_folder builds the same format,
    // so the two must change together. The ids are copied, and the drop may clear drag_data_
    // before exec returns.
    mime->setData(QLatin1String(kDragMime), ids.join(QLatin1Char('\n')).toUtf8());
    auto* drag = new QDrag(file_tree_);
    drag->setMimeData(mime);
    // CopyAction is offered beside the default MoveAction because the folder tree answers a drop
    // with CopyAction.
    drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    // The gesture is over whether it was dropped or not.
    drag_data_.reset();
}

// Callers follow this with select_folder, as move_into and create_folder do, since filling the
// tree neither chooses a folder nor updates the file list.
void VaultBrowser::refresh_folder_tree() {
    {
        // Keeps on_folder_select from running on selection changes while the rows are being
        // replaced.
        const QSignalBlocker blocker(folder_tree_->selectionModel());
        folder_model_->set_folders(state_.folder_rows());
    }
    folder_tree_->expandAll();
}

QModelIndex VaultBrowser::folder_row(const std::string& id) const { return folder_model_->index_of(id); }

// Only the height counts: with x fixed at 1, a pointer over the indentation, the name or the blank
// space beside it finds the same row. Below the last row the index is invalid.
QModelIndex VaultBrowser::folder_row_at(int y) const { return folder_tree_->indexAt(QPoint(1, y)); }

// Several folders can be selected and Qt promises no order for them, so the topmost is worked out
// here. It is invalid when nothing is selected.
QModelIndex VaultBrowser::first_selected_folder() const {
    // The tree's order: the smallest path of row numbers from the top.
    const QModelIndexList selected = folder_tree_->selectionModel()->selectedRows(0);
    QModelIndex first;
    std::vector<int> first_path;
    for (const QModelIndex& index : selected) {
        std::vector<int> path;
        for (QModelIndex at = index; at.isValid(); at = at.parent()) path.insert(path.begin(), at.row());
        // Vectors compare number by number, and a shorter one that begins a longer one is smaller.
        // So {0, 1, 3} comes before {0, 2}, and a parent {0, 1} before its child {0, 1, 0}, as the
        // tree shows them.
        if (!first.isValid() || path < first_path) {
            first = index;
            first_path = std::move(path);
        }
    }
    return first;
}

// A folder that no longer exists falls back to the root. Callers may pass current_folder_id_
// itself by reference: on_folder_select overwrites it, so id must not be read after that call.
void VaultBrowser::select_folder(const std::string& id) {
    QModelIndex row = folder_row(id);
    if (!row.isValid()) row = folder_row("root");
    if (!row.isValid()) return;  // the tree has not been filled
    {
        // One selection, one on_folder_select, also when the row was already
        // the selected one.
        const QSignalBlocker blocker(folder_tree_->selectionModel());
        folder_tree_->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
    }
    folder_tree_->scrollTo(row);
    // Called by hand because the blocked selection signal did not do it.
    on_folder_select();
}

void VaultBrowser::on_folder_select() {
    const QModelIndex selected = first_selected_folder();
    // An empty selection keeps the former folder, its label and its rows.
    if (!selected.isValid()) return;
    current_folder_id_ = item_id(selected);

    // The path follows the rows, which mirror the "parent" links and stay
    // finite when a link names no folder or closes a loop.
    const QStringList names = folder_model_->names_above(selected);
    QString path = kRootName;
    // Names {A, B} give the root's name followed by " / A / B"; with no names the label shows the
    // root alone.
    if (!names.isEmpty()) path += QStringLiteral(" / ") + names.join(QStringLiteral(" / "));
    lbl_current_path_->setText(r(path));
    refresh_file_list();
}

void VaultBrowser::refresh_file_list() {
    // The rows come first: mark_open_files takes the file ids from the model, and
    // show_folder_thumbnails walks its rows.
    file_model_->set_rows(state_.list_rows(current_folder_id_));
    mark_open_files();
    show_folder_thumbnails();
}

void VaultBrowser::set_open_nodes_source(std::function<std::set<std::string>()> source) {
    open_nodes_ = std::move(source);
}

std::set<std::string> VaultBrowser::open_nodes() const {
    // Without a source no file counts as open, so the menu leaves out the entry that closes a
    // copy.
    return open_nodes_ ? open_nodes_() : std::set<std::string>();
}

void VaultBrowser::mark_open_files() {
    // A change sealed back from an opened copy has a new size.
    std::set<std::string> open = open_nodes();
    file_model_->mark_open(open, state_.node_sizes(file_model_->file_ids()));
    // ... and maybe another picture, in the same container.
    std::set<std::string> changed = thumbs_of_open_;
    // Files open at the last call are included as well as those open now, because a copy may be
    // sealed back as it closes. With A open last time and B now, both pictures are forgotten; if B
    // stays open, the next call forgets B alone.
    changed.insert(open.begin(), open.end());
    thumbnails_->forget(changed);
    // Last, because open is read above and is empty of use after the move.
    thumbs_of_open_ = std::move(open);
}

// Empties both panes and the thumbnails without choosing another folder. current_folder_id_ keeps
// its value, since the blocked signals leave on_folder_select out.
void VaultBrowser::clear_panes() {
    {
        const QSignalBlocker blocker(folder_tree_->selectionModel());
        folder_model_->clear();
    }
    file_model_->clear();
    thumbnails_->drop_all();
}

std::vector<std::string> VaultBrowser::selected_ids() const {
    QModelIndexList rows = file_tree_->selectionModel()->selectedRows(0);
    // The selection model gives rows in no promised order. Sorting makes the first id the topmost
    // row, which on_file_double_click relies on.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(rows.size()));
    for (const QModelIndex& index : rows) ids.push_back(index.data(kIdRole).toString().toStdString());
    return ids;
}

// Also serves Enter and a double click on the headings. With several rows selected the topmost
// alone is acted on: a folder is entered, a file is asked to be opened.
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

// One file gets open and view, plus closing its copy when it is open. A folder, or two or more
// items, gets extract and delete alone. With nothing selected there are no actions, and
// show_context_menu then opens no menu.
QList<QAction*> VaultBrowser::context_menu_actions() const {
    const std::vector<std::string> ids = selected_ids();
    if (ids.empty()) return {};
    QList<QAction*> actions;
    if (ids.size() == 1) {
        const std::optional<Node> node = state_.find(ids.front());
        if (node && !node->is_folder()) actions << act_open_ << act_view_;
    }
    if (ids.size() == 1 && open_nodes().contains(ids.front())) actions << act_close_copy_;
    actions << act_extract_ << act_delete_;
    return actions;
}

// Takes the texts from the same choice that show_context_menu uses, without opening a menu.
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
    // The ids are noted now because popup returns at once and the selection may change while the
    // menu is open. The former menu is closed first, so its actions cannot pick up the new ids.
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
    // The keypad's Enter carries KeypadModifier; with that bit removed it counts as a plain Enter,
    // while Ctrl+Enter still goes to the view.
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
            // With nothing selected no signal is sent, but the key still counts as handled.
            if (!ids.isEmpty()) emit delete_requested(ids);
            return true;
        }
        case Qt::Key_Space:
            if (mods != Qt::NoModifier) return false;
            // Space is taken even when there is nothing to view, so it does not reach the view's
            // own selection handling.
            view_selected();
            return true;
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

void VaultBrowser::view_selected() {
    const std::vector<std::string> ids = selected_ids();
    // Viewing needs exactly one item; several rows, a folder or a node that is gone are passed
    // over silently.
    if (ids.size() != 1) return;
    const std::optional<Node> node = state_.find(ids.front());
    if (node && node->is_file()) emit view_file_requested(QString::fromStdString(ids.front()));
}

void VaultBrowser::show_context_menu_at_selection() {
    QModelIndexList rows = file_tree_->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) return;
    const auto first =
        std::min_element(rows.begin(), rows.end(),
                         [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QAbstractItemView* view = file_view();
    // Scrolled before the rectangle is read, because visualRect is in viewport coordinates and
    // scrolling changes them.
    view->scrollTo(*first);
    const QRect rect = view->visualRect(*first);
    // At the start of the row's name, where the menu opens away from it.
    const int x = view->isRightToLeft() ? rect.right() - 20 : rect.left() + 20;
    // The point lies 20 px inside the row's starting edge, at its bottom: in the right-to-left
    // layout a row whose right edge is 399 gives x = 379. It is then turned into screen
    // coordinates, which popup expects.
    show_context_menu(view->viewport()->mapToGlobal(QPoint(x, rect.bottom())));
}

void VaultBrowser::on_drag_start() {
    std::vector<std::string> ids = selected_ids();
    // An empty selection leaves an earlier payload as it was; start_file_drag and the release and
    // drop handlers are what clear it.
    if (!ids.empty()) drag_data_ = std::move(ids);
}

// Handles a left release that reaches the tree while a payload waits, without a Qt drop event. It
// wraps the ids as start_file_drag does, so both ways end in the model's dropMimeData.
void VaultBrowser::on_drop_to_folder(int y) {
    if (!drag_data_) return;
    const QModelIndex row = folder_row_at(y);
    // A release below the last folder moves nothing and keeps the payload.
    if (!row.isValid()) return;
    QStringList ids;
    for (const std::string& id : *drag_data_) ids << QString::fromStdString(id);
    QMimeData payload;
    payload.setData(QLatin1String(kDragMime), ids.join(QLatin1Char('\n')).toUtf8());
    folder_model_->dropMimeData(&payload, Qt::MoveAction, -1, -1, row);
    drag_data_.reset();
}

// Reached through the tree model's move handler. When nothing was moved it returns false and
// leaves the panes alone.
bool VaultBrowser::move_into(const std::vector<std::string>& ids, const std::string& target) {
    // The state refuses moves of a folder into itself or below it.
    if (state_.move_items(ids, target) == 0) return false;
    refresh_folder_tree();
    // Stays in the folder on show instead of following the items to the target, so moved rows
    // disappear from the list.
    select_folder(current_folder_id_);  // also refreshes the file list
    return true;
}

void VaultBrowser::create_folder() {
    const std::optional<QString> name =
        dialogs_.ask_text(this, QStringLiteral("תיקייה חדשה"), r(QStringLiteral("הזן שם לתיקייה החדשה:")));
    // A cancelled question and an empty name both end here with nothing changed.
    if (!name || name->isEmpty()) return;
    state_.add_folder(name->toStdString(), current_parent());
    refresh_folder_tree();
    select_folder(current_folder_id_);
    // Sent after the tree and the list have been refreshed, so a listener finds the new folder
    // already in the panes.
    emit new_folder_created();
}

}  // namespace calcvault
