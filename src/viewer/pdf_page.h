#pragma once

#include <QWidget>

class QIODevice;
class QPdfDocument;
class QPdfView;
class QScrollBar;

namespace calcvault {

// A PDF shown from a device (never a file), its pages one under another,
// fitted to the width. Where the program is built without Qt PDF,
// available() is false, nothing is shown and the viewer offers such files
// to their application instead.
class PdfPage : public QWidget {
    Q_OBJECT
public:
    explicit PdfPage(QWidget* parent = nullptr);
    ~PdfPage() override;

    static bool available();

    // Shows the document `device` holds (kept by the caller until close());
    // false when it cannot be read.
    bool load(QIODevice* device);
    // Lets go of the document and its device.
    void close_document();

    void zoom_in();
    void zoom_out();
    void fit_width();
    void actual_size();
    QScrollBar* scroll_bar() const;

    QPdfDocument* document() const { return document_; }
    QPdfView* view() const { return view_; }

signals:
    // The document turned out unreadable once loading had begun.
    void failed();

private:
    QPdfDocument* document_ = nullptr;
    QPdfView* view_ = nullptr;
};

}  // namespace calcvault
