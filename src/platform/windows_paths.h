#pragma once

// What the two Win32 files of this folder share: the forms in which paths
// and names go to the system and come back.

#include <filesystem>
#include <string>
#include <system_error>

namespace calcvault::platform::windows {

// The form of `path` the system's calls take: absolute, normalized, with
// backslashes and the \\?\ prefix that lifts the 260-character limit
// (\\?\UNC\server\share\... for a network path). False and `ec` when it has
// none.
bool long_path(const std::filesystem::path& path, std::wstring& out, std::error_code& ec) noexcept;

// UTF-8 for a path, for messages (a surrogate without its pair as WTF-8).
std::string utf8(const std::filesystem::path& path);

}  // namespace calcvault::platform::windows
