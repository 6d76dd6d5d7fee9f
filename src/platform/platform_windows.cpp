#include "platform/platform.h"

#include <stdexcept>
#include <string>

#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

namespace calcvault::platform {

void set_app_user_model_id() noexcept {
    SetCurrentProcessExplicitAppUserModelID(L"mycompany.myproduct.calculator.1");
}

void hide_folder(const std::filesystem::path& dir) noexcept {
    SetFileAttributesW(dir.c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

void open_with_default_application(const std::filesystem::path& file) {
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) throw std::runtime_error("the system could not open the file (code " +
                                               std::to_string(static_cast<long long>(result)) + ")");
}

}  // namespace calcvault::platform
