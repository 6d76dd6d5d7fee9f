#include "vault/remove_tree.h"

#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace calcvault {

namespace {

using platform::EntryType;
using platform::Folder;

std::atomic<detail::EntryRemover> g_remover{nullptr};

// Removes the file, link or empty folder `name` in `folder`; true when it
// went or was already gone.
bool remove_entry(const Folder& folder, const std::string& name, bool is_folder) {
    std::error_code ec;
    const detail::EntryRemover remover = g_remover.load(std::memory_order_relaxed);
    bool removed;
    if (remover)
        removed = remover(folder, name, is_folder, ec);
    else
        removed = is_folder ? folder.remove_folder(name, ec) : folder.remove(name, ec);
    return removed || ec == std::errc::no_such_file_or_directory;
}

bool remove_entry_tree(const Folder& folder, const std::string& name, EntryType type) noexcept;

// Removes every entry of the open folder; true when all went.
bool remove_entries(const Folder& folder) noexcept {
    bool all = true;
    try {
        // Names first, removals after: the listing is not changed under it.
        std::error_code ec;
        const std::vector<platform::FolderEntry> entries = folder.list(ec);
        if (ec) all = false;
        for (const auto& entry : entries) {
            if (!remove_entry_tree(folder, entry.name, entry.type)) all = false;
        }
    } catch (...) {
        all = false;  // out of memory: what was not reached stays
    }
    return all;
}

bool remove_entry_tree(const Folder& folder, const std::string& name, EntryType type) noexcept {
    if (type == EntryType::none) {
        std::error_code ec;
        const auto info = folder.info_of(name, ec);
        if (!info) return ec == std::errc::no_such_file_or_directory;
        type = info->folder() ? EntryType::folder : EntryType::regular;
    }
    if (type != EntryType::folder) return remove_entry(folder, name, false);
    bool all = true;
    std::error_code ec;
    const Folder sub = Folder::open_in(folder, name, ec);
    if (sub) {
        all = remove_entries(sub);
    } else if (ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) {
        // Replaced by something else since it was listed.
        return remove_entry(folder, name, false);
    }
    return remove_entry(folder, name, true) && all;
}

}  // namespace

bool empty_folder(const std::filesystem::path& dir) noexcept {
    std::error_code ec;
    const Folder folder = Folder::open(dir, ec);  // never through a link
    if (!folder) return ec == std::errc::no_such_file_or_directory;
    return remove_entries(folder);
}

bool remove_tree(const std::filesystem::path& path) noexcept {
    try {
        const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
        std::error_code ec;
        const Folder folder = Folder::open(parent, ec, /*follow_links=*/true);
        if (!folder) return ec == std::errc::no_such_file_or_directory;
        return remove_entry_tree(folder, platform::path_to_utf8(path.filename()), EntryType::none);
    } catch (...) {
        return false;  // out of memory for the names
    }
}

namespace detail {
void set_entry_remover(EntryRemover remover) noexcept { g_remover.store(remover, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace calcvault
