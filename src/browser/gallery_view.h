#pragma once

#include <QListView>
#include <QTimer>
#include <functional>
#include <utility>

namespace calcvault {

class ThumbnailLoader;

// The file list as thumbnails: a view in icon mode over the file list's own
// model and selection, each file drawn by its thumbnail once the loader has
// one and by its type's icon until then (and for good when it has none).
// It tells the loader which rows it shows whenever that changes (scrolling,
// resizing, another folder), a moment later so that a fast scroll asks once.
class GalleryView : public QListView {
    Q_OBJECT
public:
    // `start_drag` starts the vault's own drag of the selection.
    GalleryView(ThumbnailLoader& loader, std::function<void()> start_drag, QWidget* parent = nullptr);

    // The rows shown now, laid out as they are about to be painted (first >
    // last when none).
    std::pair<int, int> visible_rows();
    // Tells the loader the rows shown, now.
    void report_visible_rows();

protected:
    void startDrag(Qt::DropActions) override { start_drag_(); }
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void reset() override;

private:
    ThumbnailLoader& loader_;
    std::function<void()> start_drag_;
    QTimer visible_changed_;
};

}  // namespace calcvault
