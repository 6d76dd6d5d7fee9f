// A stand-in for a file manager in the end-to-end tests: a small window that,
// pressed with the primary button, starts a real drag (XDND under X11) of the
// paths given on its command line as file URLs (text/uri-list). It offers a
// move, as file managers do when dragging within one disk, prints the action
// the drop target chose and ends a little later.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <iostream>

namespace {

class DragSource : public QWidget {
public:
    explicit DragSource(QStringList paths) : paths_(std::move(paths)) {
        setWindowTitle(QStringLiteral("drag source"));
        setFixedSize(160, 120);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& p : paths_) urls << QUrl::fromLocalFile(p);
        mime->setUrls(urls);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
        std::cout << (action == Qt::CopyAction   ? "copied"
                      : action == Qt::MoveAction ? "moved"
                                                 : "not dropped")
                  << std::endl;
        // The drop target asks for the data after the drop: stay a while
        // to hand it over.
        QTimer::singleShot(3000, qApp, &QApplication::quit);
    }

private:
    QStringList paths_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList paths = QApplication::arguments();
    paths.removeFirst();
    DragSource source(paths);
    // Out of the way of the program's 1000x700 window at the top left.
    source.move(1080, 840);
    source.show();
    return app.exec();
}
