#pragma once

#include <filesystem>

namespace calcvault {

// Overwrites the file's content with random bytes (in 64 KiB pieces, so
// memory does not grow with the file), flushes them to the disk, then removes
// the file. Never throws; when the overwrite fails (the file cannot be opened
// for writing, a write fails) the file is still removed if possible.
// A symbolic link is removed without touching the file it points to, and
// anything but a regular file (a FIFO, a device) is only removed.
void secure_delete(const std::filesystem::path& path) noexcept;

}  // namespace calcvault
