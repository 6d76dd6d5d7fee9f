#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/window_system.h"

namespace calcvault::platform {

namespace {

xcb_atom_t x11_atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Brings a top-level window to the front with the keyboard focus. Qt asks
// with the time of the last event it has seen, and the X server ignores a
// focus request older than the last focus change, so a window that another
// program has covered since stays behind. The request is made again here:
// through the window manager as a taskbar asks on the user's behalf (which
// needs no user time), or directly where no window manager runs.
void x11_bring_to_front(QWidget* widget) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !widget->windowHandle()) return;
    xcb_connection_t* connection = x11->connection();
    const auto window = static_cast<xcb_window_t>(widget->winId());
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (!geometry) return;
    const xcb_window_t root = geometry->root;
    std::free(geometry);

    bool window_manager = false;
    if (const xcb_atom_t check = x11_atom(connection, "_NET_SUPPORTING_WM_CHECK"); check != XCB_ATOM_NONE) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        if (reply) {
            window_manager = xcb_get_property_value_length(reply) >= 4;
            std::free(reply);
        }
    }
    const xcb_atom_t active =
        window_manager ? x11_atom(connection, "_NET_ACTIVE_WINDOW") : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    if (active != XCB_ATOM_NONE) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = active;
        event.data.data32[0] = 2;  // the request comes from a pager or taskbar
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    xcb_flush(connection);
}

// True for a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind: the close
// request a window manager sends.
bool is_x11_close_request(const QByteArray& event_type, void* message) {
    if (event_type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32) return false;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return false;
    static const xcb_atom_t protocols = x11_atom(x11->connection(), "WM_PROTOCOLS");
    static const xcb_atom_t delete_window = x11_atom(x11->connection(), "WM_DELETE_WINDOW");
    return protocols != XCB_ATOM_NONE && client->type == protocols && client->data.data32[0] == delete_window;
}

}  // namespace

void bring_window_to_front(QWidget* window) {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) x11_bring_to_front(window);
}

bool is_window_close_request(const QByteArray& event_type, void* message) {
    return is_x11_close_request(event_type, message);
}

}  // namespace calcvault::platform
