#include "browser/pdf_thumbnail.h"

namespace calcvault {

// Built without Qt PDF: PDF files keep their icon.
bool draws_pdf_thumbnails() { return false; }

QImage draw_pdf_thumbnail(const QByteArray&, int) { return {}; }

}  // namespace calcvault
