#include "vault/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vault/random.h"

namespace calcvault {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path, int err) {
    // The same description as before ("cannot write PATH: No space left on
    // device"), with the error code for the user's message boxes.
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

void sync_path(const std::filesystem::path& path, int flags, const char* what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw_errno(std::string("cannot open") + what, path, errno);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw_errno("cannot flush", path, err);
    }
    ::close(fd);
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::filesystem::path temporary_beside(const std::filesystem::path& target) {
    // A dot name beside the target, so the rename stays inside one file system.
    return target.parent_path() / ("." + target.filename().string() + "." + random_uuid() + ".tmp");
}

void sync_file(const std::filesystem::path& path) { sync_path(path, O_RDONLY, ""); }

void sync_directory(const std::filesystem::path& dir) { sync_path(dir, O_RDONLY | O_DIRECTORY, " folder"); }

void sync_directory_after_rename(const std::filesystem::path& dir) noexcept {
    try {
        sync_directory(dir);
    } catch (const std::exception& e) {
        try {
            const std::string line = std::string("Error: ") + e.what() + "\n";
            std::cout << line << std::flush;
        } catch (...) {
            // Out of memory for the line itself: nothing more to say.
        }
    }
}

namespace {

void write_new_file(const std::filesystem::path& tmp, std::span<const std::uint8_t> data) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot create", tmp, errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw_errno("cannot write", tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw_errno("cannot write", tmp, errno);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
    replace_file_atomically(target, [&](const std::filesystem::path& tmp) { write_new_file(tmp, data); });
}

void replace_file_atomically(const std::filesystem::path& target,
                             const std::function<void(const std::filesystem::path&)>& write_to,
                             const std::function<void()>& before_rename) {
    const auto tmp = temporary_beside(target);
    try {
        write_to(tmp);
        sync_file(tmp);
        if (before_rename) before_rename();
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot replace", target, errno);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw;
    }
    sync_directory_after_rename(folder_of(target));
}

bool create_file_exclusively(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(target, ec).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none)
        return false;
    const auto tmp = temporary_beside(target);
    bool linked = false;
    try {
        write_new_file(tmp, data);
        sync_file(tmp);
        if (::link(tmp.c_str(), target.c_str()) == 0)
            linked = true;
        else if (errno != EEXIST)
            throw_errno("cannot create", target, errno);
    } catch (...) {
        std::filesystem::remove(tmp, ec);
        throw;
    }
    std::filesystem::remove(tmp, ec);
    if (linked) sync_directory_after_rename(folder_of(target));
    return linked;
}

}  // namespace calcvault
