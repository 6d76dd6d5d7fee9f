#include "browser/hebrew.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>
#include <cstring>

namespace calcvault {

namespace {

struct Caption {
    const char* context;
    const char* source;
    const char* hebrew;
};

// Captions Qt shows in the program's windows that Qt's Hebrew file (Qt 6.4)
// leaves in English: the kinds in the "סוג" column of the file and folder
// choosers' detail view. The file has them, but under the context Qt used
// for them before Qt 6 ("QFileDialog"), so Qt 6 does not find them. On
// Windows Qt names a folder as Explorer does ("File Folder").
constexpr Caption kCaptions[] = {
    {"QAbstractFileIconProvider", "Folder", "תיקייה"},
    {"QAbstractFileIconProvider", "File Folder", "תיקייה"},
    {"QAbstractFileIconProvider", "Drive", "כונן"},
    {"QAbstractFileIconProvider", "Unknown", "לא ידוע"},
};

// The program's own Hebrew for the captions above; every other text is left
// to the translators installed before it.
class ProgramCaptions final : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                      int /*n*/) const override {
        if (!context || !source) return {};
        for (const Caption& c : kCaptions)
            if (std::strcmp(c.context, context) == 0 && std::strcmp(c.source, source) == 0)
                return QString::fromUtf8(c.hebrew);
        return {};
    }

    bool isEmpty() const override { return false; }
};

}  // namespace

bool use_hebrew(QCoreApplication& app) {
    // Dates and sizes as Hebrew writes them, and the Hebrew names of file
    // types (from the system's type database).
    QLocale::setDefault(QLocale(QLocale::Hebrew, QLocale::Israel));

    auto* qt = new QTranslator(&app);
    const bool loaded =
        qt->load(QStringLiteral("qtbase_he"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (loaded)
        app.installTranslator(qt);
    else
        delete qt;
    // Installed last, so asked first.
    app.installTranslator(new ProgramCaptions(&app));

    // Qt would take the direction from its translations; it is the program's
    // own, so it holds also where they are missing.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    return loaded;
}

}  // namespace calcvault
