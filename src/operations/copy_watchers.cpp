// The watchers of opened copies: one thread per copy that unseals it, has it
// opened and keeps it until it is closed, sealing back each change once it
// has settled.
#include "operations/opened_files.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "operations/common.h"
#include "operations/copy_recovery.h"
#include "operations/error_text.h"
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

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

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

bool FileWatchers::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(threads_lock_);
    return threads_changed_.wait_for(lock, timeout, [&] {
        for (const auto& w : watchers_)
            if (!w.done) return false;
        return true;
    });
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

}  // namespace calcvault
