// The registry of opened copies: what is registered, taken, noted for the
// user, recorded beside the copies, closed, destroyed and brought back. The
// watchers' threads are in copy_watchers.cpp, the seal-back in
// copy_seal_back.cpp.
#include "operations/opened_files.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "operations/common.h"
#include "operations/copy_recovery.h"
#include "operations/error_text.h"
#include "operations/import.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/secure_bytes.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

// A copy that is not there answers false before the rename is tried, and a rename that fails for
// whatever reason answers false as well, so true needs both steps to succeed.
bool rename_onto_itself(const fs::path& copy) {
    std::error_code ec;
    if (!platform::info_of(copy, ec)) return false;
    return platform::rename(copy, copy, ec);
}

void open_through_the_platform(const fs::path& copy) {
    // This one outcome becomes an exception; with any other value the function returns as if the
    // copy had been handed over.
    if (platform::open_with_default_application(copy) == platform::OpenOutcome::no_opener)
        throw std::runtime_error("no program to open files with is installed");
}

}  // namespace

FileWatchers::FileWatchers(VaultState& state, WatcherOptions options)
    : state_(state), options_(std::move(options)) {
    // The two actions with a default are filled in here, so they can be called without a check
    // afterwards. The on_... callbacks may stay empty and have to be tested before each call.
    if (!options_.is_released) options_.is_released = rename_onto_itself;
    if (!options_.open_copy) options_.open_copy = open_through_the_platform;
    if (options_.copies_dir.empty()) options_.copies_dir = state_.temp_dir;
}

// A std::thread destroyed while still joinable ends the program, and the watchers work on this
// object's members, so they are joined before any member goes.
FileWatchers::~FileWatchers() { stop_all(); }
std::string FileWatchers::name_in(const IndexAccess& access, const std::string& node_id,
                                  const std::string& fallback) {
    // Two misses lead to the fallback: the id is not in the index, or its node yields no name.
    // While the vault is locked the index is empty, so the fallback is what comes back.
    if (const auto node = access->view(node_id))
        if (const auto name = node->name()) return std::string(*name);
    return fallback;
}

void FileWatchers::registry_changed() const {
    // Call this with the state lock released. That lock is a plain mutex (copies_free_ waits on
    // it), so a callback that asks for registered_copies() would otherwise block on its own
    // thread.
    if (options_.on_registry_changed) options_.on_registry_changed();
}

std::set<std::string> FileWatchers::nodes_with_copies() const {
    std::set<std::string> ids;
    auto access = state_.lock_index();
    // A node opened twice has two entries here but appears once in the set.
    for (const auto& [copy, entry] : copies_) ids.insert(entry.node_id);
    return ids;
}

std::map<fs::path, std::string> FileWatchers::registered_copies() const {
    std::map<fs::path, std::string> out;
    auto access = state_.lock_index();
    for (const auto& [copy, entry] : copies_) out.emplace(copy, entry.node_id);
    return out;
}

// A true result must be paired with release(), or later callers for the same copy wait for good.
// The lock is held from the successful test to the setting of `busy`, so two threads cannot both
// win the copy.
bool FileWatchers::acquire(const fs::path& copy) {
    auto access = state_.lock_index();
    copies_free_.wait(access.lock(), [&] {
        auto it = copies_.find(copy);
        // An entry that has vanished ends the wait too; otherwise a thread queued behind the
        // disposal of this copy would never wake.
        return it == copies_.end() || !it->second.busy;
    });
    auto it = copies_.find(copy);
    if (it == copies_.end()) return false;
    it->second.busy = true;
    return true;
}

void FileWatchers::release(const fs::path& copy) {
    {
        auto access = state_.lock_index();
        auto it = copies_.find(copy);
        // The entry may be gone by now, since dispose() and keep_as_left() erase it while the copy
        // is acquired.
        if (it != copies_.end()) it->second.busy = false;
    }
    // Waiters for different copies, and the wait for `making_` to empty, share this one condition
    // variable, so waking a single thread could wake the wrong one.
    copies_free_.notify_all();
}

bool FileWatchers::node_present(const std::string& node_id) const {
    auto access = state_.lock_index();
    // While locked the index is empty, and no file is known to be gone (a
    // copy the lock could not destroy stays registered for the next lock or
    // start).
    return access.dek().empty() || access->contains(node_id);
}

std::string FileWatchers::node_name(const std::string& node_id) const {
    // The temporary lock lasts until the end of the full expression, so the name is copied out
    // while the index is still locked.
    return name_in(state_.lock_index(), node_id, {});
}

void FileWatchers::note_not_destroyed_locked(const std::string& name) {
    // Tried again by a watcher and by the lock: told once.
    auto& names = notices_.not_destroyed;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void FileWatchers::note_both_kept_locked(const std::string& name) { notices_.both_kept.push_back(name); }

void FileWatchers::notices_changed() const {
    if (options_.on_notices) options_.on_notices();
}

FileWatchers::Notices FileWatchers::take_notices() {
    auto access = state_.lock_index();
    // Taking also empties the lists, so a name reported earlier can be noted again if its copy
    // resists destruction once more.
    return std::exchange(notices_, Notices{});
}

std::vector<fs::path> FileWatchers::copies_folders() const {
    std::vector<fs::path> folders{options_.copies_dir};
    // The second folder is added only when it differs, so callers that loop over the result do not
    // handle one folder twice.
    if (state_.temp_dir != options_.copies_dir) folders.push_back(state_.temp_dir);
    return folders;
}

void FileWatchers::keep_as_left(const fs::path& copy) {
    {
        auto access = state_.lock_index();
        // Its file is gone: the recovery adds it under the file's name.
        const auto entry = copies_.find(copy);
        // The node id stays empty, which makes save_copy_list_locked() pass this file over;
        // files_to_keep() and the sweep still protect it by its path.
        LeftFile left{copy, {}};
        if (entry != copies_.end()) {
            left.name = entry->second.name;
            copies_.erase(entry);
        }
        left_.push_back(std::move(left));
        save_copy_list_locked(access);
    }
    write_diagnostic("Watchdog Error: ",
                     "a changed copy of a file no longer in the vault is kept: " + path_to_utf8(copy));
    copies_free_.notify_all();
    wake_all();
    registry_changed();
}

// Works in three stages: read what is needed from the entry, destroy the file with no lock held,
// then tell the others. Whether the entry leaves the registry is decided by `let_go` being run,
// not by the result.
CopyDestruction FileWatchers::dispose(const fs::path& copy, bool only_unchanged) {
    std::optional<platform::FileStamp> expected;
    std::string name;
    {
        auto access = state_.lock_index();
        if (const auto entry = copies_.find(copy); entry != copies_.end()) {
            if (only_unchanged) expected = entry->second.sealed;
            // Looked up beforehand because `let_go` erases the entry, and the notice below still
            // needs a name.
            name = name_in(access, entry->second.node_id, entry->second.name);
        }
    }
    bool unregistered = false;
    // Renamed away: it leaves the registry and the record before a byte of
    // it is overwritten, so that nothing takes the program's own bytes for
    // an application's save, neither this run's sweep nor the next start.
    auto let_go = [&] {
        auto access = state_.lock_index();
        if (const auto entry = copies_.find(copy); entry != copies_.end()) {
            // An application may still save it again under this name.
            // Under the name the file has now (renamed meanwhile, perhaps).
            closed_[copy] = LeftFile{copy, entry->second.node_id, entry->second.container,
                                     name_in(access, entry->second.node_id, entry->second.name)};
            copies_.erase(entry);
        }
        save_copy_list_locked(access);
        unregistered = true;
    };
    // The state lock must be free here, since `let_go` takes it itself. `expected` is empty unless
    // `only_unchanged` was asked for and the entry has a sealed stamp.
    const CopyDestruction result = destroy_copy(copy, expected, let_go);
    if (plaintext_may_remain(result)) {
        auto access = state_.lock_index();
        note_not_destroyed_locked(name.empty() ? path_to_utf8(copy.filename()) : name);
    }
    if (unregistered) {
        copies_free_.notify_all();
        wake_all();  // a watcher waiting for its copy's release ends now
        registry_changed();
    }
    if (plaintext_may_remain(result)) notices_changed();
    return result;
}

void FileWatchers::save_copy_list_locked(const IndexAccess& access) const {
    (void)access;  // the registry is guarded by the held state lock
    for (const fs::path& folder : copies_folders()) {
        std::map<std::string, ListedCopy> listed;
        for (const auto& [copy, entry] : copies_) {
            // Each folder has its own record, rebuilt in full from the registry, so copies that
            // live in the other folder are skipped.
            if (copy.parent_path() != folder) continue;
            listed[path_to_utf8(copy.filename())] = ListedCopy{entry.node_id, entry.sealed, entry.container};
        }
        // Left files come second, so one with the same file name as a registered copy replaces
        // that copy's line. They are listed without a sealed stamp.
        for (const LeftFile& f : left_)
            if (!f.node_id.empty() && f.path.parent_path() == folder)
                listed[path_to_utf8(f.path.filename())] = ListedCopy{f.node_id, std::nullopt, f.container};
        try {
            write_copy_list(folder, listed);
        } catch (const std::exception& e) {
            // Caught inside the loop, so a failure in one folder does not keep the other from
            // getting its record.
            write_diagnostic("Error: ", e.what());
        }
    }
}

std::vector<KeptCopy> FileWatchers::sync_temp_files(std::optional<std::chrono::milliseconds> patience) {
    // One deadline serves all copies and also runs during the wait for `making_`. With 5000 ms of
    // patience, if 4000 have passed when the second copy's turn comes, it has at most 1000 left.
    const auto quiet_by = std::chrono::steady_clock::now() + patience.value_or(options_.write_patience);
    std::vector<fs::path> snapshot;
    {
        auto access = state_.lock_index();
        ++generation_;  // refuses copies still being unsealed
        // A copy being unsealed now is destroyed by its watcher as soon as
        // it is made; nothing of it may be left for the sweep after this.
        copies_free_.wait(access.lock(), [&] { return making_.empty(); });
        // Only paths are collected, because finishing a copy takes the state lock and can erase
        // its entry, which would upset a loop over the registry itself.
        for (const auto& [copy, entry] : copies_) snapshot.push_back(copy);
    }
    wake_all();

    std::vector<KeptCopy> kept;
    for (const fs::path& copy : snapshot) {
        if (!acquire(copy)) continue;
        Finished finished = finish_copy(copy, "Error: ", quiet_by);
        release(copy);
        if (finished.kept) kept.push_back(std::move(*finished.kept));
    }
    return kept;
}

std::vector<KeptCopy> FileWatchers::close_copies(const std::string& node_id) {
    const ClosedNode closed = close_node_copies(node_id, "Error: ");
    if (closed.sealed) state_.save_index();
    return closed.kept;
}

FileWatchers::ClosedNode FileWatchers::close_node_copies(const std::string& node_id,
                                                         std::string_view prefix) {
    std::vector<fs::path> copies;
    {
        auto access = state_.lock_index();
        for (const auto& [copy, entry] : copies_)
            if (entry.node_id == node_id) copies.push_back(copy);
    }
    const auto quiet_by = std::chrono::steady_clock::now() + options_.write_patience;
    ClosedNode closed;
    for (const fs::path& copy : copies) {
        // False means another thread has already dealt with the copy since the list was made, so
        // there is nothing left to close.
        if (!acquire(copy)) continue;
        Finished finished = finish_copy(copy, prefix, quiet_by);
        release(copy);
        // One sealed copy among several is enough to make close_copies() save the index.
        closed.sealed = closed.sealed || finished.sealed;
        if (finished.kept) closed.kept.push_back(std::move(*finished.kept));
    }
    return closed;
}

std::vector<KeptCopy> FileWatchers::discard_all() {
    std::vector<std::pair<fs::path, std::string>> snapshot;
    {
        auto access = state_.lock_index();
        for (const auto& [copy, entry] : copies_) snapshot.emplace_back(copy, entry.node_id);
    }
    std::vector<KeptCopy> discarded;
    for (const auto& [copy, node_id] : snapshot) {
        if (!acquire(copy)) continue;
        // Recorded before the disposal, so the returned list names each acquired copy, including
        // one that could not be destroyed.
        discarded.push_back(KeptCopy{copy, node_id, node_name(node_id), {}});
        dispose(copy, false);
        release(copy);
    }
    std::vector<LeftFile> left;
    {
        auto access = state_.lock_index();
        // The list is emptied and the record rewritten under one hold of the lock; the files are
        // then destroyed without it.
        left.swap(left_);
        save_copy_list_locked(access);
    }
    bool noted = false;
    for (const LeftFile& f : left) {
        const std::string name = f.node_id.empty() ? path_to_utf8(f.path.filename()) : node_name(f.node_id);
        discarded.push_back(KeptCopy{f.path, f.node_id, name, {}});
        if (plaintext_may_remain(destroy_copy(f.path))) {
            auto access = state_.lock_index();
            note_not_destroyed_locked(name);
            noted = true;
        }
    }
    // Told once after the loop, when the lock taken for the individual notes has been released.
    if (noted) notices_changed();
    return discarded;
}

void FileWatchers::set_left_files(std::vector<LeftFile> files) {
    auto access = state_.lock_index();
    // Replaces the list rather than adding to it, and writes no record; that happens at the next
    // save_copy_list_locked().
    left_ = std::move(files);
}

std::vector<LeftFile> FileWatchers::left_files() const {
    auto access = state_.lock_index();
    return left_;
}

std::vector<fs::path> FileWatchers::files_to_keep() const {
    std::vector<fs::path> keep;
    for (const fs::path& folder : copies_folders()) keep.push_back(folder / std::string(kCopyListName));
    auto access = state_.lock_index();
    for (const auto& [copy, entry] : copies_) keep.push_back(copy);
    for (const LeftFile& f : left_) keep.push_back(f.path);
    return keep;
}

std::vector<LeftFile> FileWatchers::sweep_copies_folder() {
    std::set<fs::path> keep;
    std::vector<LeftFile> found;
    std::map<fs::path, LeftFile> closed;
    {
        auto access = state_.lock_index();
        for (const auto& [copy, entry] : copies_) keep.insert(copy);
        keep.insert(making_.begin(), making_.end());
        // Left files go into both lists: `keep` shields them from the sweep, and `found` hands
        // them to the caller along with the newly saved ones.
        for (const LeftFile& f : left_) {
            keep.insert(f.path);
            found.push_back(f);
        }
        closed = closed_;
    }
    // The qualification is needed because this member hides the free function of the same name.
    std::vector<LeftFile> saved = calcvault::sweep_copies_folder(options_.copies_dir, keep, closed);
    found.insert(found.end(), saved.begin(), saved.end());
    return found;
}

Recovery FileWatchers::recover(const std::vector<LeftFile>& files) {
    BroughtBack brought = bring_back(state_, files, copies_folders());
    {
        auto access = state_.lock_index();
        // Overwrites the list instead of merging, so `files` should include the earlier left
        // files, as the result of sweep_copies_folder() does.
        left_ = std::move(brought.still_left);
        save_copy_list_locked(access);
    }
    registry_changed();
    // A member of a local variable is not moved implicitly on return, so without std::move it
    // would be copied.
    return std::move(brought.recovery);
}

bool FileWatchers::take_node(const std::string& node_id) {
    {
        auto access = state_.lock_index();
        // A count, not a flag, so holds can overlap: two takers make it 2, the first release
        // leaves 1 and the node stays held, the second erases the entry.
        ++taken_nodes_[node_id];  // from now on no new copy of it registers
    }
    const bool all_closed = close_node_copies(node_id, "Extract error: ").kept.empty();
    // On failure the hold is already given back, so a caller that gets false must not call
    // release_node() as well; that could end another taker's hold.
    if (!all_closed) release_node(node_id);
    return all_closed;
}

void FileWatchers::release_node(const std::string& node_id) {
    auto access = state_.lock_index();
    const auto it = taken_nodes_.find(node_id);
    if (it != taken_nodes_.end() && --it->second == 0) taken_nodes_.erase(it);
}

}  // namespace calcvault
