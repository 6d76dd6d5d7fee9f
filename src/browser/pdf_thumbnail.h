#pragma once

#include <QByteArray>
#include <QImage>

namespace calcvault {

// Whether PDF thumbnails are drawn (the program may be built without Qt PDF).
bool draws_pdf_thumbnails();

// The first page of the PDF in `data`, fitted into a square of `side`
// pixels, on white paper; a null image when it cannot be drawn.
QImage draw_pdf_thumbnail(const QByteArray& data, int side);

}  // namespace calcvault
