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

    void set_image(QImage image);
    void set_movie(QMovie* movie);
    // Drops the image (the decoded pixels' only copy) and forgets the movie.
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
    QSize image_size() const { return image_.size(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    class Canvas;
    void set_scale(double scale);
    void relayout();
    double fit_scale() const;

    Canvas* canvas_;
    QImage image_;
    QMovie* movie_ = nullptr;
    bool fit_ = true;
    double scale_ = 1.0;
};

}  // namespace calcvault
