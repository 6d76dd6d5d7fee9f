#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vault/vault_index.h"

namespace calcvault {

class VaultState;

// The copy's name: 32 lowercase hex digits (a fresh UUID without hyphens)
// followed by the extension of the node's name (name_extension).
std::string copy_name_for(std::string_view node_name);

// What a watcher does with the world outside the program.
struct WatcherOptions {
    // Time between the probes of a held copy.
    std::chrono::milliseconds probe_interval{1500};
    // True when no other program holds the copy any more. The default renames
    // the copy onto itself; a copy that no longer exists counts as held.
    std::function<bool(const std::filesystem::path&)> is_released;
    // Hands the copy to the user's application (platform call by default:
    // Windows' shell; nothing elsewhere).
    std::function<void(const std::filesystem::path&)> open_copy;
};

// The watcher threads of opened files and the reconciliation the lock runs.
//
// A watcher unseals its file to a copy in the secure temporary folder,
// registers it, has it opened, and probes until the application lets go; a
// changed copy is then sealed back into its container (written beside it and
// renamed over it, so a failed seal never damages the stored file) and the
// copy is securely deleted.
//
// A copy cannot outlive the unlocked vault: every reconciliation starts a new
// generation, and a watcher registers its copy only if, under the state lock,
// the vault is still unlocked and no reconciliation has begun since the file
// was opened; otherwise it destroys the copy at once.
class FileWatchers {
public:
    explicit FileWatchers(VaultState& state, WatcherOptions options = {});
    // Stops and joins every watcher.
    ~FileWatchers();
    FileWatchers(const FileWatchers&) = delete;
    FileWatchers& operator=(const FileWatchers&) = delete;

    // Starts a watcher for one file node (data is the node record).
    void open_file_watchdog(const std::string& node_id, const NodeRecord& data);

    // The lock's reconciliation: seals back every registered copy that was
    // changed and whose node is still in the index, securely deletes every
    // copy, and empties the registry. Waits for a watcher that is sealing its
    // copy back at that moment. Does not save the index.
    void sync_temp_files();

    // Asks every watcher to end and waits for them (a copy still registered
    // stays for the lock or the secure temporary folder's removal).
    void stop_all();

    // Watchers still running.
    std::size_t running() const;
    // Waits until no watcher runs; false on timeout.
    bool wait_until_idle(std::chrono::milliseconds timeout);

private:
    struct Watcher {
        std::thread thread;
        bool done = false;  // guarded by threads_lock_
    };

    void watch(std::string node_id, NodeRecord data, std::uint64_t generation);
    void reap_finished();
    bool stopping() const;
    void wake_all();
    // Seals a changed copy back into the container its node names, if the node
    // is still in the index: sealed into a file beside the container, which
    // then replaces it under the state lock together with the node's "size".
    // Returns whether it wrote. Throws on failure (the container unchanged).
    bool seal_back(const std::string& node_id, const std::filesystem::path& copy);

    VaultState& state_;
    WatcherOptions options_;

    // Guarded by the state lock.
    std::uint64_t generation_ = 0;
    std::size_t finals_in_flight_ = 0;
    std::condition_variable finals_done_;  // waited on with the state lock

    mutable std::mutex threads_lock_;
    std::condition_variable threads_changed_;
    bool stopping_ = false;         // guarded by threads_lock_
    std::uint64_t wake_epoch_ = 0;  // guarded by threads_lock_; bumped to cut waits short
    std::list<Watcher> watchers_;
};

}  // namespace calcvault
