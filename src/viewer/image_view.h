#pragma once

#include <QImage>
#include <QScrollArea>

class QMovie;

namespace calcvault {

// An image fitted to the window or shown at a scale of its own, scrolled
// when larger than the window; the wheel and zoom_in()/zoom_out() step
// through the scales. Shows a still QImage or the frames of a QMovie it
// does not own.
class ImageView : public QScrollArea {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent = nullptr);

    // `full_size`: the picture's own size when `image` is a reduced decoding
    // of it (wants_full_image() asks for the rest when more detail is
    // needed); none: the image is the picture itself.
    void set_image(QImage image, QSize full_size = {});
    // The full decoding of the picture shown reduced, the view kept.
    void replace_image(QImage image);
    // Whether the image shown is a reduced decoding.
    bool reduced() const { return !image_.isNull() && image_.width() < full_.width(); }
    void set_movie(QMovie* movie);
    // Drops the image, its pixels overwritten when no one shares them, and
    // forgets the movie.
    void clear();

    // Fitted to the window (never enlarged), or at scale().
    void fit();
    void actual_size();
    void zoom_in();
    void zoom_out();
    bool fitted() const { return fit_; }
    // Displayed pixels per image pixel.
    double scale() const;
    // The frame shown now.
    const QImage& image() const { return image_; }
    // The picture's own size (of the full decoding).
    QSize image_size() const { return full_; }

signals:
    // More detail is wanted than the reduced image holds.
    void wants_full_image();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    class Canvas;
    void set_scale(double scale);
    void relayout();
    double fit_scale() const;
    // Asks for the full decoding when the scale needs it.
    void check_detail();

    Canvas* canvas_;
    QImage image_;
    QSize full_;
    QMovie* movie_ = nullptr;
    bool fit_ = true;
    double scale_ = 1.0;
};

}  // namespace calcvault
