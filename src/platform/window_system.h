#pragma once

#include <QByteArray>

class QWidget;

namespace calcvault::platform {

// What the program asks of the window system beyond Qt: one unit for X11
// (window_system_x11.cpp, with the XCB build settings beside it) and one for
// every other window system.

// Brings a top-level window (or a modal window over it) to the front with
// the keyboard focus, after Qt's own raise and activation: under X11 the
// request is made again, so that it holds also when another program took the
// focus later. Nothing more elsewhere.
void bring_window_to_front(QWidget* window);

// True for a window manager's request to close a window, among the native
// events Qt hands a widget (X11: a WM_DELETE_WINDOW client message). False
// elsewhere.
bool is_window_close_request(const QByteArray& event_type, void* message);

}  // namespace calcvault::platform
