#pragma once

#include <QString>

namespace calcvault {

// Right-to-left marking for the vault face's labels, buttons and prompts: an
// empty text stays empty; any other text is preceded by U+200F so that the
// toolkit lays Hebrew out from right to left without touching the letters.
inline QString r(const QString& text) {
    if (text.isEmpty()) return text;
    return QString(QChar(0x200F)) + text;
}

}  // namespace calcvault
