/*
 * A window that shows one stored file at a time without writing its plaintext to disk. show_file()
 * drops the previous content, opens a reader, tells the kind from the first bytes, checks that the
 * kind and size can be shown, and passes the reader on. Images and texts are read whole into a
 * PlainBuffer; PDF, sound and video read through a SealedDevice. drop_content() is the common way
 * to let go of all this, used before the next file, on closing, on locking and on destruction.
 * kind_ says what is on show and decides which keys act.
 */
#include "viewer/viewer_window.h"

#include <openssl/crypto.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImageIOHandler>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <cstdio>
#include <exception>

#include "session/vault_session.h"
#include "vault/plain_buffer.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "viewer/image_view.h"
#include "viewer/media_view.h"
#include "viewer/pdf_page.h"
#include "viewer/sealed_device.h"

namespace calcvault {

namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 720;

// Right-to-left marking of the viewer's labels and buttons, as on the vault
// face.
QString rtl(const QString& text) { return text.isEmpty() ? text : QString(QChar(0x200F)) + text; }

// Flushed at once, since standard output is buffered when it goes to a pipe or a file.
void print_error(const std::string& what) {
    std::printf("Error: %s\n", what.c_str());
    std::fflush(stdout);
}

QString size_text(std::uint64_t n) { return QString::fromStdString(human_readable_size(n)); }

// A player opens a file by reading its start (and, for some formats, its
// end) inside the call that gives it the file; a damaged chunk there is told
// before any player sees it (throws as SealedReader::read does).
constexpr std::uint64_t kCheckedEnds = std::uint64_t{1} << 20;

// Reads for the sake of the reader's authentication only; each read overwrites the scratch buffer
// and the bytes are not used.
void authenticate_ends(SealedReader& reader) {
    PlainBuffer scratch(CHUNK_SIZE);
    scratch.resize(CHUNK_SIZE);
    const std::uint64_t size = reader.size();
    // The start of the last 1 MiB, rounded down to a chunk's start. The comparison keeps the
    // unsigned subtraction from wrapping for files smaller than that.
    const std::uint64_t tail = size > kCheckedEnds ? (size - kCheckedEnds) / CHUNK_SIZE * CHUNK_SIZE : 0;
    for (std::uint64_t at = 0; at < std::min(size, kCheckedEnds); at += CHUNK_SIZE)
        reader.read(at, scratch.writable_bytes());
    // Starts no earlier than where the first loop ended. For a file of 1.5 MiB the tail would
    // begin near 0.5 MiB, but this loop begins at 1 MiB, so the overlap is not read twice. Up to 1
    // MiB it does not run.
    for (std::uint64_t at = std::max(tail, kCheckedEnds); at < size; at += CHUNK_SIZE)
        reader.read(at, scratch.writable_bytes());
}

}  // namespace

ViewerWindow::ViewerWindow(Hooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("viewer"));
    setLayoutDirection(Qt::RightToLeft);
    // The window takes the keyboard focus itself, and the buttons and the text page below refuse
    // it; otherwise Space, the arrows and the paging keys could be used up by a child before
    // keyPressEvent() sees them.
    setFocusPolicy(Qt::StrongFocus);
    resize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);

    // The bar: the next file at the right, as the Right key goes, the
    // previous one at the left.
    auto* bar = new QHBoxLayout;
    next_button_ =
        new QPushButton(style()->standardIcon(QStyle::SP_ArrowRight), rtl(QStringLiteral("הבא")), this);
    previous_button_ =
        new QPushButton(style()->standardIcon(QStyle::SP_ArrowLeft), rtl(QStringLiteral("הקודם")), this);
    next_button_->setToolTip(QStringLiteral("הקובץ הבא (חץ ימינה)"));
    previous_button_->setToolTip(QStringLiteral("הקובץ הקודם (חץ שמאלה)"));
    name_label_ = new QLabel(this);
    name_label_->setAlignment(Qt::AlignCenter);
    QFont bold = name_label_->font();
    bold.setBold(true);
    name_label_->setFont(bold);
    for (QPushButton* b : {next_button_, previous_button_}) b->setFocusPolicy(Qt::NoFocus);
    // In a right-to-left layout the first widget added stands at the right edge, so the order of
    // these calls places the buttons.
    bar->addWidget(next_button_);
    bar->addWidget(name_label_, 1);
    bar->addWidget(previous_button_);
    layout->addLayout(bar);

    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_, 1);

    // The pages are children of the stack, which deletes them with the window; the pointers kept
    // here do not own them.
    image_ = new ImageView(pages_);
    pages_->addWidget(image_);

    text_ = new QPlainTextEdit(pages_);
    text_->setReadOnly(true);
    // Nothing of the text reaches the clipboard.
    text_->setTextInteractionFlags(Qt::NoTextInteraction);
    text_->setFocusPolicy(Qt::NoFocus);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pages_->addWidget(text_);

    pdf_ = new PdfPage(pages_);
    pages_->addWidget(pdf_);

    media_ = new MediaView(pages_);
    pages_->addWidget(media_);

    message_page_ = new QWidget(pages_);
    auto* message_layout = new QVBoxLayout(message_page_);
    message_layout->addStretch(1);
    message_label_ = new QLabel(message_page_);
    message_label_->setObjectName(QStringLiteral("viewer_message"));
    message_label_->setAlignment(Qt::AlignCenter);
    message_label_->setWordWrap(true);
    QFont larger = message_label_->font();
    larger.setPointSize(larger.pointSize() + 3);
    message_label_->setFont(larger);
    message_layout->addWidget(message_label_);
    open_button_ = new QPushButton(rtl(QStringLiteral("פתח ביישום")), message_page_);
    open_button_->setFocusPolicy(Qt::NoFocus);
    message_layout->addWidget(open_button_, 0, Qt::AlignHCenter);
    message_layout->addStretch(1);
    pages_->addWidget(message_page_);

    // A document that turns out unreadable once loading has begun (queued:
    // the document is closed from outside its own signal).
    connect(
        pdf_, &PdfPage::failed, this,
        [this] {
            // The signal arrives late because it is queued. If load() has already reported the
            // failure, or a file of another kind has been opened since, kind_ is no longer pdf and
            // the signal is ignored.
            if (kind_ != ViewKind::pdf) return;
            print_error("viewing a stored PDF: it could not be read");
            drop_content();
            show_message(QStringLiteral("לא ניתן להציג את המסמך."), true);
        },
        Qt::QueuedConnection);
    connect(image_, &ImageView::wants_full_image, this, &ViewerWindow::decode_full_image);
    connect(next_button_, &QPushButton::clicked, this, &ViewerWindow::show_next);
    connect(previous_button_, &QPushButton::clicked, this, &ViewerWindow::show_previous);
    connect(open_button_, &QPushButton::clicked, this, [this] {
        // current_id_ outlives drop_content(), so the button still knows its file when only the
        // message is left on show.
        if (!current_id_.empty() && hooks_.open_with_application) hooks_.open_with_application(current_id_);
    });
}

// Has to run here, while the child widgets still exist: drop_content() calls into them, and the
// base class deletes them only after this body and the members are gone.
ViewerWindow::~ViewerWindow() { drop_content(); }

void ViewerWindow::choose_media_backend() {
    // A backend already set in the environment is kept. This must be called before Qt Multimedia
    // is first used, since the backend is chosen then.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

ViewerWindow* ViewerWindow::for_session(VaultSession& session,
                                        std::function<void(const std::string&)> open_with_application,
                                        QWidget* parent) {
    // The hook keeps a reference to the session, so the session must outlive the window's use of
    // it.
    auto* w = new ViewerWindow({[&session](const std::string& id) { return session.open_reader(id); },
                                std::move(open_with_application)},
                               parent);
    // Closing also deletes the window, so a caller must not use the returned pointer after that
    // without tracking it.
    w->setAttribute(Qt::WA_DeleteOnClose);
    // The readers hold the vault's key schedule and plaintext: gone before
    // the lock's work starts.
    connect(&session, &VaultSession::lock_started, w, [w] {
        // Done at once rather than left to the deletion, which WA_DeleteOnClose puts off until
        // control returns to the event loop.
        w->drop_content();
        w->close();
    });
    return w;
}

// Whether this build can show the kind. Where Qt PDF or Qt Multimedia was left out, show_file()
// offers the file to its application instead.
bool ViewerWindow::shows(ViewKind kind) {
    switch (kind) {
        case ViewKind::pdf:
            return PdfPage::available();
        case ViewKind::audio:
        case ViewKind::video:
            return MediaView::available();
        default:
            return kind != ViewKind::none;
    }
}

QPdfDocument* ViewerWindow::pdf_document() const { return pdf_->document(); }

QPdfView* ViewerWindow::pdf_view() const { return pdf_->view(); }

// Leaves the file on show alone. Its place is looked up by id in the new list, so the arrows stay
// right after files were added, removed or sorted.
void ViewerWindow::set_folder(std::vector<ViewerEntry> entries) {
    entries_ = std::move(entries);
    update_arrows();
}

// Returns entries_.size() when the file is not in the list. neighbour() finds nothing from there,
// so both arrows are switched off.
std::size_t ViewerWindow::current_index() const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].id == current_id_) return i;
    return entries_.size();
}

void ViewerWindow::update_arrows() {
    const std::size_t at = current_index();
    next_button_->setEnabled(neighbour(entries_, at, +1).has_value());
    previous_button_->setEnabled(neighbour(entries_, at, -1).has_value());
}

void ViewerWindow::show_next() {
    // show_file() gets a reference into entries_, so the list must not be replaced before it has
    // finished with the id.
    if (const auto n = neighbour(entries_, current_index(), +1)) show_file(entries_[*n].id);
}

void ViewerWindow::show_previous() {
    if (const auto n = neighbour(entries_, current_index(), -1)) show_file(entries_[*n].id);
}

// The label keeps its last text while another page is on show, so the current page is asked first.
// The text includes the right-to-left mark that rtl() put before it.
QString ViewerWindow::message() const {
    return pages_->currentWidget() == message_page_ ? message_label_->text() : QString();
}

// True while plaintext or a reader is held as a source. A text on show or a fully decoded image
// does not count, because its source has been let go by then.
bool ViewerWindow::holds_file() const { return plain_ || plain_device_ || movie_ || device_; }

// May be called again with nothing held. The order matters: whatever reads goes before what it
// reads from.
void ViewerWindow::drop_content() {
    // The player and the document must let go of the device before it is released and deleted
    // below.
    media_->stop();
    pdf_->close_document();
    if (device_) {
        device_->release();
        delete device_;
        device_ = nullptr;
    }
    // The view holds a plain pointer to the movie, the movie reads from plain_device_, and
    // plain_device_ points into the memory of plain_. Each is dropped before the one it depends
    // on.
    image_->clear();
    movie_.reset();
    plain_device_.reset();
    plain_.reset();
    text_->clear();
    kind_ = ViewKind::none;
}

// Frees nothing itself, so callers drop what they hold first. With kind_ set to none the zoom keys
// and Space do nothing on this page.
void ViewerWindow::show_message(const QString& text, bool offer_open) {
    kind_ = ViewKind::none;
    message_label_->setText(rtl(text));
    open_button_->setVisible(offer_open);
    pages_->setCurrentWidget(message_page_);
}

// Each early return leaves a message on show and destroys the local reader. Until one of the
// branches below takes over the data, the window itself holds nothing of the new file.
void ViewerWindow::show_file(const std::string& node_id) {
    drop_content();
    current_id_ = node_id;
    // Stays empty when the id is not in the folder's list; the kind is then told from the content
    // alone.
    current_name_.clear();
    for (const ViewerEntry& e : entries_)
        if (e.id == node_id) current_name_ = QString::fromStdString(e.name);
    setWindowTitle(current_name_);
    name_label_->setText(current_name_);
    update_arrows();

    std::unique_ptr<SealedReader> reader;
    try {
        reader = hooks_.open_reader(node_id);
    } catch (const std::exception& e) {
        print_error(std::string("viewing a stored file: ") + e.what());
        show_message(QStringLiteral("לא ניתן לקרוא את הקובץ."), false);
        return;
    }

    ViewKind kind;
    try {
        PlainBuffer head(kSniffBytes);
        // A file shorter than kSniffBytes is read only as far as it goes. An empty one gives an
        // empty head, which kind_of() takes as text when there is no extension to say otherwise.
        head.resize(std::min<std::uint64_t>(kSniffBytes, reader->size()));
        reader->read(0, head.writable_bytes());
        kind = kind_of(head.bytes(), current_name_.toStdString());
    } catch (const std::exception& e) {
        print_error(std::string("viewing a stored file: ") + e.what());
        show_message(QStringLiteral("הקובץ פגום ולא ניתן להציגו."), false);
        return;
    }
    if (!shows(kind)) {
        show_message(QStringLiteral("לא ניתן להציג קובץ מסוג זה בתוך הכספת."), true);
        return;
    }
    // Comes after the kind is known, as the limit depends on it, and before anything is read
    // whole. A text of exactly 16 MiB is still shown.
    if (reader->size() > size_limit(kind)) {
        show_message(QStringLiteral("הקובץ גדול מדי להצגה בתוך הכספת (%1; עד %2).")
                         .arg(size_text(reader->size()), size_text(size_limit(kind))),
                     true);
        return;
    }

    try {
        switch (kind) {
            case ViewKind::image:
                show_image(*reader);
                break;
            case ViewKind::text:
                show_text(*reader);
                break;
            case ViewKind::pdf: {
                // The device takes over the reader, so `reader` is null from here on and must not
                // be used again in this branch.
                device_ = new SealedDevice(std::move(reader), this);
                if (!pdf_->load(device_)) {
                    print_error("viewing a stored PDF: " + device_->errorString().toStdString());
                    // Closes the document and deletes the device. kind_ is still none here, so the
                    // queued failed() signal of the same error does not show the message a second
                    // time.
                    drop_content();
                    show_message(QStringLiteral("לא ניתן להציג את המסמך."), true);
                    return;
                }
                kind_ = kind;
                pages_->setCurrentWidget(pdf_);
                break;
            }
            case ViewKind::audio:
            case ViewKind::video: {
                // Must come before the reader is moved into the device. If it throws, the handler
                // at the end shows the damage message and the player never gets the file.
                authenticate_ends(*reader);
                device_ = new SealedDevice(std::move(reader), this);
                // Connected before play(), so that a failure in the player's first reads is not
                // missed. A report still waiting in the queue when drop_content() deletes the
                // device is discarded with it.
                connect(device_, &SealedDevice::read_failed, this, [this](const QString& reason) {
                    print_error("playing a stored file: " + reason.toStdString());
                    media_->fail(QStringLiteral("חלק מהקובץ פגום; הניגון נעצר."));
                });
                kind_ = kind;
                pages_->setCurrentWidget(media_);
                media_->play(device_, current_name_, kind == ViewKind::video);
                break;
            }
            case ViewKind::none:
                break;
        }
    } catch (const std::exception& e) {
        // Reached from reading a file whole or checking its ends. The content may be half set up
        // by then, so it is dropped before the message is shown.
        print_error(std::string("viewing a stored file: ") + e.what());
        drop_content();
        show_message(QStringLiteral("הקובץ פגום ולא ניתן להציגו."), false);
    }
}

// Shows the image from one of three sources: a movie that keeps the plaintext, a reduced decoding
// that keeps it for later, or a full decoding that frees it at once. An exception while reading is
// left to show_file().
void ViewerWindow::show_image(SealedReader& reader) {
    plain_ = std::make_unique<PlainBuffer>(reader.read_all(size_limit(ViewKind::image)));
    plain_device_ = std::make_unique<QBuffer>();
    // Over the wiped memory itself: QByteArray::fromRawData copies nothing.
    plain_device_->setData(QByteArray::fromRawData(plain_->data(), qsizetype(plain_->size())));
    plain_device_->open(QIODevice::ReadOnly);
    bool animated = false;
    {
        QImageReader probe(plain_device_.get());
        // Only a count of exactly 1 rules out a movie. A format that cannot tell its count answers
        // 0 and is tried as one; if the movie is not valid, the still path below takes over.
        animated = probe.supportsAnimation() && probe.imageCount() != 1;
    }
    // Probing has moved the position, and the next decoder starts reading from wherever the device
    // stands.
    plain_device_->seek(0);
    if (animated) {
        // The movie decodes frame by frame from the plaintext, kept until
        // the viewer moves on.
        movie_ = std::make_unique<QMovie>(plain_device_.get());
        if (movie_->isValid()) {
            kind_ = ViewKind::image;
            pages_->setCurrentWidget(image_);
            image_->set_movie(movie_.get());
            movie_->start();
            return;
        }
        movie_.reset();
        plain_device_->seek(0);
    }
    QImageReader reader_of(plain_device_.get());
    reader_of.setAutoTransform(true);
    // A JPEG much larger than the window is first decoded at a half, a
    // quarter or an eighth of its size, as the format allows at little cost
    // (the smallest that still fills the window); the full decoding follows
    // when a zoom wants more detail.
    const QSize stored = reader_of.size();
    QSize shown = stored;  // as it is shown: turned as its EXIF says
    // The Rotate90 bit is part of each EXIF orientation that turns by a quarter, 270 degrees
    // included, so a stored 4000x3000 picture is measured as 3000x4000.
    if (reader_of.transformation() & QImageIOHandler::TransformationRotate90) shown.transpose();
    QSize reduced;
    if (reader_of.format() == "jpeg" && !stored.isEmpty()) {
        // The window's size bounds the room the picture is fitted into.
        const QSize room = size() * devicePixelRatio();
        const double fit =
            std::min(double(room.width()) / shown.width(), double(room.height()) / shown.height());
        // Takes the largest divisor whose result still fills the room. At 960x720, a picture of
        // 4000x3000 has fit 0.24: 8 gives 1.92, too small a picture, and 4 gives 0.96, so it is
        // decoded at 1000x750. One of 1600x1200 has fit 0.6, and even 2 gives 1.2, so it is
        // decoded in full.
        for (int k = 8; k >= 2; k /= 2) {
            if (k * fit <= 1.0) {
                // Divides the stored size, not the turned one, because the scaling is applied
                // before the EXIF turn.
                reduced = QSize(stored.width() / k, stored.height() / k);
                break;
            }
        }
    }
    if (reduced.isValid()) reader_of.setScaledSize(reduced);
    QImage image = reader_of.read();
    const QString why = reader_of.errorString();
    if (image.isNull()) {
        // The buffer goes before the memory it points into, here and below.
        plain_device_.reset();
        plain_.reset();
        print_error("decoding a stored image: " + why.toStdString());
        show_message(QStringLiteral("לא ניתן לפענח את התמונה."), true);
        return;
    }
    kind_ = ViewKind::image;
    pages_->setCurrentWidget(image_);
    // An invalid `reduced` means the picture was decoded at its full size.
    if (!reduced.isValid()) {
        // The decoded pixels are all that is needed now.
        plain_device_.reset();
        plain_.reset();
        image_->set_image(std::move(image));
        return;
    }
    // Kept (wiped memory) for the full decoding.
    image_->set_image(std::move(image), shown);
}

// Answers the image view's wish for more detail. It works only while the plaintext of a reduced
// JPEG is still held; a movie uses the same device, and seeking in it would disturb its frames.
void ViewerWindow::decode_full_image() {
    if (!plain_device_ || movie_) return;
    plain_device_->seek(0);
    QImageReader reader_of(plain_device_.get());
    reader_of.setAutoTransform(true);
    QImage image = reader_of.read();
    // Let go whether or not the decoding worked, so this runs at most once for a file. After a
    // failure the reduced picture stays on show.
    plain_device_.reset();
    plain_.reset();
    if (!image.isNull()) image_->replace_image(std::move(image));
}

// The raw bytes live only in this local buffer, so no plain_ is left to free later and
// holds_file() is false for a text.
void ViewerWindow::show_text(SealedReader& reader) {
    PlainBuffer bytes = reader.read_all(size_limit(ViewKind::text));
    const auto n = qsizetype(bytes.size());
    // Bytes that are not valid UTF-8 are read as Latin-1 in full, which avoids replacement
    // characters in the middle of the text.
    QString text = text_encoding(bytes.bytes()) == TextEncoding::utf8 ? QString::fromUtf8(bytes.data(), n)
                                                                      : QString::fromLatin1(bytes.data(), n);
    text_->setPlainText(text);
    // The document holds its own copy; this one is wiped unless it shares
    // it.
    if (text.isDetached() && !text.isEmpty())
        OPENSSL_cleanse(text.data(), std::size_t(text.size()) * sizeof(QChar));
    kind_ = ViewKind::text;
    pages_->setCurrentWidget(text_);
}

// Drops the content even if the window is only hidden by closing and not deleted, so that no
// plaintext stays behind in it.
void ViewerWindow::closeEvent(QCloseEvent* event) {
    drop_content();
    QWidget::closeEvent(event);
}

void ViewerWindow::keyPressEvent(QKeyEvent* event) {
    // Keys of the numeric keypad carry a modifier of their own; without it they count like the
    // main ones.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::ControlModifier && event->key() == Qt::Key_L) {
        // Only asks for the lock; whoever is connected to the signal carries it out.
        emit lock_requested();
        return;
    }
    // Shift is let through because many keyboards need it to type a plus. Other combinations get
    // the default handling.
    if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return QWidget::keyPressEvent(event);
    // Null on the media and message pages, where the scrolling keys are taken but do nothing.
    QScrollBar* scroll = pages_->currentWidget() == text_       ? text_->verticalScrollBar()
                         : pages_->currentWidget() == pdf_      ? pdf_->scroll_bar()
                         : pages_->currentWidget() == image_    ? image_->verticalScrollBar()
                                                                : nullptr;
    switch (event->key()) {
        // The keys follow the side the buttons stand on, not the reading direction: right is the
        // next file.
        case Qt::Key_Right:
            show_next();
            return;
        case Qt::Key_Left:
            show_previous();
            return;
        case Qt::Key_Escape:
            close();
            return;
        case Qt::Key_Plus:
        // On many keyboards plus shares this key, so zooming in works without Shift.
        case Qt::Key_Equal:
            // kind_ is asked rather than the page, so nothing is zoomed once the content has been
            // dropped.
            if (kind_ == ViewKind::image) image_->zoom_in();
            if (kind_ == ViewKind::pdf) pdf_->zoom_in();
            return;
        case Qt::Key_Minus:
            if (kind_ == ViewKind::image) image_->zoom_out();
            if (kind_ == ViewKind::pdf) pdf_->zoom_out();
            return;
        case Qt::Key_0:
            if (kind_ == ViewKind::image) image_->fit();
            if (kind_ == ViewKind::pdf) pdf_->fit_width();
            return;
        case Qt::Key_1:
            if (kind_ == ViewKind::image) image_->actual_size();
            if (kind_ == ViewKind::pdf) pdf_->actual_size();
            return;
        case Qt::Key_Space:
            if (kind_ == ViewKind::audio || kind_ == ViewKind::video) media_->toggle_play();
            return;
        case Qt::Key_Up:
            // Slider actions stay within the bar's range, so scrolling on at either end is
            // harmless.
            if (scroll) scroll->triggerAction(QAbstractSlider::SliderSingleStepSub);
            return;
        case Qt::Key_Down:
            if (scroll) scroll->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            return;
        case Qt::Key_PageUp:
            if (scroll) scroll->triggerAction(QAbstractSlider::SliderPageStepSub);
            return;
        case Qt::Key_PageDown:
            if (scroll) scroll->triggerAction(QAbstractSlider::SliderPageStepAdd);
            return;
        case Qt::Key_Home:
            if (scroll) scroll->triggerAction(QAbstractSlider::SliderToMinimum);
            return;
        case Qt::Key_End:
            if (scroll) scroll->triggerAction(QAbstractSlider::SliderToMaximum);
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

}  // namespace calcvault
