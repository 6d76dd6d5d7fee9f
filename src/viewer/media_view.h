#pragma once

#include <QMediaPlayer>
#include <QWidget>

class QAudioOutput;
class QIODevice;
class QLabel;
class QPushButton;
class QSlider;
class QVideoWidget;

namespace calcvault {

// Sound or moving pictures played from a device (never a file): a picture
// for video, play/pause, a seek bar, the time and the volume. A failure of
// the player or of the device's reading stops the playing and shows
// error_text() in place of the picture.
class MediaView : public QWidget {
    Q_OBJECT
public:
    explicit MediaView(QWidget* parent = nullptr);
    ~MediaView() override;

    // Plays `device` (kept by the caller until stop()); `name` hints the
    // format to the player; video shows the picture, audio hides it.
    void play(QIODevice* device, const QString& name, bool video);
    // Stops and lets go of the device.
    void stop();
    // Stops with `text` shown.
    void fail(const QString& text);
    void toggle_play();

    QMediaPlayer* player() const { return player_; }
    QString error_text() const;
    bool has_error() const { return !error_text().isEmpty(); }

private:
    void show_time();

    QMediaPlayer* player_;
    QAudioOutput* audio_ = nullptr;
    QVideoWidget* video_;
    QLabel* sound_label_;
    QLabel* error_label_;
    QPushButton* play_button_;
    QSlider* seek_;
    QLabel* time_label_;
    QSlider* volume_;
};

}  // namespace calcvault
