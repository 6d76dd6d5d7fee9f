#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault/key_store.h"
#include "vault/secure_bytes.h"
#include "vault/vault_index.h"

namespace calcvault {

namespace platform {
struct FileInfo;
}

// True for a name remove_crash_leftovers() removes.
bool is_crash_leftover(std::string_view name);

// A row of the file list: a node of one folder.
struct ListRow {
    std::string id;
    std::string name;  // "" when the node has none
    std::string size;  // "" when the node has none (every folder)
    NodeKind kind = NodeKind::other;
    bool operator==(const ListRow&) const = default;
};

// A folder of the folder tree, in index order.
struct FolderRow {
    std::string id;
    std::string name;    // "" when the folder has none
    std::string parent;  // "" for the top level (a missing "parent", "" and "root")
    bool operator==(const FolderRow&) const = default;
};

class VaultState;

// The index held under the state lock for as long as this object lives:
// batched work of the operations (edits, then a save with the lock still
// held). Taken by VaultState::lock_index().
class IndexAccess {
public:
    IndexAccess(IndexAccess&&) = default;
    VaultIndex& index() const;
    VaultIndex* operator->() const { return &index(); }
    // The DEK (empty while locked).
    const SecureBytes& dek() const;
    // Seals the index into "vault_index.enc" with the lock still held; throws
    // while locked (nothing is written) and on failure.
    void save() const;
    // The held lock, for waiting on a condition variable.
    std::unique_lock<std::mutex>& lock() { return lock_; }

private:
    friend class VaultState;
    explicit IndexAccess(VaultState& state);
    VaultState* state_;
    std::unique_lock<std::mutex> lock_;
};

// The vault's shared state, without any widget: its paths, the DEK while the
// vault is unlocked and the index in memory.
//
// One private lock guards the index (and what the opened copies' watchers
// keep beside it, through lock_index()), and is held for the whole of an index save: every method below takes
// it, and lock_index() holds it for a batch of work. `dek` is set and emptied only on the UI thread, under
// the lock; other threads read it under the lock (see dek_copy()).

class VaultState {
public:
    // Sets the paths below `home` (home / ".calc_vault_data" / ...); touches
    // nothing on disk.
    explicit VaultState(const std::filesystem::path& home);

    std::filesystem::path vault_dir;   // home / ".calc_vault_data"
    std::filesystem::path index_file;  // vault_dir / "vault_index.enc"
    // The index as it was before its last save, sealed the same way: a second
    // generation to open when "vault_index.enc" no longer reads.
    std::filesystem::path previous_index_file;  // vault_dir / "vault_index.prev.enc"
    std::filesystem::path salt_file;            // vault_dir / "salt.bin"
    std::filesystem::path master_key_file;      // vault_dir / "master.key"
    std::filesystem::path temp_dir;             // vault_dir / "SecureTemp"

    SecureBytes dek;  // empty while locked; set and read under the lock

    // The index under the lock, for a batch of work.
    IndexAccess lock_index();
    // Calls fn(const VaultIndex&) under the lock and returns what it returns
    // (views into the index must not leave fn).
    template <class Fn>
    decltype(auto) read_index(Fn&& fn) const {
        std::lock_guard<std::mutex> guard(lock_);
        return fn(static_cast<const VaultIndex&>(index_));
    }

    // ---- Typed operations on the index, each under the lock.

    // Appends a folder ("parent": "" for the top level) with a fresh id;
    // returns the id.
    std::string add_folder(const std::string& name, const std::string& parent);
    // Appends a node (a file, usually) as it is given.
    void add_node(const Node& node);
    // Moves the items into the folder `target` ("root", "" or a folder's
    // id): each item's "parent" becomes "" (top level) or the target. An item
    // that is the target itself or a folder the target lies in is skipped
    // (a folder never goes into itself), as are ids that are not in the
    // index or whose record is not an object; nothing moves when the target
    // is neither the top level nor a folder of the index. Returns how many
    // moved.
    std::size_t move_items(const std::vector<std::string>& ids, const std::string& target);
    // Gives a node a new name; false when it is not there.
    bool rename(const std::string& id, const std::string& name);
    // Removes a node from the index; false when it was not there.
    bool remove_node(const std::string& id);
    // A copy of a node, or nothing.
    std::optional<Node> find(const std::string& id) const;
    bool contains(const std::string& id) const;
    std::size_t node_count() const;
    // The ids in index order.
    std::vector<std::string> node_ids() const;
    // Copies of every node, in index order.
    std::vector<Node> nodes() const;
    // The nodes whose stored "parent" is `parent` ("" also takes nodes
    // without a text "parent"; "root" takes only nodes whose "parent" is
    // "root"), in index order.
    std::vector<Node> children_of(const std::string& parent) const;
    // The file list of a folder ("root" or a folder's id): the nodes stored
    // under it ("" for "root"; a missing "parent" counts as ""), in index
    // order.
    std::vector<ListRow> list_rows(const std::string& folder_id) const;
    // The "size" texts of the nodes (nothing for a node that is missing or
    // has none), in the order of `ids`.
    std::vector<std::optional<std::string>> node_sizes(const std::vector<std::string>& ids) const;
    // Every folder, in index order (for the folder tree).
    std::vector<FolderRow> folder_rows() const;
    // Empties the index, wiping its texts.
    void clear_index();
    // The index's exact text (index_to_text).
    std::string index_text() const;

    KeyStore key_store() const { return KeyStore(salt_file, master_key_file); }

    // Creates the vault folder (with parents; the folder itself this user's
    // only, 0700) when it is missing, and flushes its name into the folder
    // above it; takes other accounts' rights away from one already there
    // (not through a link at its name, nor from a folder of someone else's).
    // Throws on failure to create it.
    void create_vault_dir() const;

    // Empties the secure temporary folder: removes it with everything inside
    // (going on past entries that cannot be removed, so that all that can go
    // does) and creates it again. Throws when it cannot be created.
    void setup_secure_temp() const;

    // Removes the secure temporary folder with everything inside, going on
    // past entries that cannot be removed (which stay).
    void remove_secure_temp() const noexcept;

    // Removes what a crash can leave in the vault folder: the temporary files
    // written beside "salt.bin", "master.key", "vault_index.enc" and
    // "vault_index.prev.enc"
    // ("." + name + "." + UUID + ".tmp") and sealed copies on their way back
    // into a container (UUID + ".tmp"). Their names only go (none holds
    // plaintext, and one may be a second link to a live file). Run while this
    // program holds the vault folder, before anything else writes there.
    // Errors are ignored.
    void remove_crash_leftovers() const noexcept;

    // True while a DEK is held. Takes the state lock.
    bool is_unlocked() const;

    // A copy of the DEK taken under the state lock (empty while locked).
    SecureBytes dek_copy() const;

    // Sets or empties (wiping) the DEK under the state lock. UI thread only.
    void set_dek(SecureBytes key);
    void clear_dek();

    // Seals the index into "vault_index.enc" from memory, under the lock for
    // the whole save; throws while locked (nothing is written) and on
    // failure. With the lock already held: IndexAccess::save().
    //
    // Generations: before the new index replaces "vault_index.enc", the
    // file of the index this state last loaded or saved whole is kept as
    // "vault_index.prev.enc": linked beside it and renamed over (copied from
    // the same descriptor where the file system has no hard links), after
    // checking that "vault_index.enc" is still that file (device, inode,
    // size, modification time); a failure there, or a file changed since, is
    // written as an "Error: " line, the older previous generation stays, and
    // the save goes on. Nothing is kept as the previous generation when this
    // state holds no index it read or wrote whole (a fresh vault, after a
    // failed load, open_empty_index()), nor when it was opened from
    // "vault_index.prev.enc" (that file is the previous generation already).
    // A save after which a node left the index (erased under the lock,
    // remove_node(), clear_index()) records a removal: the file it replaces
    // is not kept, and "vault_index.prev.enc" is replaced by a link to the
    // new index too (or, when that fails, removed), so that no removed name
    // is left in either file. When neither can be done, this throws after
    // the new index has been put in place (the message says so), and the
    // next save tries again.
    //
    // Order: the new index is written and flushed beside "vault_index.enc"
    // before either generation is touched, so that a failed write (a full
    // disk) leaves both as they were.
    void save_index();

    // Reads "vault_index.enc" into the index, under the lock. A missing file
    // gives an empty index only where the vault never held a file; beside
    // "vault_index.prev.enc" or a container it throws IndexMissing (the list
    // was lost). Throws on failure, leaving the index as it was but no longer
    // taken for a whole generation (the next save keeps no previous one).
    void load_index();

    // Whether "vault_index.prev.enc" is there (a regular file, not followed
    // through a link).
    bool previous_index_exists() const;
    // Reads "vault_index.prev.enc" into the index, under the lock; it then
    // stands as the last whole generation. Throws on failure (a missing file
    // included), leaving the index as it was.
    void load_previous_index();
    // Empties the index in memory and forgets the last whole generation, so
    // that the next save writes "vault_index.enc" and keeps no previous one;
    // nothing is written here.
    void start_empty_index();

private:
    friend class IndexAccess;
    void save_index_locked();
    void forget_generation_locked();

    // A regular file as a save checks it again before keeping it.
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0;  // the modification time, in nanoseconds
        bool operator==(const FileIdentity&) const = default;
    };
    static FileIdentity identity_of(const platform::FileInfo& info);
    // Nothing for a name that is missing or not a regular file.
    static std::optional<FileIdentity> identity_at(const std::filesystem::path& path);
    void keep_as_previous(const FileIdentity& expected, bool flush) const;
    std::string held_files_beside_index() const;

    VaultIndex index_;
    // Where the index last loaded or saved whole lies on the disk, and the
    // index's removal count then.
    enum class Generation : std::uint8_t { none, index_file, previous_file };
    Generation generation_ = Generation::none;
    FileIdentity generation_file_{};  // "vault_index.enc" as it was then
    std::uint64_t generation_removals_ = 0;
    // The next save replaces both generations: remove_node() or
    // clear_index() since the last save, or a save that recorded a removal
    // could not replace "vault_index.prev.enc".
    bool removal_pending_ = false;
    mutable std::mutex lock_;
};

}  // namespace calcvault
