#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "operations/durable.h"
#include "vault/sealed_stream.h"
#include "vault/secure_bytes.h"
#include "vault/vault_index.h"

namespace calcvault {

class TaskProgress;
class VaultState;

// How often an import makes its work durable. An original is destroyed only
// after its container has been flushed, read back and authenticated, and an
// index listing it has been saved; saving after every file would rewrite the
// whole index per file, saving only at the end would hold back every original
// (and need the free space of the whole import twice). A batch closes after
// `batch_files` files (or a sixteenth of the index, when that is more) or
// `batch_bytes` bytes, whichever comes first.
struct ImportOptions {
    std::size_t batch_files = 32;
    std::uint64_t batch_bytes = std::uint64_t{256} << 20;
    // Files right inside these folders are taken although they lie in the
    // vault folder (the program's own copies folders, when files are brought
    // back from them).
    std::vector<std::filesystem::path> own_folders;
    // Whether nodes record where their file came from ("original_path"); a
    // file brought back from a copies folder has no place to go back to.
    bool record_original_path = true;
};

struct ImportOutcome {
    std::size_t added = 0;
    // Files left where they were (unreadable, not a regular file, with more
    // than one name, one of the vault's own files, changed after sealing, a
    // failed seal or save), plus folders that could not be read.
    std::size_t not_added = 0;
    // Files added whose original could not be overwritten or removed (it
    // stays on the disk), and the first few of their paths.
    std::size_t originals_left = 0;
    std::vector<std::filesystem::path> originals_left_paths;
    static constexpr std::size_t kPathsKept = 5;
    // Some of those originals were kept because the list naming their files
    // was put in place but could not be flushed to the disk: until a later
    // save succeeds (the lock's, at the latest), a power cut may take those
    // files out of the vault again.
    bool list_not_flushed = false;

    // Adds another outcome's counts to this one.
    void merge(const ImportOutcome& other);
};

// True when importing `path` would take in the vault's own files: it is the
// vault folder, lies inside it, or holds it (symbolic links resolved).
bool import_touches_vault(const VaultState& state, const std::filesystem::path& path);

// Seals files into the vault in batches. Nodes reach the in-memory index, in
// the order they were added, when their batch is saved.
class Importer {
public:
    Importer(VaultState& state, ImportOptions options = {});
    // Removes the containers of a batch that was never saved (the task ended
    // early); their originals are untouched.
    ~Importer();
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;

    // Seals one file into a new container and queues its node; the original
    // is destroyed once its batch is durable, provided it is still the file
    // sealed, unchanged since (see destroy_originals); a changed one stays
    // where it is and leaves the vault again. False (file left as it was) when
    // it is missing, not a regular file, has more than one name (another name
    // would keep what the overwrite destroys, or be the vault's own), is one
    // of the vault's own files, changed while it was read, or cannot be read
    // or sealed. "original_path" records the file's folder resolved (links
    // followed) and its own name, so that restoring it later meets no link.
    // The node takes the file's own name, or `name` when one is given.
    // TaskStopped thrown by `progress` goes on to the caller, the container
    // removed and the file left as it was (not counted as not added).
    bool _encrypt_and_add_file(const std::filesystem::path& file_path, const std::string& parent_id,
                               const ByteProgress& progress = {}, const std::string& name = {});
    // The id of the node the last file queued by _encrypt_and_add_file will
    // have (in the index once its batch is saved, unless it was taken back).
    const std::string& last_node_id() const { return last_node_id_; }

    // Queues a folder node; returns its id.
    std::string add_folder(const std::string& name, const std::string& parent_id);

    // Makes the last batch durable and saves the index (also when nothing is
    // pending).
    void finish();

    const ImportOutcome& outcome() const { return outcome_; }
    ImportOutcome& outcome() { return outcome_; }

private:
    struct PendingFile {
        std::filesystem::path source;
        std::filesystem::path container;
        std::string node_id;
        FileIdentity identity;  // as sealed
    };
    void flush_batch(bool always_save);
    // Takes files whose original changed after sealing out of the vault
    // again: their nodes leave the saved index, then their containers go.
    void take_back(const std::vector<const PendingFile*>& changed);
    // Whether a file is one of the vault folder's own (its key store,
    // containers, index, copies), by device and inode.
    bool belongs_to_vault(const FileIdentity& file);
    void gather_vault_files();
    void note_vault_file(const std::filesystem::path& path);
    std::string original_path_of(const std::filesystem::path& file);
    void discard_pending() noexcept;
    // Removes the pending files' containers and nodes; counts them as not
    // added (their originals are untouched).
    void drop_pending_files() noexcept;

    VaultState& state_;
    ImportOptions options_;
    SecureBytes dek_;
    std::vector<Node> pending_nodes_;
    std::vector<PendingFile> pending_files_;
    std::uint64_t pending_bytes_ = 0;
    std::size_t index_nodes_ = 0;  // nodes in the index at the last save
    std::string last_node_id_;
    ImportOutcome outcome_;
    std::uint64_t vault_device_ = 0;
    bool vault_known_ = false;     // vault_device_ is set
    bool vault_gathered_ = false;  // vault_inodes_ holds the folder's files
    std::unordered_set<std::uint64_t> vault_inodes_;
    std::filesystem::path last_folder_, last_resolved_;  // original_path_of's last folder
};

// "הוסף קבצים": each file in the order given, under `parent_id` ("" for the
// top level). With `progress`, each file is reported when handled, and a
// cancel stops before the next file; what was added stays added. A stop at
// once (TaskProgress::request_stop_now) also leaves the file in hand where it
// was, in the middle of its sealing; the files before it are still made
// durable and added.
ImportOutcome import_files(VaultState& state, const std::vector<std::filesystem::path>& files,
                           const std::string& parent_id, ImportOptions options = {},
                           TaskProgress* progress = nullptr);

// "הצפן תיקייה": the folder tree as virtual folders (walked top-down, depth
// first, symbolic links listed but not entered), then the folders emptied by
// the import removed bottom-up. `progress` as for import_files.
ImportOutcome import_directory(VaultState& state, const std::filesystem::path& folder,
                               const std::string& parent_id, ImportOptions options = {},
                               TaskProgress* progress = nullptr);

}  // namespace calcvault
