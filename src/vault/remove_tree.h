#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace calcvault {

namespace platform {
class Folder;
}

// Removes `path` and everything below it, going on past any entry it cannot
// remove, so that all that can go does (a folder that keeps an entry stays,
// holding only what could not go). Symbolic links are removed, never
// followed. Never throws. Returns true when nothing is left (also when
// `path` did not exist).
bool remove_tree(const std::filesystem::path& path) noexcept;

// Removes everything inside the folder `dir` as remove_tree does, the folder
// itself staying. True when it is empty afterwards (or did not exist).
bool empty_folder(const std::filesystem::path& dir) noexcept;

namespace detail {
// For tests: what removes one entry `name` of `folder`, a file or link, or
// an empty folder when `is_folder` (nullptr puts Folder::remove and
// Folder::remove_folder back): true when it went, else false and `ec`. Lets
// an entry that cannot be removed be made even where permissions do not stop
// the removal (as for the superuser).
using EntryRemover = bool (*)(const platform::Folder& folder, const std::string& name, bool is_folder,
                              std::error_code& ec);
void set_entry_remover(EntryRemover remover) noexcept;
}  // namespace detail

}  // namespace calcvault
