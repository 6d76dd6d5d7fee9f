#pragma once

#include <filesystem>

namespace calcvault {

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
// For tests: what removes one entry, with unlinkat's signature (nullptr puts
// unlinkat back), so that an entry that cannot be removed can be made even
// where permissions do not stop the removal (as for the superuser).
using EntryRemover = int (*)(int dirfd, const char* name, int flags);
void set_entry_remover(EntryRemover remover) noexcept;
}  // namespace detail

}  // namespace calcvault
