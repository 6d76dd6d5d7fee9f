/*
 * Plays a sound or video read from a QIODevice through a QMediaPlayer, with play, seek, time and
 * volume controls under the picture. The constructor builds the widgets and connects the player's
 * signals to them, so the button, slider and clock follow what the player reports. play() attaches
 * a device and starts it, and stop() detaches it. A player error goes through fail(), whose
 * message takes the picture's place until the next play().
 */
#include "viewer/media_view.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <cstdio>

namespace calcvault {

namespace {

// The right-to-left mark in front sets the direction even for text that ends in punctuation; empty
// text stays empty.
QString rtl(const QString& text) { return text.isEmpty() ? text : QString(QChar(0x200F)) + text; }

// Drops the part of a second and has no hours: 3725000 ms gives 3725 s, shown as "62:05".
QString clock_text(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

MediaView::MediaView(QWidget* parent) : QWidget(parent), player_(new QMediaPlayer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    video_ = new QVideoWidget(this);
    video_->setFocusPolicy(Qt::NoFocus);
    // The video, the note and the error label each stretch over the same area; a hidden one takes
    // no room, so the one shown fills it.
    layout->addWidget(video_, 1);
    sound_label_ = new QLabel(QStringLiteral("♫"), this);
    sound_label_->setAlignment(Qt::AlignCenter);
    QFont big = sound_label_->font();
    big.setPointSize(64);
    sound_label_->setFont(big);
    layout->addWidget(sound_label_, 1);
    error_label_ = new QLabel(this);
    error_label_->setObjectName(QStringLiteral("media_error"));
    error_label_->setAlignment(Qt::AlignCenter);
    error_label_->setWordWrap(true);
    error_label_->hide();
    layout->addWidget(error_label_, 1);

    auto* controls = new QHBoxLayout;
    play_button_ = new QPushButton(this);
    play_button_->setFocusPolicy(Qt::NoFocus);
    seek_ = new QSlider(Qt::Horizontal, this);
    seek_->setObjectName(QStringLiteral("media_seek"));
    seek_->setFocusPolicy(Qt::NoFocus);
    // The time runs from left to right, as on every player.
    seek_->setLayoutDirection(Qt::LeftToRight);
    time_label_ = new QLabel(this);
    time_label_->setLayoutDirection(Qt::LeftToRight);
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setLayoutDirection(Qt::LeftToRight);
    volume_->setFocusPolicy(Qt::NoFocus);
    volume_->setRange(0, 100);
    volume_->setValue(80);
    volume_->setMaximumWidth(120);
    volume_->setToolTip(QStringLiteral("עוצמת קול"));
    controls->addWidget(play_button_);
    controls->addWidget(seek_, 1);
    controls->addWidget(time_label_);
    controls->addWidget(new QLabel(rtl(QStringLiteral("עוצמה:")), this));
    controls->addWidget(volume_);
    layout->addLayout(controls);

    // Without any sound device the player still plays (and seeks) silently.
    // Only with a sound device: Qt 6.4's FFmpeg back end fails on an audio
    // output without one. Without it, pictures play; sound alone shows its
    // length and seeks, but its time does not run.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        audio_ = new QAudioOutput(this);
        // Matches the slider's 80, which was set before its signal was connected and so never
        // reached the output.
        audio_->setVolume(0.8f);
        player_->setAudioOutput(audio_);
    } else {
        sound_label_->setText(QStringLiteral("♫<br><span style=\"font-size: 14pt\">%1</span>")
                                  .arg(rtl(QStringLiteral("לא נמצא התקן שמע."))));
    }
    player_->setVideoOutput(video_);

    connect(play_button_, &QPushButton::clicked, this, &MediaView::toggle_play);
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        play_button_->setText(
            rtl(state == QMediaPlayer::PlayingState ? QStringLiteral("השהה") : QStringLiteral("נגן")));
    });
    play_button_->setText(rtl(QStringLiteral("נגן")));
    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 d) {
        // The slider counts in milliseconds; an int holds about 24 days of them.
        seek_->setRange(0, int(d));
        show_time();
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 p) {
        // While the handle is held, playback must not pull it away from the user.
        if (!seek_->isSliderDown()) seek_->setValue(int(p));
        show_time();
    });
    // sliderMoved comes only from dragging, so the setValue() above does not seek again.
    connect(seek_, &QSlider::sliderMoved, player_, [this](int v) { player_->setPosition(v); });
    connect(seek_, &QSlider::actionTriggered, this, [this] {
        // Clicks on the groove and wheel steps. The signal comes before value() changes, so the
        // new place is in sliderPosition(); drags are left to sliderMoved.
        if (!seek_->isSliderDown()) player_->setPosition(seek_->sliderPosition());
    });
    connect(volume_, &QSlider::valueChanged, this, [this](int v) {
        if (audio_) audio_->setVolume(float(v) / 100.0f);
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& detail) {
        std::printf("Error: playing a stored file: %s\n", detail.toUtf8().constData());
        std::fflush(stdout);
        fail(QStringLiteral("לא ניתן לנגן את הקובץ."));
    });
}

// The player, a child, outlives this body, so the device is let go first.
MediaView::~MediaView() { stop(); }

bool MediaView::available() { return true; }

// The player does not own `device`: it must be open and outlive playback, until stop(). The name
// is percent-encoded so that a "#" or "?" in it cannot cut off the extension.
void MediaView::play(QIODevice* device, const QString& name, bool video) {
    error_label_->hide();
    error_label_->clear();
    video_->setVisible(video);
    sound_label_->setVisible(!video);
    // The name's extension is the player's hint for the format; the URL is
    // never opened.
    player_->setSourceDevice(device, QUrl(QStringLiteral("stream:///") + QUrl::toPercentEncoding(name)));
    player_->play();
}

void MediaView::stop() {
    player_->stop();
    player_->setSourceDevice(nullptr);
}

void MediaView::fail(const QString& text) {
    stop();
    video_->hide();
    sound_label_->hide();
    error_label_->setText(rtl(text));
    error_label_->show();
}

void MediaView::toggle_play() {
    // fail() has detached the device, so there is nothing to resume.
    if (has_error()) return;
    if (player_->playbackState() == QMediaPlayer::PlayingState)
        player_->pause();
    else
        player_->play();
}

// isHidden() tells only of an explicit hide(), so the text is also returned while the window
// itself is not shown.
QString MediaView::error_text() const { return error_label_->isHidden() ? QString() : error_label_->text(); }

void MediaView::show_time() {
    time_label_->setText(clock_text(player_->position()) + QStringLiteral(" / ") +
                         clock_text(player_->duration()));
}

}  // namespace calcvault
