#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace calcvault {

class RemovalGate;
class TaskProgress;
class VaultState;

// A file or folder written out under another name than the one it has in
// the vault, because this system does not allow that name (on Windows, for
// example, "CON", "a:b" or a name ending in a dot).
struct RenamedOnTheWay {
    std::string name;     // its name in the vault
    std::string written;  // the name it was written under
    bool operator==(const RenamedOnTheWay&) const = default;
};

struct ExtractOutcome {
    std::size_t extracted = 0;
    // Files that stayed in the vault (their container did not unseal, or
    // their destination could not be written).
    std::size_t failed = 0;
    // What was written out under another name (only files that left the
    // vault, and the folders made for them), in the order written.
    std::vector<RenamedOnTheWay> renamed;
    // Files extracted whose containers may still be in the vault folder
    // (their removal, or its flush, failed).
    std::size_t containers_left = 0;
};

// The first free name for a file: `path` itself when nothing (not even a
// dangling link) is there, else "stem (n)ext" for n = 1, 2, ...
std::filesystem::path _get_unique_path(const std::filesystem::path& path);

// Takes the given nodes and everything inside them out of the vault: each
// file is unsealed to its original path (restore_original) or under
// base_path by the virtual tree, then its container and node go. Stored names
// become single path components, so nothing is written outside base_path; a
// name this system refuses is written under the nearest one it accepts
// (safe_path_component) and listed in the outcome's `renamed`.
// A file that fails keeps its node, the folders above it and its container;
// its partial output is removed. Files are written in batches; once a
// batch is on the disk its nodes leave the index, the index is saved, and
// only then do their containers go (a save that fails keeps them, and is
// thrown). With `progress`, each file is reported when handled, and a cancel
// stops before the next file: what was extracted stays out, the rest stays in
// the vault. A stop at once (TaskProgress::request_stop_now) also leaves the
// file in hand in the vault, its partial output removed, and counts it
// neither as extracted nor as failed. With `gate`, a file's opened copies are closed (a change sealed
// back) before it is extracted, and no copy of it is sealed back until its
// batch is done; a file whose copy could not be sealed back stays and fails.
ExtractOutcome _extract_nodes_recursive(VaultState& state, const std::vector<std::string>& node_ids,
                                        const std::filesystem::path& base_path, bool restore_original,
                                        TaskProgress* progress = nullptr, RemovalGate* gate = nullptr);

// Every node whose "parent" is "" or "root", in index order.
std::vector<std::string> top_level_nodes(const VaultState& state);

struct DeleteOutcome {
    std::size_t deleted = 0;
    // Files that stayed in the vault (their opened copy held a change that
    // could not be sealed back); the folders above them stay too.
    std::size_t failed = 0;
    // Files deleted whose containers may still be in the vault folder
    // (their removal, or its flush, failed).
    std::size_t containers_left = 0;
};

// Deletes the given nodes for good: folders with everything inside them,
// nodes from the index, which is then saved, and only then the containers,
// by an ordinary removal followed by a flush of the vault folder (a failure
// counted in `containers_left`, the deletion standing). Throws when the save
// fails (the containers then stay). With `progress`, each file is reported. With
// `gate`, a file's opened copies are closed first, as extraction does.
DeleteOutcome delete_nodes(VaultState& state, const std::vector<std::string>& node_ids,
                           TaskProgress* progress = nullptr, RemovalGate* gate = nullptr);

}  // namespace calcvault
