#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "operations/copies_folder.h"
#include "platform/platform.h"
#include "vault/vault_index.h"

namespace calcvault {

class VaultState;

// Bringing back what opened copies left on the disk: changes never sealed
// back, edits saved after a copy was closed, and files an application saved
// beside a copy.

// A copy whose change could not be sealed back. It stays on the disk and in
// the registry, its container as it was.
struct KeptCopy {
    std::filesystem::path copy;
    std::string node_id;
    std::string name;    // the node's name
    std::string reason;  // why the seal failed
};

// What bringing left files back into the vault came to (the names as the
// vault shows them).
struct Recovery {
    std::vector<std::string> sealed_back;  // changes sealed into their files
    std::vector<std::string> imported;     // added to the recovery folder
    // Files that had changed both in the vault and in a copy made before
    // that change: the newer stays the file, the older was added to the
    // recovery folder under the file's name.
    std::vector<std::string> both_kept;
    std::vector<KeptCopy> failed;  // still where they were
    bool empty() const { return sealed_back.empty() && imported.empty() && both_kept.empty() && failed.empty(); }
};

// The folder at the top of the vault that takes files brought back.
inline constexpr std::string_view kRecoveredFolderName = "קבצים ששוחזרו";

// The first folder "קבצים ששוחזרו" at the top level of `index`, made (in
// memory) when there is none; `made` is set when this call made it.
std::string recovered_folder(VaultIndex& index, bool* made = nullptr);

// The stamp of a file node's container as it is now; nothing when the node is
// not a file of the index or its container is not a regular file.
std::optional<platform::FileStamp> container_stamp(const VaultState& state, const std::string& node_id);

// What sealing a copy into its file came to.
struct SealBack {
    enum class Outcome {
        sealed,             // the container now holds the copy
        node_gone,          // the node is no longer a file of the index: nothing written
        container_changed,  // the container is not the one expected: nothing written
    };
    Outcome outcome = Outcome::node_gone;
    // The new container's stamp (sealed only).
    std::optional<platform::FileStamp> container;
};

// Seals a copy into the container its node names, if the node is still a file
// in the index: sealed into a file beside the container, read back and
// flushed, which then replaces it under the state lock together with the
// node's "size". With `expected`, only while the container still has that
// stamp (the one the copy was made from). Throws on failure (the container
// unchanged), and NotDurable when the container was replaced but the vault
// folder could not be flushed afterwards (a power cut may bring the old one
// back: the copy must stay).
SealBack seal_copy_back(VaultState& state, const std::string& node_id, const std::filesystem::path& copy,
                        const std::optional<platform::FileStamp>& expected = std::nullopt);

// A copy that is newer than its file's container, which changed since the
// copy was made: the copy becomes the file (sealed into a new container) and
// the container it replaces stays in the vault as a file of the recovery
// folder, under the file's name. The index is changed in memory only (the
// caller saves it before destroying the copy). Throws when that cannot be
// done (nothing changed in the index; the copy as it was).
void keep_both_copy_newer(VaultState& state, const std::string& node_id, const std::filesystem::path& copy,
                          const std::optional<platform::FileStamp>& container_now, bool& folder_made);

// A copy that is older than its file's container, which changed since the
// copy was made: the copy is added to the recovery folder under the file's
// name (`known_name` when the node is gone), the file staying as it is. In
// memory only, as above; throws when it cannot be done.
void add_copy_as_older(VaultState& state, const std::string& node_id, const std::filesystem::path& copy,
                       const std::string& known_name, bool& folder_made);

// `name`, or while a node of `folder_id` ("" for the top level) already has
// it, the name with " (2)", " (3)", ... before its extension.
std::string free_name_in_folder(const VaultState& state, const std::string& folder_id, const std::string& name,
                                const std::set<std::string>& also_taken = {});

// What bring_back() did and what is still left for another time.
struct BroughtBack {
    Recovery recovery;
    std::vector<LeftFile> still_left;  // could not be brought back; still on the disk
};

// Brings left files into the vault. A file whose node is still a file of
// the index is sealed back into it when its container is still the one the
// copy came from (or that is not known); when the container changed since,
// the newer of the two (by modification time) stays the file and the older
// is added to the recovery folder under the file's name. Anything else is
// added to the folder "קבצים ששוחזרו" at the top of the vault (made when
// missing, and only when something goes into it), under the name of the
// file it belonged to when that is known, numbered when taken. Each file
// brought in is destroyed; one that could not be stays where it is and is
// reported. Files right inside `copies_folders` are taken although they lie
// in the vault folder. Saves the index. Runs on any thread while unlocked.
BroughtBack bring_back(VaultState& state, const std::vector<LeftFile>& files,
                       const std::vector<std::filesystem::path>& copies_folders);

// After a lock's reconciliation: empties a copies folder of everything but
// the files in `keep` (each file overwritten before it goes) and returns the
// files an application saved there that are neither copies nor by-products:
// one under the name of a copy in `closed` (saved again after the copy was
// closed) as that copy's file, any other as a file of no node.
std::vector<LeftFile> sweep_copies_folder(const std::filesystem::path& dir,
                                          const std::set<std::filesystem::path>& keep,
                                          const std::map<std::filesystem::path, LeftFile>& closed);

}  // namespace calcvault
