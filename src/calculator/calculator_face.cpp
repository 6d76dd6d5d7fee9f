#include "calculator/calculator_face.h"

#include <QFont>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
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
};

}  // namespace

CalculatorFace::CalculatorFace(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("calc_frame"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#calc_frame { background-color: #1E1E1E; }"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    display = new QLineEdit(this);
    display->setObjectName(QStringLiteral("display"));
    display->setAccessibleName(QStringLiteral("display"));
    display->setReadOnly(true);
    display->setFocusPolicy(Qt::NoFocus);
    display->setContextMenuPolicy(Qt::NoContextMenu);
    // AlignAbsolute keeps the text at the right edge also when it is Hebrew
    // (plain AlignRight would follow the text's direction).
    display->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
    display->setFont(calculator_font(36, false));
    display->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: #1E1E1E; color: white; border: none; "
                       "padding-top: 10px; padding-bottom: 10px; }"));
    auto* display_box = new QVBoxLayout;
    display_box->setContentsMargins(20, 30, 20, 20);
    display_box->addWidget(display);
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

QString CalculatorFace::display_text() const { return display->text(); }

void CalculatorFace::set_display_text(const QString& text) {
    display->setText(text);
    // A long entry shows its end, where the typing happens; a Hebrew prompt
    // too long for the display shows its beginning, where reading starts.
    if (text.isRightToLeft())
        display->home(false);
    else
        display->end(false);
}

QPushButton* CalculatorFace::key(const QString& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : it->second;
}

}  // namespace calcvault
