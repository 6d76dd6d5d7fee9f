#pragma once

#include <filesystem>

namespace calcvault {

// Overwrites the file's content with random bytes (in pieces, so memory does
// not grow with the file), then removes it. Never throws; when the overwrite
// fails the file is still removed if possible.
void secure_delete(const std::filesystem::path& path) noexcept;

}  // namespace calcvault
