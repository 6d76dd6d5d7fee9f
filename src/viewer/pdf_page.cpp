/*
 * Shows a PDF read from a QIODevice in a Qt PDF view, its pages in one column fitted to the width.
 * load() gives the device to the document, and an error status is reported both by its result and
 * by failed(). The device is read while pages are shown, so close_document() has to come before
 * the device is destroyed.
 */
#include "viewer/pdf_page.h"

#include <QPdfDocument>
#include <QPdfView>
#include <QScrollBar>
#include <QVBoxLayout>

#include "viewer/view_kind.h"

namespace calcvault {

PdfPage::PdfPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    document_ = new QPdfDocument(this);
    view_ = new QPdfView(this);
    view_->setDocument(document_);
    view_->setPageMode(QPdfView::PageMode::MultiPage);
    view_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setLayoutDirection(Qt::LeftToRight);
    layout->addWidget(view_);
    connect(document_, &QPdfDocument::statusChanged, this, [this](QPdfDocument::Status status) {
        if (status == QPdfDocument::Status::Error) emit failed();
    });
}

PdfPage::~PdfPage() = default;

bool PdfPage::available() { return true; }

bool PdfPage::load(QIODevice* device) {
    document_->load(device);
    return document_->status() != QPdfDocument::Status::Error;
}

void PdfPage::close_document() { document_->close(); }

void PdfPage::zoom_in() {
    // The zoom factor counts only in Custom mode, so the mode is switched with it; a factor of 1.0
    // steps to 1.25.
    view_->setZoomMode(QPdfView::ZoomMode::Custom);
    view_->setZoomFactor(calcvault::zoom_in(view_->zoomFactor()));
}

void PdfPage::zoom_out() {
    view_->setZoomMode(QPdfView::ZoomMode::Custom);
    view_->setZoomFactor(calcvault::zoom_out(view_->zoomFactor()));
}

void PdfPage::fit_width() { view_->setZoomMode(QPdfView::ZoomMode::FitToWidth); }

void PdfPage::actual_size() {
    view_->setZoomMode(QPdfView::ZoomMode::Custom);
    view_->setZoomFactor(1.0);
}

QScrollBar* PdfPage::scroll_bar() const { return view_->verticalScrollBar(); }

}  // namespace calcvault
