#pragma once

#include <QString>
#include <QWidget>
#include <map>

class QKeyEvent;
class QLineEdit;
class QHideEvent;
class QShowEvent;
class QPushButton;

namespace calcvault {

// The calculator face: a one-line read-only display over a four-by-four
// keypad. It only shows text and reports key presses; what a key does is
// decided by the window (CalculatorVaultApp::on_calc_click).
//
// The keyboard presses the keypad: while the face is shown it holds the
// keyboard focus (the display never does), and a key that stands for a
// keypad key clicks that key and shows it pressed for a moment.
class CalculatorFace : public QWidget {
    Q_OBJECT
public:
    explicit CalculatorFace(QWidget* parent = nullptr);

    QString display_text() const;
    void set_display_text(const QString& text);

    // The key showing `key` ("7", "÷", "C", "=" ...), or nullptr.
    QPushButton* key(const QString& key) const;

    // The keypad key a keyboard event stands for ("" for none): digits of
    // the main row and the numeric pad, "+", "-", "*" and "x" for "×", "/"
    // for "÷", Enter, Return and "=" for "=", Escape and Delete for "C".
    static QString keypad_key_for(const QKeyEvent& event);

    // How long a key pressed from the keyboard looks pressed.
    static constexpr int kPressedLookMs = 120;

    QLineEdit* display_widget() const { return display_; }

signals:
    // A key was pressed; `key` is the key's own character.
    void key_pressed(const QString& key);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QLineEdit* display_ = nullptr;
    std::map<QString, QPushButton*> keys_;
};

}  // namespace calcvault
