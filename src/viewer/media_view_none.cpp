#include "viewer/media_view.h"

namespace calcvault {

// Built without Qt Multimedia: sound and video go to their application.
MediaView::MediaView(QWidget* parent) : QWidget(parent) {}

MediaView::~MediaView() = default;

bool MediaView::available() { return false; }

void MediaView::play(QIODevice*, const QString&, bool) {}

void MediaView::stop() {}

void MediaView::fail(const QString&) {}

void MediaView::toggle_play() {}

QString MediaView::error_text() const { return {}; }

void MediaView::show_time() {}

}  // namespace calcvault
