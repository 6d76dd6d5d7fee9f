#include "browser/gallery_view.h"

#include <QApplication>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QPixmap>
#include <QResizeEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>

#include "browser/pane_models.h"
#include "browser/thumbnail_loader.h"

namespace calcvault {

namespace {

// Room around a thumbnail in the grid: the name below it, a margin around.
constexpr int kGridMargin = 24;
constexpr int kNameHeight = 40;

// The icon of a file's type, by its name's suffix only (nothing on the disk
// is looked at): the desktop theme's where it has one, else the style's.
QIcon type_icon(const QString& name, bool folder, const QStyle* style) {
    static QHash<QString, QIcon> by_type;
    if (folder) {
        QIcon icon = QIcon::fromTheme(QStringLiteral("folder"));
        return icon.isNull() ? style->standardIcon(QStyle::SP_DirIcon) : icon;
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    auto it = by_type.find(type.name());
    if (it == by_type.end()) {
        QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull()) icon = style->standardIcon(QStyle::SP_FileIcon);
        it = by_type.insert(type.name(), icon);
    }
    return *it;
}

// Draws a row as its thumbnail, or its type's icon, above its name.
class ThumbnailDelegate : public QStyledItemDelegate {
public:
    ThumbnailDelegate(ThumbnailLoader& loader, QListView* view)
        : QStyledItemDelegate(view), loader_(loader), view_(view) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // The picture says what the sign before the name says in the list.
        option->text = index.data(kNameRole).toString();
        option->features |= QStyleOptionViewItem::HasDecoration;
        option->decorationSize = view_->iconSize();
        const bool folder = index.data(kFolderRole).toBool();
        const QImage thumb =
            folder ? QImage() : loader_.thumbnail(index.data(kIdRole).toString().toStdString());
        option->icon = thumb.isNull() ? type_icon(option->text, folder, view_->style())
                                      : QIcon(QPixmap::fromImage(thumb));
    }

private:
    ThumbnailLoader& loader_;
    QListView* view_;
};

}  // namespace

GalleryView::GalleryView(ThumbnailLoader& loader, std::function<void()> start_drag, QWidget* parent)
    : QListView(parent), loader_(loader), start_drag_(std::move(start_drag)) {
    const int side = loader_.options().side;
    setViewMode(QListView::IconMode);
    setIconSize(QSize(side, side));
    setGridSize(QSize(side + kGridMargin, side + kGridMargin / 2 + kNameHeight));
    setUniformItemSizes(true);
    setResizeMode(QListView::Adjust);
    // Rows keep the list's order; a drag moves items between folders, never
    // within the grid.
    setMovement(QListView::Static);
    setWordWrap(true);
    setTextElideMode(Qt::ElideMiddle);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setItemDelegate(new ThumbnailDelegate(loader_, this));

    visible_changed_.setSingleShot(true);
    visible_changed_.setInterval(30);
    connect(&visible_changed_, &QTimer::timeout, this, &GalleryView::report_visible_rows);
    connect(&loader_, &ThumbnailLoader::thumbnail_ready, viewport(), [this] { viewport()->update(); });
    connect(&loader_, &ThumbnailLoader::cleared, viewport(), [this] { viewport()->update(); });
}

std::pair<int, int> GalleryView::visible_rows() {
    executeDelayedItemsLayout();
    const int n = model() ? model()->rowCount(rootIndex()) : 0;
    const QRect shown = viewport()->rect();
    int first = n;
    int last = -1;
    for (int row = 0; row < n; ++row) {
        if (!visualRect(model()->index(row, modelColumn(), rootIndex())).intersects(shown)) continue;
        first = std::min(first, row);
        last = row;
    }
    return {first, last};
}

void GalleryView::report_visible_rows() {
    visible_changed_.stop();
    if (!isVisible()) return;
    const auto [first, last] = visible_rows();
    loader_.set_visible(first, last);
}

void GalleryView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    visible_changed_.start();
}

void GalleryView::scrollContentsBy(int dx, int dy) {
    QListView::scrollContentsBy(dx, dy);
    visible_changed_.start();
}

void GalleryView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QListView::rowsInserted(parent, start, end);
    visible_changed_.start();
}

void GalleryView::reset() {
    QListView::reset();
    visible_changed_.start();
}

}  // namespace calcvault
