#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "operations/copies_folder.h"
#include "operations/copy_recovery.h"
#include "operations/progress.h"
#include "platform/platform.h"
#include "vault/vault_index.h"

namespace calcvault {

class IndexAccess;
class VaultState;

// When an opened copy comes back.
enum class CopyRelease {
    // Probed (renamed onto itself) until its application lets go, then sealed
    // back if changed and destroyed. Not the program's way on any system: an
    // application that reads the file and closes it, or one that takes a
    // while to open it, would lose its copy (and a later save would leave a
    // plaintext file behind).
    when_released,
    // Kept until the vault locks, the program closes or the user closes it
    // from the vault face (or its file is extracted or deleted); every change
    // saved to it is sealed back once its writes have settled. Whether it can
    // be destroyed then is told by renaming it away (see destroy_copy): on
    // Windows an application holding it without delete sharing refuses that.
    when_closed,
};

inline constexpr CopyRelease kDefaultCopyRelease = CopyRelease::when_closed;

// What a watcher does with the world outside the program.
struct WatcherOptions {
    CopyRelease release = kDefaultCopyRelease;
    // Time between the probes of a held copy (when_released).
    std::chrono::milliseconds probe_interval{1500};
    // Quiet time after the last write to a copy before it is sealed back
    // (when_closed).
    std::chrono::milliseconds settle{1000};
    // True when no other program holds the copy any more. The default renames
    // the copy onto itself; a copy that no longer exists counts as held.
    std::function<bool(const std::filesystem::path&)> is_released;
    // Hands the copy to the user's application; throws when no application
    // can open it. Default: platform::open_with_default_application, an
    // absent opener counting as a failure.
    std::function<void(const std::filesystem::path&)> open_copy;
    // Where copies are made; empty: the secure temporary folder.
    std::filesystem::path copies_dir;
    // Told, on the watcher's or the caller's thread and without any lock
    // held, that a copy was registered, sealed back or disposed of.
    std::function<void()> on_registry_changed;
    // Told, on the watcher's thread, that no application could open the copy
    // of the named file; the copy is already disposed of.
    std::function<void(const std::string& node_name, const std::string& reason)> on_open_failed;
    // Told, on any thread and without any lock held, that something for the
    // user waits in take_notices().
    std::function<void()> on_notices;
    // How long the reconciliation waits, in all, for copies that are being
    // written (open for writing, or written within `settle`) before it keeps
    // them instead of sealing a save cut in half.
    std::chrono::milliseconds write_patience{5000};
};

// What extraction and deletion ask of the opened copies before a file leaves
// the vault.
class RemovalGate {
public:
    virtual ~RemovalGate() = default;
    // Closes the node's copies as a close does (a change sealed back first)
    // and holds off any later seal-back into it, or a new copy of it, until
    // release_node(). False when a copy could not be sealed back: the node
    // must stay in the vault (its copy stays open).
    virtual bool take_node(const std::string& node_id) = 0;
    // The node has left the vault, or stays in it.
    virtual void release_node(const std::string& node_id) = 0;
};

// The watcher threads of opened files and the reconciliation the lock runs.
//
// A watcher unseals its file to a copy in the copies folder, registers it and
// has it opened. Depending on `CopyRelease` it then either probes until the
// application lets go, or keeps the copy and seals back every saved change
// about `settle` after its writes stop. Sealing back writes the container
// beside itself and renames it over, so a failed seal never damages the stored
// file, and a copy whose change could not be sealed back is never destroyed.
//
// A copy cannot outlive the unlocked vault: every reconciliation starts a new
// generation, and a watcher registers its copy only if, under the state lock,
// the vault is still unlocked and no reconciliation has begun since the file
// was opened; otherwise it destroys the copy at once.
//
// One piece of work at a time on a copy: sealing it back, closing it and
// disposing of it each mark it busy under the state lock, and the others wait.
class FileWatchers final : public RemovalGate {
public:
    explicit FileWatchers(VaultState& state, WatcherOptions options = {});
    // Stops and joins every watcher.
    ~FileWatchers();
    FileWatchers(const FileWatchers&) = delete;
    FileWatchers& operator=(const FileWatchers&) = delete;

    const std::filesystem::path& copies_dir() const { return options_.copies_dir; }

    // How a caller follows the making of a copy that takes a while: the
    // progress is filled as the file is unsealed (one item of the container's
    // bytes), and `made` is told on the watcher's thread once the copy is
    // made or could not be (on the caller's thread when no watcher starts).
    struct Unsealing {
        std::shared_ptr<TaskProgress> progress;
        std::function<void()> made;
    };

    // Starts a watcher for one file node (data is the node record).
    void open_file_watchdog(const std::string& node_id, const Node& data, Unsealing unsealing = {});

    // The lock's reconciliation: seals back every registered copy that was
    // changed and whose node is still in the index, and destroys each copy
    // that is done with. A copy is sealed only once nobody has it open for
    // writing and it has been quiet for the settle time; one still being
    // written when `patience` (default: the options' write_patience) has run
    // out is kept. Copies that could not be sealed back stay registered and
    // are returned. Waits for work in progress on a copy. Does not save the
    // index.
    std::vector<KeptCopy> sync_temp_files(std::optional<std::chrono::milliseconds> patience = {});

    // After the reconciliation: empties the copies folder of everything but
    // the copies still registered or being made and the left files (each
    // file overwritten before it goes) and returns the files an application
    // saved there that are neither copies nor by-products, for recover() to
    // bring in, together with the left files: a file saved under the name
    // of a copy closed earlier comes back as that copy's file.
    std::vector<LeftFile> sweep_copies_folder();

    // Brings left files into the vault (bring_back, over both copies
    // folders); what could not be brought back stays among the left files,
    // in the record of its folder. Runs on any thread while unlocked.
    Recovery recover(const std::vector<LeftFile>& files);

    // Files left by an earlier run (prepare_copies_folder), kept for the
    // next recovery and in the record of the copies until then.
    void set_left_files(std::vector<LeftFile> files);
    std::vector<LeftFile> left_files() const;
    // What the copies folders must keep when the program ends with the vault
    // in this state: registered copies, left files and the record of each
    // folder ("SecureTemp" and the copies folder).
    std::vector<std::filesystem::path> files_to_keep() const;

    // What the user is to be told of opened copies, gathered as it happens
    // (by watchers, closes and the lock alike) until taken: copies that
    // could not be destroyed (an application holds them; the next lock or
    // start destroys them), and files that had changed both in the vault and
    // in an older copy (the newer stayed the file, the older went to the
    // recovery folder).
    struct Notices {
        std::vector<std::string> not_destroyed;
        std::vector<std::string> both_kept;
        bool empty() const { return not_destroyed.empty() && both_kept.empty(); }
    };
    Notices take_notices();

    // RemovalGate: extraction and deletion close a node's copies first.
    bool take_node(const std::string& node_id) override;
    void release_node(const std::string& node_id) override;

    // Closes the copies of one node as the reconciliation does; saves the
    // index when something was sealed back (throws when that save fails).
    std::vector<KeptCopy> close_copies(const std::string& node_id);

    // Destroys every registered copy without sealing anything back (a lock
    // the user asked for in spite of failed seals) and returns them.
    std::vector<KeptCopy> discard_all();

    // Asks every watcher to end and waits for them (a copy still registered
    // stays for the lock or the copies folder's removal).
    void stop_all();

    // The ids of the nodes that have an opened copy.
    std::set<std::string> nodes_with_copies() const;
    // The registered copies and their nodes.
    std::map<std::filesystem::path, std::string> registered_copies() const;

    // Watchers still running.
    std::size_t running() const;
    // Waits until no watcher runs; false on timeout.
    bool wait_until_idle(std::chrono::milliseconds timeout);

private:
    struct Watcher {
        std::thread thread;
        bool done = false;  // guarded by threads_lock_
    };
    // One entry of the registry of opened copies: the node a plaintext copy
    // belongs to, its modification time right after it was unsealed, what
    // its container was last given, and whether a watcher or the lock has it
    // in hand.
    struct CopyState {
        std::string node_id;
        std::filesystem::file_time_type mtime;
        std::optional<platform::FileStamp> sealed;  // the copy as its container holds it
        bool busy = false;
        // The container as the copy was made from it or last sealed it.
        std::optional<platform::FileStamp> container = {};
        // The file's name when the copy was made (kept in memory only).
        std::string name = {};
    };
    struct Finished {
        bool sealed = false;  // a change went into the container
        std::optional<KeptCopy> kept;
    };
    // Adds to the notices (with the state lock held) and says so once the
    // lock is let go (notices_changed).
    void note_not_destroyed_locked(const std::string& name);
    void note_both_kept_locked(const std::string& name);
    void notices_changed() const;

    void watch(std::string node_id, Node data, std::uint64_t generation, Unsealing& unsealing);
    // After the copy is opened: the two ways of letting it go. Both return
    // when the copy is no longer the watcher's to look after.
    void wait_for_release(const std::filesystem::path& copy);
    void keep_until_closed(const std::filesystem::path& copy, const std::string& node_id,
                           platform::FolderWatch& folder);
    void reap_finished();
    bool stopping() const;
    void wake_all();
    void registry_changed() const;

    // Marks a registered copy busy, waiting while another holds it; false
    // when it is not (or no longer) registered.
    bool acquire(const std::filesystem::path& copy);
    void release(const std::filesystem::path& copy);
    // On an acquired copy: seals it back if it changed since its last seal.
    // Returns whether it wrote; false also when its node is gone. Throws when
    // the seal fails (container unchanged, copy as it was).
    // `both_kept`, when given, is set when a version went to the recovery
    // folder (a new container that only the index in memory names yet).
    bool seal_if_changed(const std::filesystem::path& copy, const std::string& node_id,
                         bool* both_kept = nullptr);
    // On an acquired copy: seals back a change, then destroys the copy and
    // unregisters it; a copy whose seal failed is kept, reported, and its
    // failure written to standard output after `prefix`.
    // With `quiet_by`, waits (until then at the most) for the copy to be
    // quiet before sealing it, and keeps it when it is not.
    Finished finish_copy(const std::filesystem::path& copy, std::string_view prefix,
                         std::optional<std::chrono::steady_clock::time_point> quiet_by);
    // Waits until nobody has the copy open for writing and it has not changed
    // for the settle time; false when that did not happen by `until`.
    bool wait_until_quiet(const std::filesystem::path& copy, std::chrono::steady_clock::time_point until);
    // Writes the record of the copies (kCopyListName) from the registry.
    // Expects the state lock; a failure is written to standard output.
    void save_copy_list_locked(const IndexAccess& access) const;
    // On an acquired copy: destroys and unregisters it without sealing
    // (destroy_copy). It leaves the registry and the record once it has been
    // renamed away, before it is overwritten; one that could not be renamed
    // away (held) stays registered, and one whose plaintext may remain is
    // noted for the user. With `only_unchanged`, a copy that changed since
    // its container was last given it stays as it is (changed).
    CopyDestruction dispose(const std::filesystem::path& copy, bool only_unchanged);
    // Whether a copy (its stamp `now`) differs from what its container was
    // last given.
    bool differs_from_sealed(const std::filesystem::path& copy, const platform::FileStamp& now) const;
    bool changed_since_sealed(const std::filesystem::path& copy) const;
    // Closes every copy of one node as the reconciliation does (waiting for
    // writers up to the write patience).
    struct ClosedNode {
        bool sealed = false;  // a change went into the container
        std::vector<KeptCopy> kept;
    };
    ClosedNode close_node_copies(const std::string& node_id, std::string_view prefix);
    // On an acquired copy whose file left the vault: unregisters it and
    // keeps it among the left files, to be added to the recovery folder.
    void keep_as_left(const std::filesystem::path& copy);
    bool node_present(const std::string& node_id) const;
    // The name a node has in the index now, or `fallback` when it has none
    // there (with the state lock held).
    static std::string name_in(const IndexAccess& access, const std::string& node_id,
                               const std::string& fallback);
    std::string node_name(const std::string& node_id) const;

    // Seals a registered copy into the container its node names, if the node
    // is still in the index, and only while that container is the one the
    // copy was made from or last sealed (seal_copy_back with its stamp);
    // notes the new container. When the container changed since (the same
    // file opened twice, the other copy sealed meanwhile), neither version is
    // lost: the newer stays the file and the older goes to the recovery
    // folder (noted for the user). Returns whether the index changed (the
    // caller saves it before the copy goes). Throws on failure (the
    // container unchanged).
    bool seal_back(const std::string& node_id, const std::filesystem::path& copy, bool* both_kept = nullptr);
    // The folders copies and left files may be in: the copies folder and
    // "SecureTemp" (where an earlier run without a folder in memory made them).
    std::vector<std::filesystem::path> copies_folders() const;

    VaultState& state_;
    WatcherOptions options_;

    // Guarded by the state lock.
    std::uint64_t generation_ = 0;
    // The one registry of opened copies: plaintext copy -> its entry.
    std::map<std::filesystem::path, CopyState> copies_;
    std::map<std::string, unsigned> taken_nodes_;  // by extraction or deletion
    std::vector<LeftFile> left_;                   // waiting to be brought back
    // Copies being unsealed: the program's own from their first byte.
    std::set<std::filesystem::path> making_;
    // Copies closed in this run, by path, with the file each belonged to: an
    // application that saves one again afterwards brings it back.
    std::map<std::filesystem::path, LeftFile> closed_;
    Notices notices_;
    std::condition_variable copies_free_;  // waited on with the state lock

    mutable std::mutex threads_lock_;
    std::condition_variable threads_changed_;
    bool stopping_ = false;         // guarded by threads_lock_
    std::uint64_t wake_epoch_ = 0;  // guarded by threads_lock_; bumped to cut waits short
    std::list<Watcher> watchers_;
};

}  // namespace calcvault
