#pragma once

#include <QWidget>

class QAudioOutput;
class QIODevice;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QVideoWidget;

namespace calcvault {

// Sound or moving pictures played from a device (never a file): a picture
// for video, play/pause, a seek bar, the time and the volume. A failure of
// the player or of the device's reading stops the playing and shows
// error_text() in place of the picture. Where the program is built without
// Qt Multimedia, available() is false, nothing plays and the viewer offers
// such files to their application instead.
class MediaView : public QWidget {
    Q_OBJECT
public:
    explicit MediaView(QWidget* parent = nullptr);
    ~MediaView() override;

    static bool available();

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

    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QVideoWidget* video_ = nullptr;
    QLabel* sound_label_ = nullptr;
    QLabel* error_label_ = nullptr;
    QPushButton* play_button_ = nullptr;
    QSlider* seek_ = nullptr;
    QLabel* time_label_ = nullptr;
    QSlider* volume_ = nullptr;
};

}  // namespace calcvault
