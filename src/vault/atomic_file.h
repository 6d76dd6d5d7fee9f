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

// Flushes the folder of a name that has already been put in place (renamed or
// linked). The operation has happened by then: a failure is written to
// standard output as one "Error: " line, never thrown.
void sync_directory_after_rename(const std::filesystem::path& dir) noexcept;

// Writes `data` to a fresh temporary file beside `target`, flushes it, and
// renames it over `target`; the folder is flushed afterwards. If anything
// before the rename fails the temporary file is removed, `target` is left as
// it was, and std::runtime_error is thrown. Once renamed, the write has
// succeeded (see sync_directory_after_rename).
void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// As above, but the content is produced by `write_to`, which is given the
// temporary path beside `target` and must create that file. `before_rename`,
// when given, runs once the new content is written and flushed, just before
// the rename; a throw from it is a failure before the rename.
void replace_file_atomically(const std::filesystem::path& target,
                             const std::function<void(const std::filesystem::path&)>& write_to,
                             const std::function<void()>& before_rename = {});

// Creates `target` with `data` unless the name exists: the content is written
// and flushed beside it, then linked into place (link() never replaces a
// name). Returns false, writing nothing, when `target` exists. Throws
// std::runtime_error on any other failure before the link.
bool create_file_exclusively(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// The temporary name write_file_atomically and create_file_exclusively use
// beside `target`: "." + the target's name + "." + a fresh UUID + ".tmp". A
// crash can leave such a file behind.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

}  // namespace calcvault
