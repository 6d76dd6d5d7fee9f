#pragma once

class QCoreApplication;

namespace calcvault {

// Everything Qt draws for the program speaks Hebrew from right to left,
// whatever the system's language (every text of the program is Hebrew):
// - Qt's own Hebrew translations ("qtbase_he.qm" in Qt's translations
//   folder, Debian's qt6-translations-l10n), for the buttons and captions of
//   the standard dialogs and the entries of the standard context menus;
// - the program's own Hebrew for the captions Qt's file has none for
//   (kept in hebrew.cpp);
// - Hebrew formats for the numbers, sizes and dates Qt writes, and Hebrew
//   names of file types;
// - the right-to-left direction for every window that does not set its own.
// Called once at start, before any window exists; the GUI tests call it too.
// Returns false when Qt's translations could not be loaded: Qt's captions
// then stay English apart from those of the program's own table.
bool use_hebrew(QCoreApplication& app);

}  // namespace calcvault
