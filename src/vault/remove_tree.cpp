#include "vault/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace calcvault {

namespace {

std::atomic<detail::EntryRemover> g_remover{nullptr};

int remove_entry(int dirfd, const char* name, int flags) {
    const detail::EntryRemover remover = g_remover.load(std::memory_order_relaxed);
    return remover ? remover(dirfd, name, flags) : ::unlinkat(dirfd, name, flags);
}

bool remove_entry_tree(int dirfd, const char* name, unsigned char type) noexcept;

// Removes every entry of the open folder `dirfd`; true when all went.
bool remove_entries(int dirfd) noexcept {
    const int own = ::dup(dirfd);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return false;
    }
    bool all = true;
    try {
        // Names first, removals after: the listing is not changed under it.
        std::vector<std::pair<std::string, unsigned char>> entries;
        errno = 0;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name != "." && name != "..") entries.emplace_back(std::string(name), e->d_type);
        }
        if (errno != 0) all = false;
        for (const auto& [name, type] : entries) {
            if (!remove_entry_tree(dirfd, name.c_str(), type)) all = false;
        }
    } catch (...) {
        all = false;  // out of memory: what was not reached stays
    }
    ::closedir(dir);
    return all;
}

bool remove_entry_tree(int dirfd, const char* name, unsigned char type) noexcept {
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
        return remove_entry(dirfd, name, 0) == 0 || errno == ENOENT;
    }
    bool all = true;
    const int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
        all = remove_entries(sub);
        ::close(sub);
    } else if (errno == ENOTDIR || errno == ELOOP) {
        // Replaced by something else since it was listed.
        return remove_entry(dirfd, name, 0) == 0 || errno == ENOENT;
    }
    return (remove_entry(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && all;
}

}  // namespace

bool empty_folder(const std::filesystem::path& dir) noexcept {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool all = remove_entries(fd);
    ::close(fd);
    return all;
}

bool remove_tree(const std::filesystem::path& path) noexcept {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool all = remove_entry_tree(fd, path.filename().c_str(), DT_UNKNOWN);
    ::close(fd);
    return all;
}

namespace detail {
void set_entry_remover(EntryRemover remover) noexcept { g_remover.store(remover, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace calcvault
