#pragma once

#include <filesystem>

namespace calcvault::platform {

// Sets the taskbar identity of the process (Windows); nothing elsewhere.
// Failures are ignored.
void set_app_user_model_id() noexcept;

// Marks a folder hidden, system and not content-indexed (Windows); nothing
// elsewhere. Failures are ignored.
void hide_folder(const std::filesystem::path& dir) noexcept;

// Asks the shell to open a file with its default application (Windows).
// Elsewhere nothing is started. Throws std::runtime_error when the shell
// refuses.
void open_with_default_application(const std::filesystem::path& file);

}  // namespace calcvault::platform
