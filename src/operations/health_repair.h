#pragma once

// Repairs for what the health check (vault/health_check.h) finds. Each one
// acts only on what it checks again at the time it acts (the report it was
// chosen from may be old by then), never removes a container, saves the
// index once at the end when it changed it, and returns what it did and what
// it could not do, item by item, in English lines (the window words them for
// the user).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace calcvault {

class HealthProgress;
class VaultState;

// One item of a repair: a container, a node or a file name.
struct RepairItem {
    std::string subject;  // the container, node id or file name given
    bool done = false;
    std::string detail;  // one line in English: what was done, or why not
    // bring_back_orphans: the node made and its name ("" otherwise).
    std::string node_id;
    std::string name;
};

struct RepairReport {
    std::vector<RepairItem> items;  // in the order given
    // The index was changed in memory: then whether its save succeeded, and
    // why not (in English) when it did not. Changes that were not saved stay
    // in memory and go to the disk with the next save.
    bool index_changed = false;
    bool index_saved = false;
    std::string save_error;

    std::size_t done_count() const;
    // Every item done and, when the index changed, saved.
    bool all_done() const;
};

// Brings back containers that no node lists: each named container (a name
// as the vault gives containers, "<uuid>.enc") that is still listed by no
// node, is still a regular file with one link (never followed through a
// link) and authenticates whole under `key` becomes a file node in the
// folder "קבצים ששוחזרו" at the top level (the first such folder there, made
// when there is none), named "recovered-N.<ext>" with N the next number no
// node of that folder uses, <ext> from the type of its first bytes
// (decrypted only into wiped memory) and "size" the size text of its
// plaintext. `progress` (optional) is given the containers and told as each
// is done; asked to stop, the rest are left as they are (reported so).
// Throws std::invalid_argument for a key that is not 32 bytes, and
// std::runtime_error when the type database cannot be loaded (nothing done).
RepairReport bring_back_orphans(VaultState& state, std::span<const std::uint8_t> key,
                                const std::vector<std::string>& containers,
                                HealthProgress* progress = nullptr);

// Moves nodes to the top level: nodes whose parent is not in the index, whose
// parent is not a folder, or that lie on a loop of "parent" links (the first
// node of a loop breaks it). A node whose parent is found fine by then, or
// that is not there, is left as it is. Names need not be unique, so none
// changes.
RepairReport move_to_root(VaultState& state, const std::vector<std::string>& node_ids);

struct PartialExtraction {
    std::filesystem::path path;  // the file written; empty when nothing was written
    std::uint64_t bytes = 0;     // plaintext bytes written
};

// Writes the leading plaintext of a file node's container that authenticates
// (chunk by chunk, until the first chunk that does not, is cut short, or
// cannot be read) to a new file in
// `dest_dir`: "<stem> (חלקי)<ext>" after the node's name, " (2)", " (3)", ...
// added before the extension while the name is taken. The file is created
// exclusively (never over anything, never through a link), flushed, and its
// folder flushed. No file is made when not one byte authenticates (path
// empty, bytes 0). Throws std::runtime_error, leaving no partial output
// behind, when the node is not a file of the index, its container cannot be
// opened, or the file cannot be written; std::invalid_argument for a key that
// is not 32 bytes.
PartialExtraction extract_readable_part(const VaultState& state, std::span<const std::uint8_t> key,
                                        const std::string& node_id, const std::filesystem::path& dest_dir);

// Removes file nodes whose container is still not there (no name of any kind
// at its place in the vault folder). The save records a removal: both index
// generations are replaced (VaultState::save_index).
RepairReport remove_missing_entries(VaultState& state, const std::vector<std::string>& node_ids);

// Removes files in the vault folder that are still temporary files of
// interrupted writes by the rule the check uses (is_crash_leftover): regular
// files, or links (the link itself, never what it leads to). Anything else
// ("salt.bin", "master.key", containers, folders) is left, and reported so.
// The index is not touched.
RepairReport remove_leftovers(const VaultState& state, const std::vector<std::string>& names);

}  // namespace calcvault
