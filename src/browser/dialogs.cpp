#include "browser/dialogs.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QWindow>

namespace calcvault {

namespace {

// Words only on the buttons of a dialog: Qt 6.4 draws the caption of a
// button with an icon, laid out from right to left, against the button's
// left edge and partly beyond it.
void words_only(QWidget& dialog) {
    for (QDialogButtonBox* box : dialog.findChildren<QDialogButtonBox*>())
        for (QAbstractButton* b : box->buttons()) b->setIcon(QIcon());
}

// The program speaks Hebrew: its dialogs are laid out from right to left
// (also where the application's direction was not set) and its message
// boxes' buttons carry the names the boxes' texts give them ("כן = ...").
QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setLayoutDirection(Qt::RightToLeft);
    struct Name {
        QMessageBox::StandardButton button;
        const char* text;
    };
    // "כן" and "לא" can also be answered with their first letter.
    static constexpr Name kNames[] = {
        {QMessageBox::Yes, "&כן"},
        {QMessageBox::No, "&לא"},
        {QMessageBox::Cancel, "ביטול"},
        {QMessageBox::Ok, "אישור"},
    };
    for (const Name& n : kNames)
        if (QAbstractButton* b = box.button(n.button)) b->setText(QString::fromUtf8(n.text));
    words_only(box);
    box.setDefaultButton(default_button);
    box.exec();
    return box.standardButton(box.clickedButton());
}

// The chooser's detail view writes sizes and dates in the system's formats;
// these show them in the program's (Hebrew: "12 בייט", "16.12.2026 15:30"),
// a size's number before its unit as in the program's own lists ("2.15 KiB",
// not "KiB 2.15").
class HebrewFileDetails final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid())
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        switch (index.column()) {
            case 1:
                if (files->isDir(source)) break;
                return QStringLiteral("\u200E") + QLocale().formattedDataSize(files->size(source));
            case 3:
                return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
            default:
                break;
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// Qt's own chooser, whatever the desktop offers: it speaks the program's
// Hebrew (a desktop's chooser speaks the system's language).
//
// Destroyed, Qt's chooser writes the folder it was last in and those the
// user went through into the record all Qt programs of the user share (a
// file under ~/.config, the registry on Windows). The program leaves no such
// trace of where its files came from or went: it makes one chooser of each
// kind, without a parent (that would destroy it along with its window), and
// never destroys it. Between uses it keeps its folder, in memory only.
QFileDialog& chooser(QFileDialog::FileMode mode) {
    auto make = [](QFileDialog::FileMode m) {
        auto* dialog = new QFileDialog();
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setLayoutDirection(Qt::RightToLeft);
        dialog->setProxyModel(new HebrewFileDetails(dialog));
        dialog->setFileMode(m);
        if (m == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setWindowModality(Qt::ApplicationModal);
        words_only(*dialog);
        return dialog;
    };
    static QFileDialog* const files = make(QFileDialog::ExistingFiles);
    static QFileDialog* const folders = make(QFileDialog::Directory);
    return mode == QFileDialog::Directory ? *folders : *files;
}

// Asks through a chooser, shown over `parent`'s window; the chosen paths,
// or none. It opens in the folder it was last in, with nothing chosen (a
// name left from the last use would be taken by a press of Enter).
QStringList ask_chooser(QFileDialog& dialog, QWidget* parent, const QString& title) {
    dialog.setWindowTitle(title);
    if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->clear();
    for (QAbstractItemView* view : dialog.findChildren<QAbstractItemView*>())
        if (view->selectionModel()) view->selectionModel()->clear();
    dialog.winId();  // a native window, so that it can be placed over the parent's
    if (QWindow* window = dialog.windowHandle())
        window->setTransientParent(parent ? parent->window()->windowHandle() : nullptr);
    if (parent) dialog.move(parent->window()->frameGeometry().center() - dialog.rect().center());
    const bool chosen = dialog.exec() == QDialog::Accepted;
    if (QWindow* window = dialog.windowHandle()) window->setTransientParent(nullptr);
    return chosen ? dialog.selectedFiles() : QStringList();
}

}  // namespace

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

Dialogs::Answer QtDialogs::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
    switch (show_box(parent, QMessageBox::Question, title, text,
                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes)) {
        case QMessageBox::Yes:
            return Answer::Yes;
        case QMessageBox::No:
            return Answer::No;
        default:
            return Answer::Cancel;
    }
}

std::optional<QString> QtDialogs::ask_text(QWidget* parent, const QString& title, const QString& prompt) {
    QInputDialog dialog(parent);
    dialog.setLayoutDirection(Qt::RightToLeft);
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Normal);
    words_only(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

QStringList QtDialogs::choose_files(QWidget* parent, const QString& title) {
    return ask_chooser(chooser(QFileDialog::ExistingFiles), parent, title);
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title) {
    return ask_chooser(chooser(QFileDialog::Directory), parent, title).value(0);
}

}  // namespace calcvault
