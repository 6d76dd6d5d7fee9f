// What Windows tells of the user's session, heard by a hidden window of the
// watch's own.

#include <windows.h>
#include <wtsapi32.h>

#include "platform/platform.h"

namespace calcvault::platform {

namespace {

constexpr wchar_t kClassName[] = L"CalculatorSessionWatch";

LRESULT CALLBACK watch_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* watch = reinterpret_cast<SessionWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (watch && watch->deliver(message, wparam)) {
        // A power message is granted by TRUE; a query to end the session
        // by TRUE (the program may end); the session change has no answer.
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

bool register_class() {
    static const bool registered = [] {
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = watch_procedure;
        cls.hInstance = ::GetModuleHandleW(nullptr);
        cls.lpszClassName = kClassName;
        return ::RegisterClassExW(&cls) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

SessionWatch::SessionWatch(Handlers handlers) : handlers_(std::move(handlers)) {
    if (!register_class()) return;
    // A top-level window, never shown: the power and session-end messages
    // go to every top-level window, not to message-only ones.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (!window) return;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Without the notice of the workstation's lock the rest still holds.
    ::WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
    window_ = reinterpret_cast<std::intptr_t>(window);
}

SessionWatch::~SessionWatch() {
    if (!window_) return;
    HWND window = reinterpret_cast<HWND>(window_);
    ::WTSUnRegisterSessionNotification(window);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    ::DestroyWindow(window);
}

bool SessionWatch::deliver(unsigned message, std::uintptr_t wparam) {
    auto run = [](const std::function<void()>& handler) {
        if (handler) handler();
        return true;
    };
    switch (message) {
        case WM_WTSSESSION_CHANGE:
            return wparam == WTS_SESSION_LOCK && run(handlers_.locked);
        case WM_POWERBROADCAST:
            if (wparam == PBT_APMSUSPEND) return run(handlers_.sleep_coming);
            if (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) return run(handlers_.resumed);
            return false;
        case WM_QUERYENDSESSION: {
            if (!handlers_.ending) return false;
            // Windows shows the reason while the work holds the shutdown.
            HWND window = reinterpret_cast<HWND>(window_);
            const bool held = window && ::ShutdownBlockReasonCreate(window, handlers_.ending_reason.c_str());
            handlers_.ending();
            if (held) ::ShutdownBlockReasonDestroy(window);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace calcvault::platform
