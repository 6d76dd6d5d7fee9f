#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "viewer/view_kind.h"

class QBuffer;
class QLabel;
class QMovie;
class QPdfDocument;
class QPdfView;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace calcvault {

class ImageView;
class MediaView;
class PdfPage;
class PlainBuffer;
class SealedDevice;
class SealedReader;
class VaultSession;

// The built-in viewer: a window of the program that shows a stored file from
// memory only (images, text, PDF, sound, video), never writing any of it to
// a disk. The arrows (keys and buttons) move through the viewable files of
// the folder it was opened from, Escape closes it. What it cannot show, or
// what is larger than it shows, it offers to open in its application.
//
// Everything it holds of a file (the reader and its chunks, the device over
// it, the whole plaintext of an image or a text) is dropped and wiped when
// it moves to another file and when it closes; for_session() closes it when
// the vault's lock begins.
class ViewerWindow : public QWidget {
    Q_OBJECT
public:
    // What the viewer asks of the program.
    struct Hooks {
        // A reader of a stored file's plaintext (throws when there is none).
        std::function<std::unique_ptr<SealedReader>(const std::string& node_id)> open_reader;
        // Opens a stored file in its application.
        std::function<void(const std::string& node_id)> open_with_application;
    };

    explicit ViewerWindow(Hooks hooks, QWidget* parent = nullptr);
    ~ViewerWindow() override;

    // Chooses Qt Multimedia's FFmpeg back end, which plays from a seekable
    // device (read on its demuxer's thread) with or without a sound device;
    // Qt 6.4's GStreamer back end fails where no sound device answers. Call
    // before the first player is made (before QApplication, as it reads the
    // environment once); a back end chosen in QT_MEDIA_BACKEND is kept.
    static void choose_media_backend();

    // A viewer over the session's stored files, closed (and deleted) at the
    // session's lock_started().
    static ViewerWindow* for_session(VaultSession& session,
                                     std::function<void(const std::string&)> open_with_application,
                                     QWidget* parent);

    // The folder walked by the arrows, in the file list's order.
    void set_folder(std::vector<ViewerEntry> entries);
    // Whether files of `kind` are shown here (PDF, sound and video need Qt
    // PDF and Qt Multimedia, which a build may lack); the others are offered
    // to their application.
    static bool shows(ViewKind kind);
    // Shows the file `node_id` of the folder (or alone, when it is not in it).
    void show_file(const std::string& node_id);
    void show_next();
    void show_previous();
    // Drops and wipes everything held of the file shown.
    void drop_content();

    const std::string& current_id() const { return current_id_; }
    // The kind of the file shown (none also for a message).
    ViewKind shown_kind() const { return kind_; }
    // The message shown instead of the file; empty when the file is shown.
    QString message() const;
    // Whether anything of a stored file is held (reader, device, plaintext).
    bool holds_file() const;

    ImageView* image_view() const { return image_; }
    QMovie* movie() const { return movie_.get(); }
    QPlainTextEdit* text_view() const { return text_; }
    QPdfDocument* pdf_document() const;
    QPdfView* pdf_view() const;
    MediaView* media_view() const { return media_; }
    QPushButton* open_button() const { return open_button_; }
    QPushButton* next_button() const { return next_button_; }
    QPushButton* previous_button() const { return previous_button_; }

signals:
    // Ctrl+L in the viewer: the vault's lock key.
    void lock_requested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void show_message(const QString& text, bool offer_open);
    void show_image(SealedReader& reader);
    void show_text(SealedReader& reader);
    void decode_full_image();
    void update_arrows();
    std::size_t current_index() const;

    Hooks hooks_;
    std::vector<ViewerEntry> entries_;
    std::string current_id_;
    QString current_name_;
    ViewKind kind_ = ViewKind::none;

    // Held for the file shown.
    // An image's whole plaintext, while a movie or a full decoding needs it.
    std::unique_ptr<PlainBuffer> plain_;
    std::unique_ptr<QBuffer> plain_device_;
    std::unique_ptr<QMovie> movie_;
    SealedDevice* device_ = nullptr;  // PDF, sound, video

    QStackedWidget* pages_;
    QLabel* name_label_;
    QPushButton* next_button_;
    QPushButton* previous_button_;
    ImageView* image_;
    QPlainTextEdit* text_;
    PdfPage* pdf_;
    MediaView* media_;
    QWidget* message_page_;
    QLabel* message_label_;
    QPushButton* open_button_;
};

}  // namespace calcvault
