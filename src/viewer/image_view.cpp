#include "viewer/image_view.h"

#include <openssl/crypto.h>

#include <QMovie>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "viewer/view_kind.h"

namespace calcvault {

namespace {

// Overwrites the pixels of an image nobody else shares before it is let go.
void wipe(QImage& image) {
    if (!image.isNull() && image.isDetached())
        OPENSSL_cleanse(image.bits(), std::size_t(image.sizeInBytes()));
    image = QImage();
}

}  // namespace

class ImageView::Canvas : public QWidget {
public:
    explicit Canvas(ImageView* view) : view_(view) { setAttribute(Qt::WA_OpaquePaintEvent, false); }

protected:
    void paintEvent(QPaintEvent* event) override {
        const QImage& image = view_->image_;
        if (image.isNull()) return;
        QPainter p(this);
        // Displayed pixels per pixel of the image held (a reduced decoding
        // holds fewer than the picture).
        const double s = view_->scale() * view_->full_.width() / image.width();
        // Smooth when shrinking a little or enlarging; a large photo shrunk
        // to a window would cost a smooth pass over all its pixels.
        p.setRenderHint(QPainter::SmoothPixmapTransform, s >= 0.5);
        // Only the exposed part, mapped back onto the image.
        const QRectF target = QRectF(event->rect()).intersected(QRectF(rect()));
        const QRectF source(target.x() / s, target.y() / s, target.width() / s, target.height() / s);
        p.drawImage(target, image, source);
    }

private:
    ImageView* view_;
};

ImageView::ImageView(QWidget* parent) : QScrollArea(parent), canvas_(new Canvas(this)) {
    setWidget(canvas_);
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setBackgroundRole(QPalette::Dark);
    // Scales and scrolls the same way whatever the language's direction.
    setLayoutDirection(Qt::LeftToRight);
}

void ImageView::set_image(QImage image, QSize full_size) {
    movie_ = nullptr;
    wipe(image_);
    image_ = std::move(image);
    full_ = full_size.isValid() ? full_size : image_.size();
    fit();
}

void ImageView::replace_image(QImage image) {
    wipe(image_);
    image_ = std::move(image);
    full_ = image_.size();
    relayout();
}

void ImageView::check_detail() {
    if (reduced() && scale() * full_.width() > image_.width() * 1.001) emit wants_full_image();
}

void ImageView::set_movie(QMovie* movie) {
    movie_ = movie;
    image_ = QImage();
    connect(movie, &QMovie::frameChanged, this, [this, movie] {
        if (movie_ != movie) return;
        const bool first = image_.isNull();
        image_ = movie->currentImage();
        full_ = image_.size();
        if (first)
            fit();
        else
            canvas_->update();
    });
}

void ImageView::clear() {
    movie_ = nullptr;
    wipe(image_);
    full_ = QSize();
    canvas_->resize(0, 0);
    canvas_->update();
}

double ImageView::fit_scale() const {
    if (image_.isNull()) return 1.0;
    const QSize room = maximumViewportSize();
    return std::min({1.0, double(room.width()) / full_.width(), double(room.height()) / full_.height()});
}

double ImageView::scale() const { return fit_ ? fit_scale() : scale_; }

void ImageView::fit() {
    fit_ = true;
    relayout();
}

void ImageView::actual_size() { set_scale(1.0); }
void ImageView::zoom_in() { set_scale(calcvault::zoom_in(scale())); }
void ImageView::zoom_out() { set_scale(calcvault::zoom_out(scale())); }

void ImageView::set_scale(double scale) {
    // Keeps the middle of the view where it was.
    const QPointF middle(horizontalScrollBar()->value() + viewport()->width() / 2.0,
                         verticalScrollBar()->value() + viewport()->height() / 2.0);
    const double before = this->scale();
    fit_ = false;
    scale_ = scale;
    relayout();
    const double k = scale_ / before;
    horizontalScrollBar()->setValue(int(middle.x() * k - viewport()->width() / 2.0));
    verticalScrollBar()->setValue(int(middle.y() * k - viewport()->height() / 2.0));
}

void ImageView::relayout() {
    check_detail();
    const double s = scale();
    canvas_->resize(std::max(1, int(full_.width() * s + 0.5)), std::max(1, int(full_.height() * s + 0.5)));
    canvas_->update();
}

void ImageView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (fit_) relayout();
}

void ImageView::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (delta == 0 || image_.isNull()) return QScrollArea::wheelEvent(event);
    if (delta > 0)
        zoom_in();
    else
        zoom_out();
    event->accept();
}

}  // namespace calcvault
