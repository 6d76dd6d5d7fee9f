#include "viewer/pdf_page.h"

namespace calcvault {

// Built without Qt PDF: PDF files go to their application.
PdfPage::PdfPage(QWidget* parent) : QWidget(parent) {}

PdfPage::~PdfPage() = default;

bool PdfPage::available() { return false; }

bool PdfPage::load(QIODevice*) { return false; }

void PdfPage::close_document() {}

void PdfPage::zoom_in() {}

void PdfPage::zoom_out() {}

void PdfPage::fit_width() {}

void PdfPage::actual_size() {}

QScrollBar* PdfPage::scroll_bar() const { return nullptr; }

}  // namespace calcvault
