#pragma once

#include <QString>
#include <QWidget>
#include <map>

class QLineEdit;
class QPushButton;

namespace calcvault {

// The calculator face: a one-line read-only display over a four-by-four
// keypad. It only shows text and reports key presses; what a key does is
// decided by the window (CalculatorVaultApp::on_calc_click).
class CalculatorFace : public QWidget {
    Q_OBJECT
public:
    explicit CalculatorFace(QWidget* parent = nullptr);

    QString display_text() const;
    void set_display_text(const QString& text);

    // The key showing `key` ("7", "÷", "C", "=" ...), or nullptr.
    QPushButton* key(const QString& key) const;

    QLineEdit* display = nullptr;

signals:
    // A key was pressed; `key` is the key's own character.
    void key_pressed(const QString& key);

private:
    std::map<QString, QPushButton*> keys_;
};

}  // namespace calcvault
