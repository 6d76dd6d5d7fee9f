#include "operations/opened_files.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "operations/common.h"
#include "platform/platform.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/secure_bytes.h"
#include "vault/secure_delete.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

std::string copy_name_for(std::string_view node_name) {
    std::string name = random_uuid();
    std::erase(name, '-');
    std::string extension = name_extension(node_name);
    for (char& c : extension)
        if (c == '/' || c == '\\' || c == '\0') c = '_';  // stays a name in the secure folder
    return name + extension;
}

namespace {

bool rename_onto_itself(const fs::path& copy) {
    std::error_code ec;
    if (!fs::exists(copy, ec)) return false;
    fs::rename(copy, copy, ec);
    return !ec;
}

}  // namespace

FileWatchers::FileWatchers(VaultState& state, WatcherOptions options)
    : state_(state), options_(std::move(options)) {
    if (!options_.is_released) options_.is_released = rename_onto_itself;
    if (!options_.open_copy) options_.open_copy = platform::open_with_default_application;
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

void FileWatchers::open_file_watchdog(const std::string& node_id, const NodeRecord& data) {
    reap_finished();
    std::uint64_t generation;
    {
        std::lock_guard guard(state_.state_lock);
        generation = generation_;
    }
    std::lock_guard guard(threads_lock_);
    if (stopping_) return;
    Watcher& w = watchers_.emplace_back();
    w.thread = std::thread([this, &w, node_id, data, generation] {
        watch(node_id, data, generation);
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

bool FileWatchers::seal_back(const std::string& node_id, const fs::path& copy) {
    std::optional<fs::path> container;
    {
        std::lock_guard guard(state_.state_lock);
        if (const NodeRecord* node = state_.decrypted_index.find(node_id))
            container = container_path(state_, *node);
    }
    if (!container) return false;  // deleted or extracted meanwhile: nothing to write back

    const SecureBytes dek = state_.dek_copy();
    if (dek.empty()) throw std::runtime_error("the vault is locked");
    const fs::path sealed = state_.vault_dir / (random_uuid() + ".tmp");
    std::error_code ec;
    try {
        stream_encrypt(dek, copy, sealed);
        stream_authenticate(dek, sealed);
        sync_file(sealed);
        const std::uint64_t size = fs::file_size(copy);

        std::lock_guard guard(state_.state_lock);
        NodeRecord* node = state_.decrypted_index.find(node_id);
        if (!node || container_path(state_, *node) != container) {
            fs::remove(sealed, ec);
            return false;
        }
        fs::rename(sealed, *container);
        (*node)["size"] = human_readable_size(size);
        sync_directory(state_.vault_dir);
        return true;
    } catch (...) {
        fs::remove(sealed, ec);
        throw;
    }
}

void FileWatchers::watch(std::string node_id, NodeRecord data, std::uint64_t generation) {
    try {
        const fs::path copy = state_.temp_dir / copy_name_for(node_text(data, "name").value_or(""));
        const auto container = container_path(state_, data);
        if (!container) throw std::runtime_error("the node names no container");
        {
            const SecureBytes dek = state_.dek_copy();
            if (dek.empty()) throw std::runtime_error("the vault is locked");
            try {
                stream_decrypt(dek, *container, copy);
            } catch (...) {
                secure_delete(copy);  // no partial plaintext left behind
                throw;
            }
        }
        const auto t0 = fs::last_write_time(copy);

        bool registered = false;
        if (!stopping()) {
            std::lock_guard guard(state_.state_lock);
            if (!state_.dek.empty() && generation_ == generation) {
                state_.opened_temp_files[copy] = OpenedCopy{node_id, t0};
                registered = true;
            }
        }
        if (!registered) {
            // A lock began while the file was being unsealed: the copy would
            // outlive the vault it came from.
            secure_delete(copy);
            return;
        }

        options_.open_copy(copy);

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
                std::lock_guard guard(state_.state_lock);
                if (!state_.opened_temp_files.contains(copy)) return;  // the lock took it over
            }
            if (options_.is_released(copy)) break;
        }

        // Take the entry over; the reconciliation waits while this runs.
        OpenedCopy entry;
        {
            std::lock_guard guard(state_.state_lock);
            auto it = state_.opened_temp_files.find(copy);
            if (it == state_.opened_temp_files.end()) return;
            entry = it->second;
            state_.opened_temp_files.erase(it);
            ++finals_in_flight_;
        }
        auto release = [&](bool reregister) {
            {
                std::lock_guard guard(state_.state_lock);
                if (reregister) state_.opened_temp_files[copy] = entry;
                --finals_in_flight_;
            }
            finals_done_.notify_all();
        };
        try {
            std::error_code ec;
            const auto mtime = fs::last_write_time(copy, ec);
            if (ec) throw std::runtime_error("the copy is gone: " + path_to_utf8(copy));
            if (mtime > entry.mtime && seal_back(node_id, copy)) state_.save_index();
        } catch (...) {
            // The copy stays registered; the lock's reconciliation deals with it.
            std::error_code ec;
            release(fs::exists(copy, ec));
            throw;
        }
        secure_delete(copy);
        release(false);
    } catch (const std::exception& e) {
        write_diagnostic("Watchdog Error: ", e.what());
    }
}

void FileWatchers::sync_temp_files() {
    std::map<fs::path, OpenedCopy> snapshot;
    {
        std::unique_lock lock(state_.state_lock);
        ++generation_;  // refuses copies still being unsealed
        finals_done_.wait(lock, [&] { return finals_in_flight_ == 0; });
        snapshot.swap(state_.opened_temp_files);
    }
    wake_all();  // their entries are gone: watchers end now rather than at their next probe

    for (const auto& [copy, entry] : snapshot) {
        std::error_code ec;
        if (!fs::exists(copy, ec)) continue;
        try {
            if (fs::last_write_time(copy) > entry.mtime) seal_back(entry.node_id, copy);
        } catch (const std::exception& e) {
            write_diagnostic("Error: ", e.what());
        }
        secure_delete(copy);
    }
}

}  // namespace calcvault
