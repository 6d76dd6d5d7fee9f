// The calls that differ by system, Win32 side. What Windows has no means
// for gives the documented "nothing".

#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/windows_paths.h"

// Windows Error Reporting's list of programs it leaves out (wer.dll; the
// MinGW-w64 header for it does not compile).
extern "C" __declspec(dllimport) HRESULT WINAPI WerAddExcludedApplication(PCWSTR program, BOOL all_users);

namespace calcvault::platform {

void set_app_user_model_id() noexcept {
    ::SetCurrentProcessExplicitAppUserModelID(L"mycompany.myproduct.calculator.1");
}

void hide_folder(const std::filesystem::path& dir) noexcept {
    std::error_code ec;
    std::wstring full;
    if (!windows::long_path(dir, full, ec)) return;
    ::SetFileAttributesW(full.c_str(),
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

void mark_folder_hidden(const std::filesystem::path& dir) noexcept {
    std::error_code ec;
    std::wstring full;
    if (!windows::long_path(dir, full, ec)) return;
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || (attributes & FILE_ATTRIBUTE_HIDDEN))
        return;
    // Only the attributes SetFileAttributesW documents as settable are
    // passed back (a folder's own bit, compression or encryption are not).
    constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_TEMPORARY;
    ::SetFileAttributesW(full.c_str(), (attributes & kSettable) | FILE_ATTRIBUTE_HIDDEN);
}

OpenOutcome open_with_default_application(const std::filesystem::path& file) {
    // The shell may hand the file to an extension of its own through COM,
    // which the calling thread must have started.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    if (result <= 32)
        throw std::runtime_error("no application can open " + windows::utf8(file) + " (the shell answered " +
                                 std::to_string(static_cast<long long>(result)) + ")");
    return OpenOutcome::opened;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    std::error_code ec;
    const auto info = info_of(path, ec);
    if (!info || !info->regular()) return std::nullopt;
    FileStamp stamp;
    stamp.size = static_cast<std::uintmax_t>(info->size);
    stamp.mtime_ns = info->mtime_ns;
    stamp.ctime_ns = info->ctime_ns;
    stamp.device = info->device;
    stamp.inode = info->inode;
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

namespace {

// Ends the process at once on a crash: Windows Error Reporting, which may
// write the process's memory to a dump file, is reached only through the
// default handler of an exception nothing caught.
LONG WINAPI end_without_report(EXCEPTION_POINTERS*) {
    ::TerminateProcess(::GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool disable_core_dumps() noexcept {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                   SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(end_without_report);
    // Windows Error Reporting leaves the program out also where a process
    // ends without reaching the filter (a fail-fast, a damaged heap). It
    // takes the executable's file name ("calculator.exe"), as documented,
    // not its path.
    static wchar_t program[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, program, static_cast<DWORD>(std::size(program)));
    if (n == 0 || n >= std::size(program)) return false;
    const wchar_t* name = program;
    for (const wchar_t* p = program; *p; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    return SUCCEEDED(::WerAddExcludedApplication(name, FALSE));
}

std::unique_ptr<ExclusiveFileLock> ExclusiveFileLock::try_acquire(const std::filesystem::path& file) {
    std::error_code ec;
    OpenOptions options;
    options.access = Access::read;
    options.create = Create::if_missing;
    File f = File::open(file, options, ec);
    if (!f) throw std::runtime_error("cannot open " + windows::utf8(file) + ": " + ec.message());
    const auto info = f.info(ec);
    if (!info) throw std::runtime_error("cannot lock " + windows::utf8(file) + ": " + ec.message());
    if (!info->regular()) throw std::runtime_error("cannot lock " + windows::utf8(file) + ": not a file");
    // A lock belongs to the open file, which its own handle keeps here: no
    // other open and close of the file in this process can drop it.
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(f.native()), ::GetCurrentProcess(),
                           &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
        throw std::runtime_error("cannot lock " + windows::utf8(file) + ": " +
                                 std::system_category().message(static_cast<int>(::GetLastError())));
    f.close();
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION) return nullptr;
        throw std::runtime_error("cannot lock " + windows::utf8(file) + ": " +
                                 std::system_category().message(static_cast<int>(err)));
    }
    return std::unique_ptr<ExclusiveFileLock>(new ExclusiveFileLock(reinterpret_cast<std::intptr_t>(h)));
}

ExclusiveFileLock::~ExclusiveFileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

int watch_termination_signals() noexcept { return -1; }

void stop_watching_termination_signals() noexcept {}

int take_termination_signal(int) noexcept { return 0; }

std::optional<std::filesystem::path> private_runtime_dir() { return std::nullopt; }

std::string user_identity() {
    // The user's security identifier (S-1-5-21-...).
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string identity;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        std::string buffer(size, '\0');
        if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            char* text = nullptr;
            if (::ConvertSidToStringSidA(user->User.Sid, &text)) {
                identity = text;
                ::LocalFree(text);
            }
        }
    }
    ::CloseHandle(token);
    return identity;
}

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
