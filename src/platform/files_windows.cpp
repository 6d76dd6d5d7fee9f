// The file layer's Win32 side.
//
// Every file and folder is opened sharing read, write and delete, so that a
// file held here may still be renamed, replaced or removed, as on POSIX.
// Paths go to the system in their absolute, normalized form with the
// "\\?\" prefix, which lifts the 260-character limit. A folder is held open by a
// handle and names inside it are joined to the path the system gives for
// that handle now (so a folder renamed meanwhile is still the one used); a
// link at a name is never followed there.
//
// Links: a reparse point that stands for another name (a symbolic link, a
// junction: the "name surrogates") is a link. Other reparse points (files of
// a cloud storage kept on demand, deduplicated files) are files like any
// other and are read through their filter.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/names.h"
#include "platform/windows_paths.h"

namespace calcvault::platform {
namespace {

// The two classes of Windows 10 (1607) that MinGW's headers only name for a
// newer target than they are told.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // Windows 10 1809
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;  // Windows 10 1809
constexpr DWORD kErrorStoppedOnSymlink = 681;
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile is asked for.
constexpr DWORD kMaxIo = DWORD{1} << 30;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochOffset = 116444736000000000;

std::errc errc_of(DWORD code) noexcept {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DELETE_PENDING:
            return std::errc::no_such_file_or_directory;
        case ERROR_ACCESS_DENIED:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_CANNOT_MAKE:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_INVALID_ACCESS:
            return std::errc::permission_denied;
        case ERROR_PRIVILEGE_NOT_HELD:
            return std::errc::operation_not_permitted;
        case ERROR_WRITE_PROTECT:
            return std::errc::read_only_file_system;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
        case ERROR_PATH_BUSY:
        case ERROR_USER_MAPPED_FILE:
            return std::errc::device_or_resource_busy;
        case ERROR_LOCK_VIOLATION:
        case ERROR_NOT_LOCKED:
            return std::errc::no_lock_available;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case kErrorDiskQuotaExceeded:
            return std::errc::no_space_on_device;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::errc::file_exists;
        case ERROR_DIR_NOT_EMPTY:
            return std::errc::directory_not_empty;
        case ERROR_DIRECTORY:
            return std::errc::not_a_directory;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
        case ERROR_SEEK:
            return std::errc::invalid_argument;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            return std::errc::filename_too_long;
        case ERROR_NOT_SAME_DEVICE:
            return std::errc::cross_device_link;
        case ERROR_TOO_MANY_LINKS:
            return std::errc::too_many_links;
        case ERROR_CANT_RESOLVE_FILENAME:
        case kErrorStoppedOnSymlink:
            return std::errc::too_many_symbolic_link_levels;
        case ERROR_TOO_MANY_OPEN_FILES:
            return std::errc::too_many_files_open;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_WORKING_SET_QUOTA:
        case ERROR_COMMITMENT_LIMIT:
            return std::errc::not_enough_memory;
        case ERROR_INVALID_HANDLE:
            return std::errc::bad_file_descriptor;
        case ERROR_NOT_SUPPORTED:
            return std::errc::not_supported;
        case ERROR_INVALID_FUNCTION:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return std::errc::function_not_supported;
        case ERROR_NOT_READY:
        case ERROR_DEV_NOT_EXIST:
            return std::errc::no_such_device;
        case ERROR_BROKEN_PIPE:
            return std::errc::broken_pipe;
        case ERROR_OPERATION_ABORTED:
            return std::errc::operation_canceled;
        case ERROR_NOACCESS:
            return std::errc::bad_address;
        default:
            return std::errc::io_error;
    }
}

std::error_code win_error(DWORD code) noexcept { return std::make_error_code(errc_of(code)); }
std::error_code last_error() noexcept { return win_error(::GetLastError()); }

bool fail(std::error_code& ec, std::errc e) noexcept {
    ec = std::make_error_code(e);
    return false;
}

bool fail_last(std::error_code& ec) noexcept {
    ec = last_error();
    return false;
}

bool check(BOOL ok, std::error_code& ec) noexcept {
    if (!ok) return fail_last(ec);
    ec.clear();
    return true;
}

HANDLE h_of(std::intptr_t v) noexcept { return reinterpret_cast<HANDLE>(v); }
std::intptr_t v_of(HANDLE h) noexcept { return reinterpret_cast<std::intptr_t>(h); }

// Closes a handle when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) noexcept : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() noexcept { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE h) noexcept {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_;
};

// ---- Text -----------------------------------------------------------------

// UTF-16 to UTF-8. A surrogate without its pair (which a Windows name may
// hold) becomes its own three bytes (WTF-8), so that every name listed comes
// back unchanged when it is used.
std::string narrow(const wchar_t* s, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            const std::uint32_t low = static_cast<std::uint16_t>(s[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 (with WTF-8's lone surrogates) to UTF-16; false on bytes that are
// not such text.
bool widen(const std::string& s, std::wstring& out) {
    out.clear();
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        std::uint32_t c;
        std::size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))) return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        i += len;
    }
    return true;
}

// Whether `name` is one Windows keeps for a device (the one list of
// names.h), with or without an extension: reached through \\?\ it would
// make a file no other program can open.
bool device_name(const std::string& name) noexcept { return windows_device_name(name); }

// A name inside a folder, as UTF-16: one name, never a path, a stream
// ("name:stream") or a step up, nor a name Windows' own programs cannot use
// (one ending in a dot or a space, a device's name).
bool name_to_wide(const std::string& name, std::wstring& out, std::error_code& ec) noexcept {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos || name.back() == '.' ||
        name.back() == ' ')
        return fail(ec, std::errc::invalid_argument);
    try {
        if (device_name(name) || !widen(name, out)) return fail(ec, std::errc::invalid_argument);
    } catch (...) {
        return fail(ec, std::errc::not_enough_memory);
    }
    return true;
}

// ---- Paths ----------------------------------------------------------------

bool starts_with(const std::wstring& s, const wchar_t* prefix) noexcept {
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The absolute, normalized form of `path` (backslashes, no "." or "..").
bool full_path(const std::filesystem::path& path, std::wstring& out, std::error_code& ec) noexcept {
    const std::wstring& p = path.native();
    if (p.empty()) return fail(ec, std::errc::no_such_file_or_directory);
    if (p.find(L'\0') != std::wstring::npos) return fail(ec, std::errc::invalid_argument);
    try {
        out.resize(MAX_PATH);
        for (;;) {
            const DWORD n =
                ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
            if (n == 0) return fail_last(ec);
            if (n < out.size()) {
                out.resize(n);
                break;
            }
            out.resize(n);
        }
    } catch (...) {
        return fail(ec, std::errc::not_enough_memory);
    }
    ec.clear();
    return true;
}

}  // namespace

namespace windows {

// Paths already in the system's own forms (\\?\, \\.\) are kept as given.
bool long_path(const std::filesystem::path& path, std::wstring& out, std::error_code& ec) noexcept {
    const std::wstring& p = path.native();
    if (starts_with(p, L"\\\\?\\") || starts_with(p, L"\\\\.\\") || starts_with(p, L"\\??\\")) {
        if (p.find(L'\0') != std::wstring::npos) return fail(ec, std::errc::invalid_argument);
        try {
            out = p;
        } catch (...) {
            return fail(ec, std::errc::not_enough_memory);
        }
        ec.clear();
        return true;
    }
    std::wstring full;
    if (!full_path(path, full, ec)) return false;
    try {
        if (starts_with(full, L"\\\\"))
            out = L"\\\\?\\UNC\\" + full.substr(2);
        else
            out = L"\\\\?\\" + full;
    } catch (...) {
        return fail(ec, std::errc::not_enough_memory);
    }
    return true;
}

std::string utf8(const std::filesystem::path& path) {
    const std::wstring& w = path.native();
    return narrow(w.data(), w.size());
}

}  // namespace windows

namespace {

using windows::long_path;

// The path the system gives for an open folder now, in the \\?\ form.
bool handle_path(HANDLE h, std::wstring& out, std::error_code& ec) noexcept {
    try {
        out.resize(MAX_PATH);
        for (;;) {
            const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0) return fail_last(ec);
            if (n < out.size()) {
                out.resize(n);
                break;
            }
            out.resize(n);
        }
    } catch (...) {
        return fail(ec, std::errc::not_enough_memory);
    }
    ec.clear();
    return true;
}

bool same_file(HANDLE a, HANDLE b) noexcept;

// The \\?\ path of an open folder: what the system names it now (on a
// system that cannot name it, the path it was opened by), checked to lead to
// the folder held. A folder moved away is no longer found there
// (no_such_file_or_directory) rather than another folder used in its place.
bool folder_path(const Folder& folder, std::wstring& out, std::error_code& ec) noexcept {
    if (!folder.is_open()) return fail(ec, std::errc::bad_file_descriptor);
    const HANDLE held = h_of(folder.native());
    if (!handle_path(held, out, ec)) {
        const DWORD err = ::GetLastError();
        // Wine names no path beyond 260 characters (ERROR_MORE_DATA).
        if (err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION && err != ERROR_INVALID_PARAMETER &&
            err != ERROR_MORE_DATA)
            return false;
        if (!long_path(folder.path(), out, ec)) return false;
    }
    Handle there(::CreateFileW(out.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!there.valid()) return fail_last(ec);
    if (!same_file(held, there.get())) return fail(ec, std::errc::no_such_file_or_directory);
    ec.clear();
    return true;
}

// The \\?\ path of `name` inside `folder`.
bool path_in(const Folder& folder, const std::string& name, std::wstring& out, std::error_code& ec) noexcept {
    std::wstring wide;
    if (!name_to_wide(name, wide, ec) || !folder_path(folder, out, ec)) return false;
    try {
        if (out.empty() || out.back() != L'\\') out += L'\\';
        out += wide;
    } catch (...) {
        return fail(ec, std::errc::not_enough_memory);
    }
    ec.clear();
    return true;
}

// ---- Handles --------------------------------------------------------------

struct Attributes {
    DWORD attributes = 0;
    DWORD reparse_tag = 0;
    bool link() const noexcept {
        return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
    }
    bool reparse_point() const noexcept { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool folder() const noexcept { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

bool attributes_of(HANDLE h, Attributes& out, std::error_code& ec) noexcept {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return fail_last(ec);
    out.attributes = tag.FileAttributes;
    out.reparse_tag = tag.ReparseTag;
    ec.clear();
    return true;
}

std::int64_t unix_ns(const LARGE_INTEGER& t) noexcept {
    if (t.QuadPart == 0) return 0;  // the file system keeps none
    return (t.QuadPart - kEpochOffset) * 100;
}

// Which file a handle holds: the volume's serial number and the file's
// number on it.
void identity_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& bh, std::uint64_t& device,
                 std::uint64_t& inode) noexcept {
    device = bh.dwVolumeSerialNumber;
    inode = (std::uint64_t{bh.nFileIndexHigh} << 32) | bh.nFileIndexLow;
    // ReFS numbers its files with 128 bits, of which the 64 above are not
    // unique: both halves then make the number.
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, id.FileId.Identifier, 8);
        std::memcpy(&high, id.FileId.Identifier + 8, 8);
        if (high != 0) inode = low ^ (high * 0x9E3779B97F4A7C15ull);
    }
}

std::optional<FileInfo> info_of_handle(HANDLE h, std::error_code& ec) noexcept {
    BY_HANDLE_FILE_INFORMATION bh{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h, &bh) ||
        !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        ec = last_error();
        return std::nullopt;
    }
    FileInfo info;
    identity_of(h, bh, info.device, info.inode);
    info.links = bh.nNumberOfLinks;
    info.size = static_cast<std::int64_t>((std::uint64_t{bh.nFileSizeHigh} << 32) | bh.nFileSizeLow);
    info.mtime_ns = unix_ns(basic.LastWriteTime);
    info.ctime_ns = unix_ns(basic.ChangeTime);
    info.owned_by_user = true;
    Attributes a{bh.dwFileAttributes, 0};
    if (a.reparse_point() && !attributes_of(h, a, ec)) return std::nullopt;
    if (a.link())
        info.type = EntryType::link;
    else if (a.folder())
        info.type = EntryType::folder;
    else if (::GetFileType(h) == FILE_TYPE_DISK)
        info.type = EntryType::regular;
    else
        info.type = EntryType::other;
    ec.clear();
    return info;
}

bool same_file(HANDLE a, HANDLE b) noexcept {
    BY_HANDLE_FILE_INFORMATION ba{}, bb{};
    if (!::GetFileInformationByHandle(a, &ba) || !::GetFileInformationByHandle(b, &bb)) return false;
    std::uint64_t da = 0, ia = 0, db = 0, ib = 0;
    identity_of(a, ba, da, ia);
    identity_of(b, bb, db, ib);
    return da == db && ia == ib;
}

// The file `h` holds, opened again with `access`. Windows opens the very
// file; a system that opens again by name (Wine) might give another one,
// which is refused.
HANDLE reopen_same(HANDLE h, DWORD access) noexcept {
    Handle again(
        ::ReOpenFile(h, access, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    if (!again.valid()) return INVALID_HANDLE_VALUE;
    if (!same_file(h, again.get())) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return again.release();
}

// Opens `full` (a \\?\ path) without following a link at its last name.
HANDLE open_entry(const std::wstring& full, DWORD access, std::error_code& ec) noexcept {
    const HANDLE h = ::CreateFileW(full.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        ec = last_error();
    else
        ec.clear();
    return h;
}

bool is_folder_at(const std::wstring& full) noexcept {
    const DWORD a = ::GetFileAttributesW(full.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The error of a read that failed: a folder's handle (a folder opened for
// reading, see open_file) reads nothing, as on POSIX (is_a_directory).
std::error_code read_error(HANDLE h, DWORD err) noexcept {
    Attributes a;
    std::error_code ignored;
    if ((err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_PARAMETER || err == ERROR_ACCESS_DENIED) &&
        attributes_of(h, a, ignored) && a.folder())
        return std::make_error_code(std::errc::is_a_directory);
    return win_error(err);
}

std::atomic<FileCallWatch*> g_watch{nullptr};
// Inside write_all_gathered_at, which asks once for all its slices.
thread_local bool t_gathering = false;

// Asks the test's watch, if one is installed, whether `call` may be made;
// false (and `ec`) when it is to fail. `partial`: what a failed write writes
// first.
bool allowed(FileCall call, std::error_code& ec, std::size_t bytes = 0,
             std::size_t* partial = nullptr) noexcept {
    FileCallWatch* watch = g_watch.load(std::memory_order_acquire);
    if (watch == nullptr || (call == FileCall::write && t_gathering)) return true;
    const FileCallWatch::Verdict verdict = watch->before(call, bytes);
    if (!verdict.error) return true;
    ec = verdict.error;
    if (partial != nullptr) *partial = verdict.partial < bytes ? verdict.partial : bytes;
    return false;
}

void tell_flushed(FileCall call, HANDLE h) noexcept {
    if (FileCallWatch* watch = g_watch.load(std::memory_order_acquire))
        watch->flushed(call, reinterpret_cast<std::intptr_t>(h));
}

HANDLE open_file(const std::wstring& full, const OpenOptions& o, std::error_code& ec) noexcept {
    if ((o.create != Create::no || o.truncate) && !allowed(FileCall::create, ec)) return INVALID_HANDLE_VALUE;
    DWORD access = 0;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (o.access) {
        case Access::read:
            access = GENERIC_READ;
            break;
        case Access::write:
            access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
            break;
        case Access::read_write:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        case Access::none:
            access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            flags |= FILE_FLAG_BACKUP_SEMANTICS;
            break;
    }
    DWORD disposition = OPEN_EXISTING;
    switch (o.create) {
        case Create::no:
            disposition = OPEN_EXISTING;
            break;
        case Create::if_missing:
            disposition = OPEN_ALWAYS;
            break;
        case Create::exclusive:
            disposition = CREATE_NEW;
            break;
    }
    if (!o.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;

    Handle h(::CreateFileW(full.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        const bool folder = err == ERROR_ACCESS_DENIED && is_folder_at(full);
        // A folder opens for reading as on POSIX: its info() then tells it
        // is one, and reads fail (is_a_directory).
        if (folder && o.access == Access::read && o.create == Create::no && !o.truncate)
            h.reset(::CreateFileW(full.c_str(), access, kShareAll, nullptr, disposition,
                                  flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) {
            ec = folder ? std::make_error_code(std::errc::is_a_directory) : win_error(err);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (!o.follow_links) {
        Attributes a;
        if (!attributes_of(h.get(), a, ec)) return INVALID_HANDLE_VALUE;
        if (a.link()) {
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return INVALID_HANDLE_VALUE;
        }
        if (a.reparse_point()) {
            // Not a link: the file is opened again through its filter, and
            // must be the same file.
            Handle again(::CreateFileW(full.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                       flags & ~DWORD{FILE_FLAG_OPEN_REPARSE_POINT}, nullptr));
            if (!again.valid()) {
                ec = last_error();
                return INVALID_HANDLE_VALUE;
            }
            if (!same_file(h.get(), again.get())) {
                ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
                return INVALID_HANDLE_VALUE;
            }
            h.reset(again.release());
        }
    }
    if (o.truncate) {
        FILE_END_OF_FILE_INFO eof{};
        if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof)) {
            ec = last_error();
            return INVALID_HANDLE_VALUE;
        }
    }
    ec.clear();
    return h.release();
}

bool unsupported(DWORD err) noexcept {
    return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION;
}

// Clears the read-only attribute of an open file, for the systems whose
// removal and replacement respect it (POSIX lets the folder decide alone).
bool clear_read_only(HANDLE h) noexcept {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    Handle w(reopen_same(h, FILE_WRITE_ATTRIBUTES));
    if (!w.valid()) return false;
    FILE_BASIC_INFO change{};  // zero times: left as they are
    change.FileAttributes = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(w.get(), FileBasicInfo, &change, sizeof change) != 0;
}

// Renames the entry `h` holds (opened with the right to delete) to `to`, a
// \\?\ path, with the call every Windows has: a file held open elsewhere is
// not replaced.
bool rename_handle(HANDLE h, const std::wstring& to, bool replace) noexcept {
    std::string buffer;
    try {
        buffer.resize(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
    return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Where the system removes and replaces names only once every handle to the
// entry is closed (before Windows 10, FAT, some network shares, Wine), a file
// or folder is first moved aside, in its own folder, under a name of its own:
// its name is free at once, as with POSIX semantics. `aside` is the name it
// got.
bool move_aside(HANDLE h, const std::wstring& full, std::wstring& aside) noexcept {
    static std::atomic<std::uint64_t> counter{0};
    try {
        const std::size_t cut = full.find_last_of(L'\\');
        for (int attempt = 0; attempt < 8; ++attempt) {
            LARGE_INTEGER now{};
            ::QueryPerformanceCounter(&now);
            std::uint64_t tag = static_cast<std::uint64_t>(now.QuadPart) ^
                                (std::uint64_t{::GetCurrentProcessId()} << 32) ^
                                (++counter * 0x9E3779B97F4A7C15ull);
            wchar_t hex[17];
            for (int i = 15; i >= 0; --i, tag >>= 4) hex[i] = L"0123456789abcdef"[tag & 0xF];
            hex[16] = 0;
            aside = full.substr(0, cut + 1) + L".removed-" + hex;
            if (rename_handle(h, aside, false)) return true;
            const DWORD err = ::GetLastError();
            if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return false;
        }
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return false;
}

// Deletes the entry `h` holds with POSIX semantics: its name goes at once,
// while handles still open keep reading it. 1 when done, 0 where the system
// (or the file system) has no such call, -1 on failure (GetLastError).
int posix_delete(HANDLE h) noexcept {
    for (const DWORD flags : {kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly,
                              kDispositionDelete | kDispositionPosixSemantics}) {
        FILE_DISPOSITION_INFO_EX ex{flags};
        if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return 1;
        if (!unsupported(::GetLastError())) return -1;
    }
    return 0;
}

// Deletes the entry `h` holds with the call every Windows has: when its
// last handle is closed.
bool legacy_delete(HANDLE h) noexcept {
    FILE_DISPOSITION_INFO old{TRUE};
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &old, sizeof old)) return true;
    // This call respects the read-only attribute, which POSIX's unlink does
    // not (the folder alone decides there).
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED || !clear_read_only(h)) {
        ::SetLastError(err);
        return false;
    }
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &old, sizeof old) != 0;
}

// Whether the folder at `full` has entries: 1 when it has, 0 when it has
// none, -1 when it cannot be told.
int folder_entries(const std::wstring& full) noexcept {
    WIN32_FIND_DATAW data{};
    HANDLE find = INVALID_HANDLE_VALUE;
    try {
        find = ::FindFirstFileExW((full + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, 0);
    } catch (...) {
        return -1;
    }
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    int found = 0;
    do {
        const wchar_t* n = data.cFileName;
        if (!(n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))) found = 1;
    } while (found == 0 && ::FindNextFileW(find, &data));
    ::FindClose(find);
    return found;
}

// Removes the entry at `full`: a file or a link, or (`folder`) an empty
// folder. The name goes at once, while handles still open keep reading the
// file.
bool remove_entry(const std::wstring& full, bool folder, std::error_code& ec) noexcept {
    if (!allowed(FileCall::remove, ec)) return false;
    Handle h(open_entry(full, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ec));
    if (!h.valid()) return false;
    Attributes a;
    if (!attributes_of(h.get(), a, ec)) return false;
    if (folder && (a.link() || !a.folder())) return fail(ec, std::errc::not_a_directory);
    if (!folder && a.folder() && !a.link()) return fail(ec, std::errc::is_a_directory);

    const int posix = posix_delete(h.get());
    if (posix > 0) return check(TRUE, ec);
    if (posix < 0) return fail_last(ec);
    // A folder with entries is refused before it is moved anywhere.
    if (folder && folder_entries(full) > 0) return fail(ec, std::errc::directory_not_empty);
    std::wstring aside;
    const bool moved = move_aside(h.get(), full, aside);
    if (legacy_delete(h.get())) return check(TRUE, ec);
    const DWORD err = ::GetLastError();
    if (moved) rename_handle(h.get(), full, false);
    ec = win_error(err);
    return false;
}

// Renames `from` to `to` (both \\?\ paths), replacing a file there, even one
// another handle holds open.
bool rename_entry(const std::wstring& from, const std::wstring& to, std::error_code& ec) noexcept {
    if (!allowed(FileCall::rename, ec)) return false;
    {
        Handle h(open_entry(from, DELETE | SYNCHRONIZE, ec));
        if (!h.valid()) return false;
        std::string buffer;
        try {
            buffer.resize(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
        } catch (...) {
            return fail(ec, std::errc::not_enough_memory);
        }
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
        for (const DWORD flags : {kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly,
                                  kRenameReplaceIfExists | kRenamePosixSemantics}) {
            info->Flags = flags;
            if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                             static_cast<DWORD>(buffer.size())))
                return check(TRUE, ec);
            if (!unsupported(::GetLastError())) break;
        }
    }
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return check(TRUE, ec);
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED) {
        ec = win_error(err);
        return false;
    }
    // Without POSIX semantics a file held open, or a read-only one, is not
    // replaced: it is moved aside first and removed once the new one has its
    // name. Both names then exist at every moment but the one between the
    // two renames.
    std::error_code ignored;
    Handle old(open_entry(to, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ignored));
    Attributes a;
    std::wstring aside;
    if (!old.valid() || !attributes_of(old.get(), a, ignored) || a.folder() ||
        !move_aside(old.get(), to, aside)) {
        ec = win_error(err);
        return false;
    }
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD again = ::GetLastError();
        rename_handle(old.get(), to, false);
        ec = win_error(again);
        return false;
    }
    if (!legacy_delete(old.get())) {
        // The new file has the name; the old one stays aside.
        ec = last_error();
        return false;
    }
    return check(TRUE, ec);
}

bool link_entry(const std::wstring& existing, const std::wstring& new_name, std::error_code& ec) noexcept {
    if (!allowed(FileCall::link, ec)) return false;
    return check(::CreateHardLinkW(new_name.c_str(), existing.c_str(), nullptr), ec);
}

bool make_folder_at(const std::wstring& full, std::error_code& ec) noexcept {
    if (!allowed(FileCall::make_folder, ec)) return false;
    return check(::CreateDirectoryW(full.c_str(), nullptr), ec);
}

std::optional<FileInfo> info_at(const std::wstring& full, bool follow_links, std::error_code& ec) noexcept {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) {
        ec = last_error();
        return std::nullopt;
    }
    return info_of_handle(h.get(), ec);
}

// Opens the folder at `full`: for listing it, or (`pass_through`) only for
// its identity and the names inside it, which a folder the user may enter
// but not list still allows.
HANDLE open_folder_handle(const std::wstring& full, bool follow_links, std::error_code& ec,
                          bool pass_through) noexcept {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const DWORD access = (pass_through ? 0 : FILE_LIST_DIRECTORY) | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    Handle h(::CreateFileW(full.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.valid()) {
        ec = last_error();
        return INVALID_HANDLE_VALUE;
    }
    Attributes a;
    if (!attributes_of(h.get(), a, ec)) return INVALID_HANDLE_VALUE;
    if (!follow_links && a.link()) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return INVALID_HANDLE_VALUE;
    }
    if (!a.folder()) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return INVALID_HANDLE_VALUE;
    }
    ec.clear();
    return h.release();
}

}  // namespace

// ---- File -----------------------------------------------------------------

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

File File::open(const std::filesystem::path& path, const OpenOptions& options, std::error_code& ec) noexcept {
    std::wstring full;
    if (!long_path(path, full, ec)) return File();
    const HANDLE h = open_file(full, options, ec);
    return h == INVALID_HANDLE_VALUE ? File() : File(v_of(h));
}

File File::open_in(const Folder& folder, const std::string& name, const OpenOptions& options,
                   std::error_code& ec) noexcept {
    std::wstring full;
    if (!path_in(folder, name, full, ec)) return File();
    const HANDLE h = open_file(full, options, ec);
    return h == INVALID_HANDLE_VALUE ? File() : File(v_of(h));
}

std::size_t File::read(void* buf, std::size_t n, std::error_code& ec) noexcept {
    DWORD got = 0;
    const DWORD ask = n > kMaxIo ? kMaxIo : static_cast<DWORD>(n);
    if (!::ReadFile(h_of(handle_), buf, ask, &got, nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) {
            ec.clear();
            return 0;
        }
        ec = read_error(h_of(handle_), err);
        return 0;
    }
    ec.clear();
    return got;
}

namespace {

// ReadFile and WriteFile at an offset move a synchronous handle's position;
// pread and pwrite do not. The position is put back after the call.
class KeepPosition {
public:
    explicit KeepPosition(HANDLE h) noexcept : h_(h) {
        LARGE_INTEGER zero{};
        kept_ = ::SetFilePointerEx(h_, zero, &at_, FILE_CURRENT) != 0;
    }
    ~KeepPosition() {
        if (kept_) ::SetFilePointerEx(h_, at_, nullptr, FILE_BEGIN);
    }
    KeepPosition(const KeepPosition&) = delete;
    KeepPosition& operator=(const KeepPosition&) = delete;

private:
    HANDLE h_;
    LARGE_INTEGER at_{};
    bool kept_ = false;
};

OVERLAPPED at_offset(std::uint64_t offset) noexcept {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

}  // namespace

std::size_t File::read_at(void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) noexcept {
    const KeepPosition keep(h_of(handle_));
    OVERLAPPED ov = at_offset(offset);
    DWORD got = 0;
    const DWORD ask = n > kMaxIo ? kMaxIo : static_cast<DWORD>(n);
    if (!::ReadFile(h_of(handle_), buf, ask, &got, &ov)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) {
            ec.clear();
            return 0;
        }
        ec = read_error(h_of(handle_), err);
        return 0;
    }
    ec.clear();
    return got;
}

std::size_t File::read_full(void* buf, std::size_t n, std::error_code& ec) noexcept {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t got = read(p + done, n - done, ec);
        if (ec) return done;
        if (got == 0) break;
        done += got;
    }
    ec.clear();
    return done;
}

bool File::write_all(const void* buf, std::size_t n, std::error_code& ec) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    if (std::size_t partial = 0; !allowed(FileCall::write, ec, n, &partial)) {
        const std::error_code injected = ec;
        if (partial > 0) {
            t_gathering = true;
            write_all(p, partial, ec);
            t_gathering = false;
        }
        ec = injected;
        return false;
    }
    while (done < n) {
        const DWORD ask = n - done > kMaxIo ? kMaxIo : static_cast<DWORD>(n - done);
        DWORD wrote = 0;
        if (!::WriteFile(h_of(handle_), p + done, ask, &wrote, nullptr)) return fail_last(ec);
        if (wrote == 0) return fail(ec, std::errc::io_error);
        done += wrote;
    }
    ec.clear();
    return true;
}

bool File::write_all_at(const void* buf, std::size_t n, std::uint64_t offset, std::error_code& ec) noexcept {
    const auto* p = static_cast<const unsigned char*>(buf);
    if (std::size_t partial = 0; !allowed(FileCall::write, ec, n, &partial)) {
        const std::error_code injected = ec;
        if (partial > 0) {
            t_gathering = true;
            write_all_at(p, partial, offset, ec);
            t_gathering = false;
        }
        ec = injected;
        return false;
    }
    const KeepPosition keep(h_of(handle_));
    std::size_t done = 0;
    while (done < n) {
        const DWORD ask = n - done > kMaxIo ? kMaxIo : static_cast<DWORD>(n - done);
        OVERLAPPED ov = at_offset(offset + done);
        DWORD wrote = 0;
        if (!::WriteFile(h_of(handle_), p + done, ask, &wrote, &ov)) return fail_last(ec);
        if (wrote == 0) return fail(ec, std::errc::io_error);
        done += wrote;
    }
    ec.clear();
    return true;
}

std::size_t File::read_scattered(const IoSlice* slices, std::size_t count, std::error_code& ec) noexcept {
    // One ReadFile per slice; a short read ends the call, as readv's short
    // count does.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (slices[i].size == 0) continue;
        const std::size_t got = read(slices[i].data, slices[i].size, ec);
        if (ec) {
            // What was read before the failure is the count; the failure
            // comes again with the next read.
            if (total == 0) return 0;
            break;
        }
        total += got;
        if (got < slices[i].size) break;
    }
    ec.clear();
    return total;
}

bool File::write_all_gathered_at(const IoSlice* slices, std::size_t count, std::uint64_t offset,
                                 std::error_code& ec) noexcept {
    if (g_watch.load(std::memory_order_acquire) != nullptr && !t_gathering) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += slices[i].size;
        if (std::size_t partial = 0; !allowed(FileCall::write, ec, total, &partial)) {
            const std::error_code injected = ec;
            t_gathering = true;
            for (std::size_t i = 0; i < count && partial > 0; ++i) {
                const std::size_t n = slices[i].size < partial ? slices[i].size : partial;
                write_all_at(slices[i].data, n, offset, ec);
                offset += n;
                partial -= n;
            }
            t_gathering = false;
            ec = injected;
            return false;
        }
    }
    // One watched write for all the slices, as on POSIX.
    const bool outer = !t_gathering;
    t_gathering = true;
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        if (slices[i].size == 0) continue;
        ok = write_all_at(slices[i].data, slices[i].size, offset, ec);
        offset += slices[i].size;
    }
    if (outer) t_gathering = false;
    if (ok) ec.clear();
    return ok;
}

bool File::seek(std::uint64_t offset, std::error_code& ec) noexcept {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return check(::SetFilePointerEx(h_of(handle_), to, nullptr, FILE_BEGIN), ec);
}

std::optional<FileInfo> File::info(std::error_code& ec) const noexcept {
    return info_of_handle(h_of(handle_), ec);
}

bool File::truncate(std::uint64_t size, std::error_code& ec) noexcept {
    if (!allowed(FileCall::truncate, ec)) return false;
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return check(::SetFileInformationByHandle(h_of(handle_), FileEndOfFileInfo, &eof, sizeof eof), ec);
}

bool File::sync_data(std::error_code& ec) noexcept { return sync_all(ec); }

bool File::sync_all(std::error_code& ec) noexcept {
    if (!allowed(FileCall::sync_data, ec)) return false;
    if (::FlushFileBuffers(h_of(handle_))) {
        tell_flushed(FileCall::sync_data, h_of(handle_));
        return check(TRUE, ec);
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED) {
        ec = win_error(err);
        return false;
    }
    // FlushFileBuffers wants the right to write, which fsync does not: the
    // same file, opened again for writing, is flushed instead.
    Handle w(reopen_same(h_of(handle_), GENERIC_WRITE));
    if (!w.valid()) {
        ec = win_error(err);
        return false;
    }
    if (!check(::FlushFileBuffers(w.get()), ec)) return false;
    tell_flushed(FileCall::sync_data, h_of(handle_));
    return true;
}

bool File::sync_file_system(std::error_code& ec) noexcept {
    // Flushing a whole volume takes an administrator's handle to it.
    return fail(ec, std::errc::function_not_supported);
}

void File::advise_sequential() const noexcept {}

void File::drop_cached(std::uint64_t, std::uint64_t) const noexcept {}

void File::start_writeback(std::uint64_t, std::uint64_t) const noexcept {}

File File::duplicate(std::error_code& ec) const noexcept {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), h_of(handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(v_of(copy));
}

File File::reopen_writable_own(std::error_code& ec) const noexcept {
    // The owner's right to write is the read-only attribute's absence; both
    // calls go to the file this handle holds, never to what its name leads
    // to now.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h_of(handle_), FileBasicInfo, &basic, sizeof basic)) {
        ec = last_error();
        return File();
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !clear_read_only(h_of(handle_))) {
        ec = last_error();
        if (!ec) ec = std::make_error_code(std::errc::permission_denied);
        return File();
    }
    const HANDLE w = reopen_same(h_of(handle_), GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    if (w == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(v_of(w));
}

bool File::close(std::error_code& ec) noexcept {
    if (handle_ == kClosed) {
        ec.clear();
        return true;
    }
    return check(::CloseHandle(h_of(std::exchange(handle_, kClosed))), ec);
}

void File::close() noexcept {
    if (handle_ != kClosed) ::CloseHandle(h_of(std::exchange(handle_, kClosed)));
}

// ---- Folder ---------------------------------------------------------------

Folder::~Folder() {
    if (handle_ != -1) ::CloseHandle(h_of(handle_));
}

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) ::CloseHandle(h_of(handle_));
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder Folder::open(const std::filesystem::path& path, std::error_code& ec, bool follow_links) noexcept {
    Folder folder;
    std::wstring full, shown;
    if (!full_path(path, shown, ec) || !long_path(path, full, ec)) return folder;
    const HANDLE h = open_folder_handle(full, follow_links, ec, false);
    if (h == INVALID_HANDLE_VALUE) return folder;
    try {
        folder.path_ = std::move(shown);
    } catch (...) {
        ::CloseHandle(h);
        ec = std::make_error_code(std::errc::not_enough_memory);
        return folder;
    }
    folder.handle_ = v_of(h);
    return folder;
}

Folder Folder::open_in(const Folder& parent, const std::string& name, std::error_code& ec,
                       bool pass_through) noexcept {
    Folder folder;
    std::wstring full, wide;
    if (!path_in(parent, name, full, ec) || !name_to_wide(name, wide, ec)) return folder;
    const HANDLE h = open_folder_handle(full, false, ec, pass_through);
    if (h == INVALID_HANDLE_VALUE) return folder;
    try {
        folder.path_ = parent.path_ / wide;
    } catch (...) {
        ::CloseHandle(h);
        ec = std::make_error_code(std::errc::not_enough_memory);
        return folder;
    }
    folder.handle_ = v_of(h);
    return folder;
}

std::optional<FileInfo> Folder::info(std::error_code& ec) const noexcept {
    if (!is_open()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
    return info_of_handle(h_of(handle_), ec);
}

std::optional<FileInfo> Folder::info_of(const std::string& name, std::error_code& ec) const noexcept {
    std::wstring full;
    if (!path_in(*this, name, full, ec)) return std::nullopt;
    return info_at(full, false, ec);
}

std::vector<FolderEntry> Folder::list(std::error_code& ec) const noexcept {
    std::vector<FolderEntry> entries;
    std::wstring pattern;
    if (!folder_path(*this, pattern, ec)) return entries;
    try {
        if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
        pattern += L'*';
    } catch (...) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return entries;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A drive's root has no "." or "..": empty, it has nothing to find.
        if (err == ERROR_FILE_NOT_FOUND)
            ec.clear();
        else
            ec = win_error(err);
        return entries;
    }
    ec.clear();
    try {
        do {
            const wchar_t* n = data.cFileName;
            if ((n[0] == L'.' && n[1] == 0) || (n[0] == L'.' && n[1] == L'.' && n[2] == 0)) continue;
            FolderEntry entry;
            entry.name = narrow(n, std::wcslen(n));
            const Attributes a{data.dwFileAttributes, data.dwReserved0};
            if (a.link())
                entry.type = EntryType::link;
            else if (a.folder())
                entry.type = EntryType::folder;
            else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
                entry.type = EntryType::other;
            else
                entry.type = EntryType::regular;
            entries.push_back(std::move(entry));
        } while (::FindNextFileW(find, &data));
        const DWORD err = ::GetLastError();
        if (err != ERROR_NO_MORE_FILES) ec = win_error(err);
    } catch (...) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    ::FindClose(find);
    return entries;
}

bool Folder::make_folder(const std::string& name, unsigned, std::error_code& ec) const noexcept {
    std::wstring full;
    return path_in(*this, name, full, ec) && make_folder_at(full, ec);
}

bool Folder::remove(const std::string& name, std::error_code& ec) const noexcept {
    std::wstring full;
    return path_in(*this, name, full, ec) && remove_entry(full, false, ec);
}

bool Folder::remove_folder(const std::string& name, std::error_code& ec) const noexcept {
    std::wstring full;
    return path_in(*this, name, full, ec) && remove_entry(full, true, ec);
}

bool Folder::rename(const std::string& from, const Folder& target, const std::string& to,
                    std::error_code& ec) const noexcept {
    std::wstring src, dst;
    return path_in(*this, from, src, ec) && path_in(target, to, dst, ec) && rename_entry(src, dst, ec);
}

bool Folder::link(const std::string& from, const Folder& target, const std::string& to,
                  std::error_code& ec) const noexcept {
    std::wstring src, dst;
    return path_in(*this, from, src, ec) && path_in(target, to, dst, ec) && link_entry(src, dst, ec);
}

bool Folder::sync(std::error_code& ec) const noexcept {
    // NTFS writes a change of names to its journal with the change itself.
    if (!is_open()) return fail(ec, std::errc::bad_file_descriptor);
    if (!allowed(FileCall::sync_folder, ec)) return false;
    tell_flushed(FileCall::sync_folder, h_of(handle_));
    ec.clear();
    return true;
}

bool Folder::keep_to_owner(std::error_code& ec) const noexcept {
    // Its ACL, inherited from the folder above (the user's profile), is left
    // as it is.
    if (!is_open()) return fail(ec, std::errc::bad_file_descriptor);
    ec.clear();
    return true;
}

bool Folder::sync_file_system(std::error_code& ec) const noexcept {
    // As File::sync_file_system: a volume's handle is an administrator's.
    return fail(ec, std::errc::function_not_supported);
}

// ---- By path --------------------------------------------------------------

std::optional<FileInfo> info_of(const std::filesystem::path& path, std::error_code& ec,
                                bool follow_links) noexcept {
    std::wstring full;
    if (!long_path(path, full, ec)) return std::nullopt;
    return info_at(full, follow_links, ec);
}

bool remove_file(const std::filesystem::path& path, std::error_code& ec) noexcept {
    std::wstring full;
    return long_path(path, full, ec) && remove_entry(full, false, ec);
}

bool remove_folder(const std::filesystem::path& path, std::error_code& ec) noexcept {
    std::wstring full;
    return long_path(path, full, ec) && remove_entry(full, true, ec);
}

bool rename(const std::filesystem::path& from, const std::filesystem::path& to,
            std::error_code& ec) noexcept {
    std::wstring src, dst;
    return long_path(from, src, ec) && long_path(to, dst, ec) && rename_entry(src, dst, ec);
}

bool link(const std::filesystem::path& existing, const std::filesystem::path& new_name,
          std::error_code& ec) noexcept {
    std::wstring src, dst;
    return long_path(existing, src, ec) && long_path(new_name, dst, ec) && link_entry(src, dst, ec);
}

bool make_folder(const std::filesystem::path& path, unsigned, std::error_code& ec) noexcept {
    std::wstring full;
    return long_path(path, full, ec) && make_folder_at(full, ec);
}

bool sync_folder(const std::filesystem::path& path, std::error_code& ec) noexcept {
    // Nothing to flush (see Folder::sync); a folder that is not there is
    // still reported.
    std::wstring full;
    if (!long_path(path, full, ec)) return false;
    if (!allowed(FileCall::sync_folder, ec)) return false;
    Handle h(open_folder_handle(full, true, ec, false));
    if (h.valid()) tell_flushed(FileCall::sync_folder, h.get());
    return h.valid();
}

bool may_remove_names_in(const std::filesystem::path& folder) noexcept {
    // Whether the folder lets this user add entries to it: what a folder's
    // permissions and a read-only volume allow there, short of asking each
    // file for its own right to be deleted.
    std::error_code ec;
    std::wstring full;
    if (!long_path(folder, full, ec)) return false;
    Handle h(::CreateFileW(full.c_str(), FILE_ADD_FILE | FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return false;
    DWORD flags = 0;
    if (::GetVolumeInformationByHandleW(h.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME) != 0)
        return false;
    return true;
}

bool can_sync_file_systems() noexcept { return false; }

bool can_start_writeback() noexcept { return false; }

std::filesystem::path path_from_utf8(std::string_view text) {
    std::wstring wide;
    if (!widen(std::string(text), wide))
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "not UTF-8 text: a name for a path");
    return std::filesystem::path(std::move(wide));
}

std::string path_to_utf8(const std::filesystem::path& path) { return windows::utf8(path); }

[[noreturn]] void throw_file_error(const std::error_code& ec, const std::string& what,
                                   const std::filesystem::path& path) {
    throw std::system_error(ec, what + " " + windows::utf8(path));
}

// ---- Memory ---------------------------------------------------------------

std::size_t page_size() noexcept {
    static const std::size_t size = [] {
        SYSTEM_INFO si{};
        ::GetSystemInfo(&si);
        return static_cast<std::size_t>(si.dwPageSize);
    }();
    return size;
}

void* map_private_pages(std::size_t bytes, bool) noexcept {
    // Large pages come only with the right to lock memory, which users lack.
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* remap_private_pages(void* pages, std::size_t old_bytes, std::size_t new_bytes) noexcept {
    // Windows cannot move pages: the content is copied and the old pages
    // wiped. The new pages are not locked (see lock_pages).
    void* p = map_private_pages(new_bytes, false);
    if (p == nullptr) return nullptr;
    std::memcpy(p, pages, old_bytes < new_bytes ? old_bytes : new_bytes);
    ::SecureZeroMemory(pages, old_bytes);
    ::VirtualUnlock(pages, old_bytes);
    ::VirtualFree(pages, 0, MEM_RELEASE);
    return p;
}

void unmap_private_pages(void* pages, std::size_t) noexcept {
    if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

bool lock_pages(void* pages, std::size_t bytes) noexcept {
    if (::VirtualLock(pages, bytes)) return true;
    if (::GetLastError() != ERROR_WORKING_SET_QUOTA) return false;
    // A process may lock only a little of its working set: the set grows by
    // what is asked for, and the lock is tried again.
    SIZE_T low = 0, high = 0;
    const HANDLE self = ::GetCurrentProcess();
    if (!::GetProcessWorkingSetSize(self, &low, &high)) return false;
    const SIZE_T more = bytes + 16 * page_size();
    if (!::SetProcessWorkingSetSize(self, low + more, high < low + more ? low + 2 * more : high + more))
        return false;
    return ::VirtualLock(pages, bytes) != 0;
}

void unlock_pages(void* pages, std::size_t bytes) noexcept { ::VirtualUnlock(pages, bytes); }

void set_file_call_watch(FileCallWatch* watch) noexcept { g_watch.store(watch, std::memory_order_release); }

}  // namespace calcvault::platform
