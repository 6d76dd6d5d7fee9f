#include "calculator/calculator_face.h"

#include <QFont>
#include <QGridLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace calcvault {

namespace {

// "Helvetica" where it exists; otherwise fontconfig's DejaVu Sans, which also
// draws Hebrew (the display shows Hebrew prompts).
QFont calculator_font(int point_size, bool bold) {
    QFont font;
    font.setFamilies({QStringLiteral("Helvetica"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

struct KeyLook {
    const char* fill;
    const char* hover;
    const char* text;
};

constexpr KeyLook kOperatorLook{"#FF9F0A", "#FFB340", "white"};
constexpr KeyLook kClearLook{"#A5A5A5", "#D4D4D2", "black"};
constexpr KeyLook kDigitLook{"#333333", "#444444", "white"};

// A keypad key: rounded with a corner radius of 40 px, limited to half the
// key's smaller side so that the shape stays a rounded rectangle (a style
// sheet radius beyond that is not drawn at all).
class KeyButton : public QPushButton {
public:
    KeyButton(const QString& text, const KeyLook& look, QWidget* parent)
        : QPushButton(text, parent), look_(look) {
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setFont(calculator_font(24, true));
        setCursor(Qt::PointingHandCursor);
        apply_style(40);
        release_.setSingleShot(true);
        release_.setInterval(CalculatorFace::kPressedLookMs);
        connect(&release_, &QTimer::timeout, this, [this] { setDown(false); });
    }

    // A press from the keyboard: the key looks pressed (drawn before the
    // click is handled, since "=" may derive a key first), is clicked as by
    // the pointer, and comes up again a moment later.
    void press_from_keyboard() {
        setDown(true);
        repaint();
        QPointer<KeyButton> alive(this);
        click();
        if (!alive) return;
        setDown(true);  // click() leaves the key up
        release_.start();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPushButton::resizeEvent(event);
        const QSize s = event->size();
        apply_style(std::max(0, std::min(40, std::min(s.width(), s.height()) / 2)));
    }

private:
    void apply_style(int radius) {
        if (radius == radius_) return;
        radius_ = radius;
        setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                                     "border-radius: %3px; }"
                                     "QPushButton:hover { background-color: %4; }"
                                     "QPushButton:pressed { background-color: %4; }")
                          .arg(QLatin1String(look_.fill), QLatin1String(look_.text), QString::number(radius),
                               QLatin1String(look_.hover)));
    }

    KeyLook look_;
    int radius_ = -1;
    QTimer release_;
};

}  // namespace

CalculatorFace::CalculatorFace(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("calc_frame"));
    // A calculator's keypad and display whatever the program's direction:
    // 7 8 9 on the top row from the left, the display's text at its right.
    // A mirrored keypad would not look like a calculator.
    setLayoutDirection(Qt::LeftToRight);
    // The face itself takes the keyboard (keyPressEvent), so that the
    // display never has to.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#calc_frame { background-color: #1E1E1E; }"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    display_ = new QLineEdit(this);
    display_->setObjectName(QStringLiteral("display"));
    display_->setAccessibleName(QStringLiteral("display"));
    display_->setReadOnly(true);
    display_->setFocusPolicy(Qt::NoFocus);
    display_->setContextMenuPolicy(Qt::NoContextMenu);
    // AlignAbsolute keeps the text at the right edge also when it is Hebrew
    // (plain AlignRight would follow the text's direction).
    display_->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
    display_->setFont(calculator_font(36, false));
    display_->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: #1E1E1E; color: white; border: none; "
                       "padding-top: 10px; padding-bottom: 10px; }"));
    auto* display_box = new QVBoxLayout;
    display_box->setContentsMargins(20, 30, 20, 20);
    display_box->addWidget(display_);
    outer->addLayout(display_box);

    auto* keypad = new QWidget(this);
    keypad->setObjectName(QStringLiteral("keypad"));
    keypad->setAttribute(Qt::WA_TranslucentBackground, true);
    auto* grid = new QGridLayout(keypad);
    // 15/10 px around the keypad plus 5 px around every key.
    grid->setContentsMargins(15 + 5, 10 + 5, 15 + 5, 10 + 5);
    grid->setSpacing(10);
    static const char* const kRows[4][4] = {
        {"7", "8", "9", "÷"},
        {"4", "5", "6", "×"},
        {"1", "2", "3", "-"},
        {"C", "0", "=", "+"},
    };
    for (int row = 0; row < 4; ++row) {
        grid->setRowStretch(row, 1);
        for (int col = 0; col < 4; ++col) {
            const QString text = QString::fromUtf8(kRows[row][col]);
            const KeyLook& look = text == QStringLiteral("C")                 ? kClearLook
                                  : (col == 3 || text == QStringLiteral("=")) ? kOperatorLook
                                                                              : kDigitLook;
            auto* button = new KeyButton(text, look, keypad);
            button->setObjectName(QStringLiteral("key_") + text);
            grid->addWidget(button, row, col);
            keys_[text] = button;
            connect(button, &QPushButton::clicked, this, [this, text] { emit key_pressed(text); });
        }
    }
    for (int col = 0; col < 4; ++col) grid->setColumnStretch(col, 1);
    outer->addWidget(keypad, 1);
}

QString CalculatorFace::display_text() const { return display_->text(); }

void CalculatorFace::set_display_text(const QString& text) {
    display_->setText(text);
    // A long entry shows its end, where the typing happens; a Hebrew prompt
    // too long for the display shows its beginning, where reading starts.
    if (text.isRightToLeft())
        display_->home(false);
    else
        display_->end(false);
}

QString CalculatorFace::keypad_key_for(const QKeyEvent& event) {
    // Shift makes "+" and "*" on many layouts; Control, Alt and Meta make
    // shortcuts, not keypad presses.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return {};
    switch (event.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QStringLiteral("=");
        case Qt::Key_Escape:
        case Qt::Key_Delete:
            return QStringLiteral("C");
        default:
            break;
    }
    const QString text = event.text();
    if (text.size() != 1) return {};
    const QChar c = text.front();
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return text;
    switch (c.unicode()) {
        case '+':
            return QStringLiteral("+");
        case '-':
            return QStringLiteral("-");
        case '*':
        case 'x':
        case 'X':
        case 0x00D7:  // ×
            return QStringLiteral("×");
        case '/':
        case 0x00F7:  // ÷
            return QStringLiteral("÷");
        case '=':
            return QStringLiteral("=");
        default:
            return {};
    }
}

void CalculatorFace::keyPressEvent(QKeyEvent* event) {
    const QString k = keypad_key_for(*event);
    auto it = keys_.find(k);
    if (k.isEmpty() || it == keys_.end()) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // A held key does not repeat: a pocket calculator's keys do not either.
    if (event->isAutoRepeat()) return;
    static_cast<KeyButton*>(it->second)->press_from_keyboard();
}

void CalculatorFace::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
}

void CalculatorFace::hideEvent(QHideEvent* event) {
    // Hidden behind the vault face, the keypad must not go on taking keys
    // (Qt leaves the focus here when no other widget can take it yet).
    if (hasFocus()) clearFocus();
    QWidget::hideEvent(event);
}

QPushButton* CalculatorFace::key(const QString& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : it->second;
}

}  // namespace calcvault
