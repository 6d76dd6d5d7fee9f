#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace calcvault {

// Every modal question the program asks goes through this interface: Qt's
// dialogs in the program (QtDialogs), a scripted fake in tests.
class Dialogs {
public:
    enum class Answer { Yes, No, Cancel };

    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // Anything but an explicit yes is false.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) = 0;
    // The entered text, or nothing when the dialog was cancelled.
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) = 0;
    // Chosen files; empty when none were chosen.
    virtual QStringList choose_files(QWidget* parent, const QString& title) = 0;
    // The chosen folder; empty when none was chosen.
    virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
};

// Qt's standard dialogs.
class QtDialogs final : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    Answer ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt) override;
    QStringList choose_files(QWidget* parent, const QString& title) override;
    QString choose_folder(QWidget* parent, const QString& title) override;
};

}  // namespace calcvault
