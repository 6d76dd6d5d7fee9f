#include <shellapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace calcvault::platform {

void set_app_user_model_id() noexcept {
    SetCurrentProcessExplicitAppUserModelID(L"mycompany.myproduct.calculator.1");
}

void hide_folder(const std::filesystem::path& dir) noexcept {
    SetFileAttributesW(dir.c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

OpenOutcome open_with_default_application(const std::filesystem::path& file) {
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        throw std::runtime_error("the system could not open the file (code " +
                                 std::to_string(static_cast<long long>(result)) + ")");
    return OpenOutcome::opened;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    FileStamp stamp;
    stamp.size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    stamp.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    return stamp;
}

// The rename probe tells whether an application holds a copy here.
std::optional<bool> open_for_writing(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::filesystem::path> memory_backed_user_folder() { return std::nullopt; }

// Copies are released by the rename probe here; nothing watches their folder.
FolderWatch::FolderWatch(const std::filesystem::path&) {}

FolderWatch::~FolderWatch() = default;

std::vector<std::string> FolderWatch::wait(std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(timeout);
    return {};
}

// Windows writes no core files of its own; crash reports are the system's
// setting, not the program's.
bool disable_core_dumps() noexcept { return true; }

std::unique_ptr<ExclusiveFileLock> ExclusiveFileLock::try_acquire(const std::filesystem::path& file) {
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + file.string() + " (code " + std::to_string(GetLastError()) +
                                 ")");
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return nullptr;
        throw std::runtime_error("cannot lock " + file.string() + " (code " + std::to_string(err) + ")");
    }
    return std::unique_ptr<ExclusiveFileLock>(new ExclusiveFileLock(reinterpret_cast<std::intptr_t>(h)));
}

ExclusiveFileLock::~ExclusiveFileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

int watch_termination_signals() noexcept { return -1; }

void stop_watching_termination_signals() noexcept {}

int take_termination_signal(int) noexcept { return 0; }

std::optional<std::filesystem::path> private_runtime_dir() { return std::nullopt; }

std::string user_identity() { return {}; }

std::optional<std::uint32_t> login_user_id() noexcept { return std::nullopt; }

std::optional<std::errc> generic_cause(std::error_code code) noexcept {
    // ERROR_SHARING_VIOLATION and ERROR_LOCK_VIOLATION: another program holds
    // the file open.
    if (code.category() == std::system_category() &&
        (code.value() == ERROR_SHARING_VIOLATION || code.value() == ERROR_LOCK_VIOLATION))
        return std::errc::device_or_resource_busy;
    return std::nullopt;
}

bool use_private_session_bus_where_none() noexcept { return false; }

}  // namespace calcvault::platform
