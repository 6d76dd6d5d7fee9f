#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace calcvault {

class TaskProgress;
class VaultState;

struct ExtractOutcome {
    std::size_t extracted = 0;
    // Files that stayed in the vault (their container did not unseal, or
    // their destination could not be written).
    std::size_t failed = 0;
};

// The first free name for a file: `path` itself when nothing (not even a
// dangling link) is there, else "stem (n)ext" for n = 1, 2, ...
std::filesystem::path _get_unique_path(const std::filesystem::path& path);

// Takes the given nodes and everything inside them out of the vault: each
// file is unsealed to its original path (restore_original) or under
// base_path by the virtual tree, then its container and node go. Stored names
// become single path components, so nothing is written outside base_path.
// A file that fails keeps its node, the folders above it and its container;
// its partial output is removed. Does not save the index. With `progress`,
// each file is reported when handled, and a cancel stops before the next
// file: what was extracted stays out, the rest stays in the vault.
ExtractOutcome _extract_nodes_recursive(VaultState& state, const std::vector<std::string>& node_ids,
                                        const std::filesystem::path& base_path, bool restore_original,
                                        TaskProgress* progress = nullptr);

// Every node whose "parent" is "" or "root", in index order.
std::vector<std::string> top_level_nodes(const VaultState& state);

// Deletes the given nodes for good: folders with everything inside them,
// containers by an ordinary removal (errors ignored), nodes from the index.
// Does not save the index. With `progress`, each file is reported.
void delete_nodes(VaultState& state, const std::vector<std::string>& node_ids,
                  TaskProgress* progress = nullptr);

}  // namespace calcvault
