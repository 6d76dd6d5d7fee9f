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

// How often a watcher that keeps its copy looks at the registry, the index
// and (without folder notices) the copy itself.
constexpr auto kKeepPoll = std::chrono::milliseconds(100);
constexpr unsigned kStampEvery = 10;
// A copy written while it was being sealed is sealed again, at most this
// often in a row; a later settle picks up anything after that.
constexpr int kSealAttempts = 3;

bool rename_onto_itself(const fs::path& copy) {
    std::error_code ec;
    if (!platform::info_of(copy, ec)) return false;
    return platform::rename(copy, copy, ec);
}

void open_through_the_platform(const fs::path& copy) {
    if (platform::open_with_default_application(copy) == platform::OpenOutcome::no_opener)
        throw std::runtime_error("no program to open files with is installed");
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const std::string kStillWritten = "הקובץ עדיין נכתב על ידי יישום אחר";

// The name a node has in the index now, or `fallback` when it has none there.
template <class Access>
std::string name_in(Access& access, const std::string& node_id, const std::string& fallback) {
    if (const auto node = access->view(node_id))
        if (const auto name = node->name()) return std::string(*name);
    return fallback;
}

}  // namespace

FileWatchers::FileWatchers(VaultState& state, WatcherOptions options)
    : state_(state), options_(std::move(options)) {
    if (!options_.is_released) options_.is_released = rename_onto_itself;
    if (!options_.open_copy) options_.open_copy = open_through_the_platform;
    if (options_.copies_dir.empty()) options_.copies_dir = state_.temp_dir;
}

FileWatchers::~FileWatchers() { stop_all(); }

bool FileWatchers::stopping() const {
    std::lock_guard guard(threads_lock_);
    return stopping_;
}

void FileWatchers::wake_all() {
    {
        std::lock_guard guard(threads_lock_);
        ++wake_epoch_;
    }
    threads_changed_.notify_all();
}

void FileWatchers::registry_changed() const {
    if (options_.on_registry_changed) options_.on_registry_changed();
}

void FileWatchers::reap_finished() {
    std::list<Watcher> finished;
    {
        std::lock_guard guard(threads_lock_);
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), watchers_, it);
            it = next;
        }
    }
    for (auto& w : finished) w.thread.join();
}

void FileWatchers::open_file_watchdog(const std::string& node_id, const Node& data, Unsealing unsealing) {
    reap_finished();
    std::uint64_t generation;
    {
        auto access = state_.lock_index();
        generation = generation_;
    }
    std::unique_lock guard(threads_lock_);
    if (stopping_) {
        guard.unlock();
        if (unsealing.made) unsealing.made();
        return;
    }
    Watcher& w = watchers_.emplace_back();
    w.thread = std::thread([this, &w, node_id, data, generation, unsealing = std::move(unsealing)]() mutable {
        watch(node_id, data, generation, unsealing);
        {
            std::lock_guard g(threads_lock_);
            w.done = true;
        }
        threads_changed_.notify_all();
    });
}

void FileWatchers::stop_all() {
    std::list<Watcher> all;
    {
        std::lock_guard guard(threads_lock_);
        stopping_ = true;
        ++wake_epoch_;
    }
    threads_changed_.notify_all();
    {
        // Joined outside the lock: a finishing thread takes it to say so. The
        // list's nodes keep their addresses when moved.
        std::lock_guard guard(threads_lock_);
        all.splice(all.end(), watchers_);
    }
    for (auto& w : all) w.thread.join();
}

std::size_t FileWatchers::running() const {
    std::lock_guard guard(threads_lock_);
    std::size_t n = 0;
    for (const auto& w : watchers_) n += w.done ? 0 : 1;
    return n;
}

std::set<std::string> FileWatchers::nodes_with_copies() const {
    std::set<std::string> ids;
    auto access = state_.lock_index();
    for (const auto& [copy, entry] : copies_) ids.insert(entry.node_id);
    return ids;
}

std::map<fs::path, std::string> FileWatchers::registered_copies() const {
    std::map<fs::path, std::string> out;
    auto access = state_.lock_index();
    for (const auto& [copy, entry] : copies_) out.emplace(copy, entry.node_id);
    return out;
}

bool FileWatchers::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(threads_lock_);
    return threads_changed_.wait_for(lock, timeout, [&] {
        for (const auto& w : watchers_)
            if (!w.done) return false;
        return true;
    });
}

bool FileWatchers::acquire(const fs::path& copy) {
    auto access = state_.lock_index();
    copies_free_.wait(access.lock(), [&] {
        auto it = copies_.find(copy);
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
        if (it != copies_.end()) it->second.busy = false;
    }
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
    auto access = state_.lock_index();
    const auto node = access->view(node_id);
    return node ? std::string(node->name().value_or(std::string_view())) : std::string();
}

bool FileWatchers::seal_back(const std::string& node_id, const fs::path& copy) {
    std::optional<platform::FileStamp> made_from;
    std::string known_name;
    {
        auto access = state_.lock_index();
        if (auto it = copies_.find(copy); it != copies_.end()) {
            made_from = it->second.container;
            known_name = it->second.name;
        }
    }
    // A container that is gone (or is no file) holds no version to keep
    // beside the copy's: the copy is sealed into its place, as far as that
    // goes.
    if (made_from && !container_stamp(state_, node_id)) made_from.reset();
    SealBack sealed;
    try {
        sealed = seal_copy_back(state_, node_id, copy, made_from);
    } catch (const NotDurable&) {
        // Replaced, but not yet on the disk: the copy stays, and is sealed
        // over what is there now the next time.
        const std::optional<platform::FileStamp> now = container_stamp(state_, node_id);
        auto access = state_.lock_index();
        if (auto it = copies_.find(copy); it != copies_.end()) it->second.container = now;
        throw;
    }
    if (sealed.outcome == SealBack::Outcome::sealed) {
        auto access = state_.lock_index();
        if (auto it = copies_.find(copy); it != copies_.end()) it->second.container = sealed.container;
        return true;
    }
    if (sealed.outcome != SealBack::Outcome::container_changed) return false;

    // The file changed in the vault since this copy saw it: another copy of
    // it was sealed meanwhile. Both versions stay.
    const std::optional<platform::FileStamp> now = container_stamp(state_, node_id);
    const std::optional<platform::FileStamp> mine = platform::file_stamp(copy);
    bool folder_made = false;
    const bool copy_newer = now && mine && mine->mtime_ns > now->mtime_ns;
    if (copy_newer) {
        keep_both_copy_newer(state_, node_id, copy, now, folder_made);
    } else {
        add_copy_as_older(state_, node_id, copy, known_name, folder_made);
    }
    const std::optional<platform::FileStamp> after = container_stamp(state_, node_id);
    {
        auto access = state_.lock_index();
        auto it = copies_.find(copy);
        // Become the file, it is sealed over its own container from now on;
        // an older copy keeps the stamp it was made from, so that a later
        // save of it keeps both versions again.
        if (copy_newer && it != copies_.end()) it->second.container = after;
        note_both_kept_locked(name_in(access, node_id, known_name));
    }
    notices_changed();
    return true;
}

void FileWatchers::note_not_destroyed_locked(const std::string& name) {
    notices_.not_destroyed.push_back(name);
}

void FileWatchers::note_both_kept_locked(const std::string& name) { notices_.both_kept.push_back(name); }

void FileWatchers::notices_changed() const {
    if (options_.on_notices) options_.on_notices();
}

FileWatchers::Notices FileWatchers::take_notices() {
    auto access = state_.lock_index();
    return std::exchange(notices_, Notices{});
}

std::vector<fs::path> FileWatchers::copies_folders() const {
    std::vector<fs::path> folders{options_.copies_dir};
    if (state_.temp_dir != options_.copies_dir) folders.push_back(state_.temp_dir);
    return folders;
}

bool FileWatchers::seal_if_changed(const fs::path& copy, const std::string& node_id) {
    bool wrote = false;
    for (int attempt = 0; attempt < kSealAttempts; ++attempt) {
        const std::optional<platform::FileStamp> before = platform::file_stamp(copy);
        if (!before) return wrote;  // not there at the moment: nothing to seal
        if (!differs_from_sealed(copy, *before)) return wrote;
        if (!seal_back(node_id, copy)) return false;
        wrote = true;
        {
            auto access = state_.lock_index();
            if (auto it = copies_.find(copy); it != copies_.end()) it->second.sealed = before;
            save_copy_list_locked(access);
        }
        // Written to while it was being read: seal the newer state too.
        if (platform::file_stamp(copy) == before) return true;
    }
    return wrote;
}

bool FileWatchers::differs_from_sealed(const fs::path& copy, const platform::FileStamp& now) const {
    auto access = state_.lock_index();
    const auto entry = copies_.find(copy);
    if (entry == copies_.end()) return true;
    if (entry->second.sealed) return now != *entry->second.sealed;
    // Registered without a stamp: its modification time at unsealing is what
    // there is to compare.
    std::error_code ec;
    return fs::last_write_time(copy, ec) > entry->second.mtime;
}

bool FileWatchers::changed_since_sealed(const fs::path& copy) const {
    const std::optional<platform::FileStamp> now = platform::file_stamp(copy);
    return now && differs_from_sealed(copy, *now);
}

void FileWatchers::keep_as_left(const fs::path& copy) {
    {
        auto access = state_.lock_index();
        // Its file is gone: the recovery adds it under the file's name.
        const auto entry = copies_.find(copy);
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

CopyDestruction FileWatchers::dispose(const fs::path& copy, bool only_unchanged) {
    std::optional<platform::FileStamp> expected;
    std::string name;
    {
        auto access = state_.lock_index();
        if (const auto entry = copies_.find(copy); entry != copies_.end()) {
            if (only_unchanged) expected = entry->second.sealed;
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
            LeftFile closed{copy, entry->second.node_id, entry->second.container, entry->second.name};
            if (const auto node = access->view(entry->second.node_id))
                closed.name = std::string(node->name().value_or(std::string_view()));  // renamed meanwhile
            closed_[copy] = std::move(closed);
            copies_.erase(entry);
        }
        save_copy_list_locked(access);
        unregistered = true;
    };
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

bool FileWatchers::wait_until_quiet(const fs::path& copy, std::chrono::steady_clock::time_point until) {
    const std::int64_t settle_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.settle).count();
    for (;;) {
        const std::optional<platform::FileStamp> stamp = platform::file_stamp(copy);
        if (!stamp) return true;  // nothing there to seal
        // The change time follows every write and cannot be set back; where
        // the system keeps none, the modification time stands in.
        const std::int64_t changed = stamp->ctime_ns != 0 ? stamp->ctime_ns : stamp->mtime_ns;
        const bool writer = platform::open_for_writing(copy).value_or(false);
        if (!writer && now_ns() - changed >= settle_ns) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), until - now));
    }
}

void FileWatchers::save_copy_list_locked(const IndexAccess& access) const {
    (void)access;  // the registry is guarded by the held state lock
    for (const fs::path& folder : copies_folders()) {
        std::map<std::string, ListedCopy> listed;
        for (const auto& [copy, entry] : copies_) {
            if (copy.parent_path() != folder) continue;
            listed[path_to_utf8(copy.filename())] = ListedCopy{entry.node_id, entry.sealed, entry.container};
        }
        for (const LeftFile& f : left_)
            if (!f.node_id.empty() && f.path.parent_path() == folder)
                listed[path_to_utf8(f.path.filename())] = ListedCopy{f.node_id, std::nullopt, f.container};
        try {
            write_copy_list(folder, listed);
        } catch (const std::exception& e) {
            write_diagnostic("Error: ", e.what());
        }
    }
}

FileWatchers::Finished FileWatchers::finish_copy(
    const fs::path& copy, std::string_view prefix,
    std::optional<std::chrono::steady_clock::time_point> quiet_by) {
    std::string node_id;
    {
        auto access = state_.lock_index();
        auto entry = copies_.find(copy);
        if (entry != copies_.end()) node_id = entry->second.node_id;
    }
    Finished finished;
    // An application still writing its save: sealing now would keep half of
    // it, and destroying the copy would lose the rest. The copy is kept.
    auto still_written = [&] {
        write_diagnostic(prefix, "a copy is still being written: " + path_to_utf8(copy));
        finished.kept = KeptCopy{copy, node_id, node_name(node_id), kStillWritten};
        return finished;
    };
    if (quiet_by) {
        // Nothing to wait for in a copy unchanged since it was made or last
        // sealed: an application that merely holds it open keeps no lock
        // waiting. Only a changed copy waits for its writer.
        if (!changed_since_sealed(copy)) {
            if (dispose(copy, true) == CopyDestruction::changed) return still_written();
            return finished;
        }
        if (!wait_until_quiet(copy, *quiet_by)) return still_written();
    }
    try {
        finished.sealed = seal_if_changed(copy, node_id);
    } catch (const std::exception& e) {
        // The user is told the reason in words of their own, with the name
        // they know the file by, never the paths of the vault's files.
        write_diagnostic(prefix, e.what());
        const std::string name = node_name(node_id);
        finished.kept = KeptCopy{copy, node_id, name, failure_detail(e, name)};
        return finished;
    }
    // A writer that came while it was sealed keeps the copy too (what it
    // writes is sealed by a later close).
    if (quiet_by && platform::open_for_writing(copy).value_or(false)) return still_written();
    if (quiet_by && !finished.sealed && !node_present(node_id) && changed_since_sealed(copy)) {
        // Its file left the vault while it was open: the edit goes to the
        // recovery folder with the lock's recovery, never lost.
        keep_as_left(copy);
        return finished;
    }
    if (finished.sealed) {
        // The copy goes only once a saved index names what holds its change
        // (a new container, when its file had changed meanwhile).
        try {
            state_.save_index();
        } catch (const std::exception& e) {
            write_diagnostic(prefix, e.what());
            const std::string name = node_name(node_id);
            finished.kept = KeptCopy{copy, node_id, name, failure_detail(e, name)};
            return finished;
        }
    }
    // Written to since it was sealed: kept for the next close. (A released
    // copy, whose application has let go, is destroyed as it is.)
    if (dispose(copy, quiet_by.has_value()) == CopyDestruction::changed) return still_written();
    return finished;
}

void FileWatchers::watch(std::string node_id, Node data, std::uint64_t generation, Unsealing& unsealing) {
    // Whoever follows the unsealing is told once, however it ends.
    struct Made {
        std::function<void()>& told;
        void operator()() {
            if (auto t = std::exchange(told, nullptr)) t();
        }
        ~Made() { (*this)(); }
    } made{unsealing.made};
    try {
        const std::string name = data.name.value_or("");
        const fs::path copy = options_.copies_dir / path_from_utf8(copy_name_for(name));
        const auto container = container_path(state_, data);
        if (!container) throw std::runtime_error("the node names no container");
        // The copy is the program's own from its first byte: a lock that
        // begins meanwhile waits for it, and never takes it for a file an
        // application saved.
        {
            auto access = state_.lock_index();
            if (access.dek().empty()) throw std::runtime_error("the vault is locked");
            if (generation_ != generation) return;  // a lock began: no copy is made
            making_.insert(copy);
        }
        struct Making {
            FileWatchers& w;
            const fs::path& copy;
            bool active = true;
            // With the state lock held.
            void end_locked() {
                w.making_.erase(copy);
                active = false;
            }
            void end() {
                if (active) {
                    auto access = w.state_.lock_index();
                    end_locked();
                }
                w.copies_free_.notify_all();
            }
            ~Making() { end(); }
        } making{*this, copy};
        // What the copy is made from: a container changed after this is a
        // version the copy has not seen.
        const std::optional<platform::FileStamp> container_was = platform::file_stamp(*container);
        {
            const SecureBytes dek = state_.dek_copy();
            if (dek.empty()) throw std::runtime_error("the vault is locked");
            ItemProgress item(unsealing.progress.get(),
                              unsealing.progress ? container_bytes(state_, data) : 0);
            try {
                stream_decrypt(dek, *container, copy, item.on_bytes());
            } catch (...) {
                destroy_copy(copy);  // no partial plaintext left behind
                item.done();
                throw;
            }
            item.done();
        }
        const auto t0 = fs::last_write_time(copy);
        const std::optional<platform::FileStamp> stamp = platform::file_stamp(copy);
        // Watching starts before the application can write.
        std::optional<platform::FolderWatch> folder;
        if (options_.release == CopyRelease::when_closed) folder.emplace(options_.copies_dir);

        bool registered = false;
        if (!stopping()) {
            auto access = state_.lock_index();
            // Not while the file is on its way out of the vault either.
            if (!access.dek().empty() && generation_ == generation && !taken_nodes_.contains(node_id)) {
                copies_[copy] = CopyState{node_id, t0, stamp, false, container_was, name};
                registered = true;
                making.end_locked();
                save_copy_list_locked(access);
            }
        }
        if (!registered) {
            // A lock began while the file was being unsealed: the copy would
            // outlive the vault it came from.
            destroy_copy(copy);
        }
        making.end();
        if (!registered) return;
        registry_changed();
        made();

        try {
            options_.open_copy(copy);
        } catch (const std::exception& e) {
            if (acquire(copy)) {
                dispose(copy, false);  // nothing opened it: nothing of its own in it
                release(copy);
            }
            write_diagnostic("Watchdog Error: ", e.what());
            if (options_.on_open_failed) options_.on_open_failed(name, e.what());
            return;
        }

        if (folder)
            keep_until_closed(copy, node_id, *folder);
        else
            wait_for_release(copy);
    } catch (const std::exception& e) {
        write_diagnostic("Watchdog Error: ", e.what());
    }
}

void FileWatchers::wait_for_release(const fs::path& copy) {
    std::uint64_t seen;
    {
        std::lock_guard guard(threads_lock_);
        seen = wake_epoch_;
    }
    for (;;) {
        {
            std::unique_lock lock(threads_lock_);
            threads_changed_.wait_for(lock, options_.probe_interval,
                                      [&] { return stopping_ || wake_epoch_ != seen; });
            if (stopping_) return;
            seen = wake_epoch_;
        }
        {
            auto access = state_.lock_index();
            if (!copies_.contains(copy)) return;  // the lock took it over
        }
        if (options_.is_released(copy)) break;
    }
    if (!acquire(copy)) return;  // the lock took it over meanwhile
    const Finished finished = finish_copy(copy, "Watchdog Error: ", std::nullopt);
    release(copy);
    // A failed seal keeps the copy registered; the lock's reconciliation
    // deals with it.
    if (finished.sealed && !finished.kept) state_.save_index();
}

void FileWatchers::keep_until_closed(const fs::path& copy, const std::string& node_id,
                                     platform::FolderWatch& folder) {
    const std::string name = path_to_utf8(copy.filename());
    std::optional<platform::FileStamp> seen = platform::file_stamp(copy);
    bool pending = false;
    auto last_change = std::chrono::steady_clock::now();
    for (unsigned round = 1;; ++round) {
        const std::vector<std::string> names = folder.wait(kKeepPoll);
        if (stopping()) return;
        bool changed = std::find(names.begin(), names.end(), name) != names.end();
        // The copy's stamp is looked at too: on every round without folder
        // notices, and now and then with them, in case a notice was lost.
        if (changed || !folder.active() || round % kStampEvery == 0) {
            std::optional<platform::FileStamp> now = platform::file_stamp(copy);
            changed = changed || now != seen;
            seen = now;
        }
        const auto now = std::chrono::steady_clock::now();
        if (changed) {
            pending = true;
            last_change = now;
        }
        {
            auto access = state_.lock_index();
            if (!copies_.contains(copy)) return;  // closed, or the lock took it over
            if (access.dek().empty()) return;     // locked: the next lock or start sees to it
        }
        if (!node_present(node_id)) {
            // Gone from the vault while open: never sealed back. A change in
            // it is not dropped: the copy waits to be added to the recovery
            // folder (at the lock, or the next unlock).
            if (acquire(copy)) {
                if (changed_since_sealed(copy) || dispose(copy, true) == CopyDestruction::changed)
                    keep_as_left(copy);
                release(copy);  // still registered when it could not be destroyed
            }
            return;
        }
        if (!pending || now - last_change < options_.settle) continue;
        // Still open for writing: the save may not be whole yet.
        if (platform::open_for_writing(copy).value_or(false)) continue;
        pending = false;
        if (!acquire(copy)) return;
        bool wrote = false;
        try {
            wrote = seal_if_changed(copy, node_id);
        } catch (const std::exception& e) {
            // The copy stays as it is; the next change, a close or the lock
            // tries again.
            release(copy);
            write_diagnostic("Watchdog Error: ", e.what());
            continue;
        }
        if (!wrote && !node_present(node_id)) {
            if (changed_since_sealed(copy) || dispose(copy, true) == CopyDestruction::changed)
                keep_as_left(copy);
            release(copy);
            return;
        }
        release(copy);
        if (wrote) {
            registry_changed();
            try {
                state_.save_index();
            } catch (const std::exception& e) {
                write_diagnostic("Watchdog Error: ", e.what());  // the lock saves again
            }
        }
    }
}

std::vector<KeptCopy> FileWatchers::sync_temp_files(std::optional<std::chrono::milliseconds> patience) {
    const auto quiet_by = std::chrono::steady_clock::now() + patience.value_or(options_.write_patience);
    std::vector<fs::path> snapshot;
    {
        auto access = state_.lock_index();
        ++generation_;  // refuses copies still being unsealed
        // A copy being unsealed now is destroyed by its watcher as soon as
        // it is made; nothing of it may be left for the sweep after this.
        copies_free_.wait(access.lock(), [&] { return making_.empty(); });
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
        if (!acquire(copy)) continue;
        Finished finished = finish_copy(copy, prefix, quiet_by);
        release(copy);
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
        discarded.push_back(KeptCopy{copy, node_id, node_name(node_id), {}});
        dispose(copy, false);
        release(copy);
    }
    std::vector<LeftFile> left;
    {
        auto access = state_.lock_index();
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
    if (noted) notices_changed();
    return discarded;
}

void FileWatchers::set_left_files(std::vector<LeftFile> files) {
    auto access = state_.lock_index();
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
        for (const LeftFile& f : left_) {
            keep.insert(f.path);
            found.push_back(f);
        }
        closed = closed_;
    }
    std::vector<LeftFile> saved = calcvault::sweep_copies_folder(options_.copies_dir, keep, closed);
    found.insert(found.end(), saved.begin(), saved.end());
    return found;
}

Recovery FileWatchers::recover(const std::vector<LeftFile>& files) {
    BroughtBack brought = bring_back(state_, files, copies_folders());
    {
        auto access = state_.lock_index();
        left_ = std::move(brought.still_left);
        save_copy_list_locked(access);
    }
    registry_changed();
    return std::move(brought.recovery);
}

bool FileWatchers::take_node(const std::string& node_id) {
    {
        auto access = state_.lock_index();
        ++taken_nodes_[node_id];  // from now on no new copy of it registers
    }
    const bool all_closed = close_node_copies(node_id, "Extract error: ").kept.empty();
    if (!all_closed) release_node(node_id);
    return all_closed;
}

void FileWatchers::release_node(const std::string& node_id) {
    auto access = state_.lock_index();
    const auto it = taken_nodes_.find(node_id);
    if (it != taken_nodes_.end() && --it->second == 0) taken_nodes_.erase(it);
}

}  // namespace calcvault
