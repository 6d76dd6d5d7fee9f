/*
 * Renders page 0 of an in-memory PDF into an opaque image, giving a null image at each step that
 * fails.
 */
#include "browser/pdf_thumbnail.h"

#include <QBuffer>
#include <QPainter>
#include <QPdfDocument>

namespace calcvault {

bool draws_pdf_thumbnails() { return true; }

QImage draw_pdf_thumbnail(const QByteArray& data, int side) {
    // Declared before the document, so it outlives the document that reads from it.
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready || document.pageCount() < 1) return {};
    const QSizeF points = document.pagePointSize(0);
    if (points.isEmpty()) return {};
    // A 595 by 842 point page with side 200 becomes 141 by 200; a very narrow page keeps at least
    // one pixel.
    const QSize size = points.scaled(side, side, Qt::KeepAspectRatio).toSize().expandedTo(QSize(1, 1));
    const QImage page = document.render(0, size);
    document.close();
    if (page.isNull()) return {};
    // A page paints only what it holds: on paper, the rest is white.
    QImage paper(page.size(), QImage::Format_RGB32);
    paper.fill(Qt::white);
    QPainter(&paper).drawImage(0, 0, page);
    return paper;
}

}  // namespace calcvault
