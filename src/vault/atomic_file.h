#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace calcvault {

// Flushes a file's data to the disk (fsync). Throws std::runtime_error.
void sync_file(const std::filesystem::path& path);

// Flushes a folder's entries (fsync on the folder), so that a rename or a new
// file in it survives a power cut. Throws std::runtime_error.
void sync_directory(const std::filesystem::path& dir);

// Writes `data` to a fresh temporary file beside `target`, flushes it, and
// renames it over `target`; the folder is flushed afterwards. If anything
// fails the temporary file is removed and `target` is left as it was.
// Throws std::runtime_error.
void write_file_atomically(const std::filesystem::path& target,
                           std::span<const std::uint8_t> data);

// As above, but the content is produced by `write_to`, which is given the
// temporary path beside `target` and must create that file.
void replace_file_atomically(const std::filesystem::path& target,
                             const std::function<void(const std::filesystem::path&)>& write_to);

}  // namespace calcvault
