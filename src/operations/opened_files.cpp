#include "operations/opened_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "operations/common.h"
#include "operations/error_text.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/remove_tree.h"
#include "vault/sealed_stream.h"
#include "vault/secure_bytes.h"
#include "vault/secure_delete.h"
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
    if (!fs::exists(copy, ec)) return false;
    fs::rename(copy, copy, ec);
    return !ec;
}

void open_through_the_platform(const fs::path& copy) {
    if (platform::open_with_default_application(copy) == platform::OpenOutcome::no_opener)
        throw std::runtime_error("no program to open files with is installed");
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

std::string copy_name_for(std::string_view node_name) {
    std::string name = random_uuid();
    std::erase(name, '-');
    std::string extension = name_extension(node_name);
    for (char& c : extension)
        if (c == '/' || c == '\\' || c == '\0') c = '_';  // stays a name in the copies folder
    return name + extension;
}

fs::path copies_folder_for(const VaultState& state) {
    const std::optional<fs::path> memory = platform::memory_backed_user_folder();
    if (!memory) return state.temp_dir;
    const std::string key = path_to_utf8(state.vault_dir);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return state.temp_dir;
    return *memory / ("tmp-" + hex(digest.data(), 8));
}

void prepare_copies_folder(const fs::path& dir) {
    remove_tree(dir);  // a link standing there is removed, not followed
    if (!fs::create_directory(dir))
        throw std::runtime_error("the copies folder could not be emptied: " + path_to_utf8(dir));
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    if (fs::symlink_status(dir).type() != fs::file_type::directory)
        throw std::runtime_error("the copies folder is not a folder: " + path_to_utf8(dir));
}

void remove_copies_folder(const fs::path& dir, const std::vector<fs::path>& keep) {
    try {
        std::error_code ec;
        if (keep.empty()) {
            remove_tree(dir);
            return;
        }
        std::vector<fs::path> doomed;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (std::find(keep.begin(), keep.end(), it->path()) == keep.end()) doomed.push_back(it->path());
        for (const fs::path& p : doomed) remove_tree(p);  // each as far as it goes
    } catch (...) {
        // Out of memory while walking the folder; nothing more can be done here.
    }
}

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

void FileWatchers::open_file_watchdog(const std::string& node_id, const NodeRecord& data,
                                      Unsealing unsealing) {
    reap_finished();
    std::uint64_t generation;
    {
        std::lock_guard guard(state_.state_lock);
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

bool FileWatchers::acquire(const fs::path& copy) {
    std::unique_lock lock(state_.state_lock);
    copies_free_.wait(lock, [&] {
        auto it = copies_.find(copy);
        return it == copies_.end() || !it->second.busy;
    });
    if (!state_.opened_temp_files.contains(copy)) return false;
    copies_[copy].busy = true;
    return true;
}

void FileWatchers::release(const fs::path& copy) {
    {
        std::lock_guard guard(state_.state_lock);
        auto it = copies_.find(copy);
        if (it != copies_.end()) it->second.busy = false;
    }
    copies_free_.notify_all();
}

bool FileWatchers::node_present(const std::string& node_id) const {
    std::lock_guard guard(state_.state_lock);
    return state_.decrypted_index.find(node_id) != nullptr;
}

std::string FileWatchers::node_name(const std::string& node_id) const {
    std::lock_guard guard(state_.state_lock);
    const NodeRecord* node = state_.decrypted_index.find(node_id);
    return node ? node_text(*node, "name").value_or("") : std::string();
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

bool FileWatchers::seal_if_changed(const fs::path& copy, const std::string& node_id) {
    bool wrote = false;
    for (int attempt = 0; attempt < kSealAttempts; ++attempt) {
        const std::optional<platform::FileStamp> before = platform::file_stamp(copy);
        if (!before) return wrote;  // not there at the moment: nothing to seal
        bool changed;
        {
            std::lock_guard guard(state_.state_lock);
            const auto state = copies_.find(copy);
            if (state != copies_.end() && state->second.sealed) {
                changed = *before != *state->second.sealed;
            } else {
                // Registered without a stamp: its modification time at
                // unsealing is what there is to compare.
                const auto entry = state_.opened_temp_files.find(copy);
                std::error_code ec;
                changed = entry == state_.opened_temp_files.end() ||
                          fs::last_write_time(copy, ec) > entry->second.mtime;
            }
        }
        if (!changed) return wrote;
        if (!seal_back(node_id, copy)) return false;
        wrote = true;
        {
            std::lock_guard guard(state_.state_lock);
            copies_[copy].sealed = before;
        }
        // Written to while it was being read: seal the newer state too.
        if (platform::file_stamp(copy) == before) return true;
    }
    return wrote;
}

void FileWatchers::dispose(const fs::path& copy) {
    secure_delete(copy);
    {
        std::lock_guard guard(state_.state_lock);
        state_.opened_temp_files.erase(copy);
        copies_.erase(copy);
    }
    copies_free_.notify_all();
    wake_all();  // a watcher waiting for its copy's release ends now
    registry_changed();
}

FileWatchers::Finished FileWatchers::finish_copy(const fs::path& copy, std::string_view prefix) {
    std::string node_id;
    {
        std::lock_guard guard(state_.state_lock);
        auto entry = state_.opened_temp_files.find(copy);
        if (entry != state_.opened_temp_files.end()) node_id = entry->second.node_id;
    }
    Finished finished;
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
    dispose(copy);
    return finished;
}

void FileWatchers::watch(std::string node_id, NodeRecord data, std::uint64_t generation,
                         Unsealing& unsealing) {
    // Whoever follows the unsealing is told once, however it ends.
    struct Made {
        std::function<void()>& told;
        void operator()() {
            if (auto t = std::exchange(told, nullptr)) t();
        }
        ~Made() { (*this)(); }
    } made{unsealing.made};
    try {
        const std::string name = node_text(data, "name").value_or("");
        const fs::path copy = options_.copies_dir / copy_name_for(name);
        const auto container = container_path(state_, data);
        if (!container) throw std::runtime_error("the node names no container");
        {
            const SecureBytes dek = state_.dek_copy();
            if (dek.empty()) throw std::runtime_error("the vault is locked");
            ItemProgress item(unsealing.progress.get(),
                              unsealing.progress ? container_bytes(state_, data) : 0);
            try {
                stream_decrypt(dek, *container, copy, item.on_bytes());
            } catch (...) {
                secure_delete(copy);  // no partial plaintext left behind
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
            std::lock_guard guard(state_.state_lock);
            if (!state_.dek.empty() && generation_ == generation) {
                state_.opened_temp_files[copy] = OpenedCopy{node_id, t0};
                copies_[copy] = CopyState{stamp, false};
                registered = true;
            }
        }
        if (!registered) {
            // A lock began while the file was being unsealed: the copy would
            // outlive the vault it came from.
            secure_delete(copy);
            return;
        }
        registry_changed();
        made();

        try {
            options_.open_copy(copy);
        } catch (const std::exception& e) {
            if (acquire(copy)) dispose(copy);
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
            std::lock_guard guard(state_.state_lock);
            if (!state_.opened_temp_files.contains(copy)) return;  // the lock took it over
        }
        if (options_.is_released(copy)) break;
    }
    if (!acquire(copy)) return;  // the lock took it over meanwhile
    const Finished finished = finish_copy(copy, "Watchdog Error: ");
    release(copy);
    // A failed seal keeps the copy registered; the lock's reconciliation
    // deals with it.
    if (finished.sealed && !finished.kept) state_.save_index();
}

void FileWatchers::keep_until_closed(const fs::path& copy, const std::string& node_id,
                                     platform::FolderWatch& folder) {
    const std::string name = copy.filename().string();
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
            std::lock_guard guard(state_.state_lock);
            if (!state_.opened_temp_files.contains(copy)) return;  // closed, or the lock took it over
        }
        if (!node_present(node_id)) {
            // Deleted or extracted while open: never sealed back.
            if (acquire(copy)) dispose(copy);
            return;
        }
        if (!pending || now - last_change < options_.settle) continue;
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
            dispose(copy);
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

std::vector<KeptCopy> FileWatchers::sync_temp_files() {
    std::vector<fs::path> snapshot;
    {
        std::lock_guard guard(state_.state_lock);
        ++generation_;  // refuses copies still being unsealed
        for (const auto& [copy, entry] : state_.opened_temp_files) snapshot.push_back(copy);
    }
    wake_all();

    std::vector<KeptCopy> kept;
    for (const fs::path& copy : snapshot) {
        if (!acquire(copy)) continue;
        Finished finished = finish_copy(copy, "Error: ");
        release(copy);
        if (finished.kept) kept.push_back(std::move(*finished.kept));
    }
    return kept;
}

std::vector<KeptCopy> FileWatchers::close_copies(const std::string& node_id) {
    std::vector<fs::path> copies;
    {
        std::lock_guard guard(state_.state_lock);
        for (const auto& [copy, entry] : state_.opened_temp_files)
            if (entry.node_id == node_id) copies.push_back(copy);
    }
    std::vector<KeptCopy> kept;
    bool sealed = false;
    for (const fs::path& copy : copies) {
        if (!acquire(copy)) continue;
        Finished finished = finish_copy(copy, "Error: ");
        release(copy);
        sealed = sealed || finished.sealed;
        if (finished.kept) kept.push_back(std::move(*finished.kept));
    }
    if (sealed) state_.save_index();
    return kept;
}

std::vector<KeptCopy> FileWatchers::discard_all() {
    std::vector<std::pair<fs::path, std::string>> snapshot;
    {
        std::lock_guard guard(state_.state_lock);
        for (const auto& [copy, entry] : state_.opened_temp_files) snapshot.emplace_back(copy, entry.node_id);
    }
    std::vector<KeptCopy> discarded;
    for (const auto& [copy, node_id] : snapshot) {
        if (!acquire(copy)) continue;
        discarded.push_back(KeptCopy{copy, node_id, node_name(node_id), {}});
        dispose(copy);
    }
    return discarded;
}

}  // namespace calcvault
