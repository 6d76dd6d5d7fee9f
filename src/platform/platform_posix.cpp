#include "platform/platform.h"

namespace calcvault::platform {

void set_app_user_model_id() noexcept {}

void hide_folder(const std::filesystem::path&) noexcept {}

void open_with_default_application(const std::filesystem::path&) {}

}  // namespace calcvault::platform
