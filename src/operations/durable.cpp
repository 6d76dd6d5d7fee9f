#include "operations/durable.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "operations/common.h"
#include "platform/platform.h"
#include "vault/atomic_file.h"
#include "vault/secure_delete.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

using platform::File;
using platform::Folder;

constexpr std::size_t kPiece = 1 << 20;
constexpr std::uint64_t kKick = 16 << 20;  // start writeback every 16 MiB
constexpr std::size_t kMaxOpen = 128;
constexpr std::size_t kFewFiles = kFlushOneByOneUpTo;

// Flushes the given open files: one fdatasync each for a few (a syncfs would
// also wait for everything else written to the file system) and wherever the
// system cannot flush a whole file system, else one syncfs per file system
// (one journal commit instead of one per file).
bool sync_file_systems(const std::vector<File*>& files) {
    if (files.size() > kFewFiles && platform::can_sync_file_systems()) return sync_file_systems_of(files);
    bool ok = true;
    std::error_code ec;
    for (File* f : files)
        if (!f->sync_data(ec)) ok = false;
    return ok;
}

// Random bytes for overwriting: AES-256-CTR keystream under a key drawn from
// the operating system's random source, several times faster than drawing
// every byte from it (a gigabyte costs a fraction of a second, not a second).
class RandomStream {
public:
    RandomStream() : ctx_(EVP_CIPHER_CTX_new()) {
        std::uint8_t key[32], iv[16];
        ok_ = ctx_ && RAND_bytes(key, sizeof key) == 1 && RAND_bytes(iv, sizeof iv) == 1 &&
              EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key, iv) == 1;
        OPENSSL_cleanse(key, sizeof key);
    }
    ~RandomStream() { EVP_CIPHER_CTX_free(ctx_); }
    RandomStream(const RandomStream&) = delete;
    RandomStream& operator=(const RandomStream&) = delete;

    bool fill(std::uint8_t* out, std::size_t n) {
        if (!ok_) return RAND_bytes(out, static_cast<int>(n)) == 1;
        std::memset(out, 0, n);
        int len = 0;
        return EVP_EncryptUpdate(ctx_, out, &len, out, static_cast<int>(n)) == 1 &&
               static_cast<std::size_t>(len) == n;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool ok_ = false;
};

// Overwrites an open regular file with random bytes; false on any failure.
bool overwrite(File& file, std::uint64_t size, std::vector<std::uint8_t>& buf, RandomStream& random) {
    std::uint64_t kicked = 0;
    std::error_code ec;
    for (std::uint64_t pos = 0; pos < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - pos, buf.size()));
        if (!random.fill(buf.data(), n)) return false;
        if (!file.write_all_at(buf.data(), n, pos, ec)) return false;
        pos += n;
        if (pos - kicked >= kKick) {
            file.start_writeback(kicked, pos - kicked);
            kicked = pos;
        }
    }
    return true;
}

// Closes files removed meanwhile on a thread of its own: on file systems
// that discard freed blocks, the last close of a removed file waits for the
// device, and nobody needs to wait for that. Where a removed file keeps an
// entry in its folder until its last handle closes, they are closed at once,
// so that the folder holds nothing of them once the removal is done.
void close_later(std::vector<File> files) noexcept {
    if (files.empty()) return;
    if constexpr (platform::kRemovedFilesLingerWhileHeld) {
        for (File& f : files) f.close();
        return;
    }
    std::shared_ptr<std::vector<File>> shared;
    try {
        shared = std::make_shared<std::vector<File>>(std::move(files));
        std::thread([shared] {
            for (File& f : *shared) f.close();
        }).detach();
    } catch (...) {
        if (shared)
            for (File& f : *shared) f.close();
        else
            for (File& f : files) f.close();
    }
}

std::atomic<FileEvents*> g_events{nullptr};

}  // namespace

bool identity_of(const File& file, FileIdentity& out) {
    std::error_code ec;
    const auto info = file.info(ec);
    if (!info) return false;
    out = FileIdentity(*info);
    return true;
}

void set_file_events(FileEvents* events) { g_events.store(events); }

bool file_events_installed() { return g_events.load() != nullptr; }

void note_flushed(const fs::path& path) {
    if (FileEvents* e = g_events.load()) e->flushed(path);
}

void note_removed(const fs::path& path) {
    if (FileEvents* e = g_events.load()) e->removed(path);
}

bool sync_file_systems_of(const std::vector<File*>& files, const std::vector<const Folder*>& folders) {
    bool ok = true;
    std::error_code ec;
    if (!platform::can_sync_file_systems()) {
        for (File* f : files)
            if (!f->sync_all(ec)) ok = false;
        for (const Folder* f : folders)
            if (!f->sync(ec)) ok = false;
        return ok;
    }
    std::set<std::uint64_t> done;
    for (File* f : files) {
        const auto info = f->info(ec);
        if (!info) {
            ok = false;
            continue;
        }
        if (done.insert(info->device).second && !f->sync_file_system(ec)) ok = false;
    }
    for (const Folder* f : folders) {
        const auto info = f->info(ec);
        if (!info) {
            ok = false;
            continue;
        }
        if (done.insert(info->device).second && !f->sync_file_system(ec)) ok = false;
    }
    return ok;
}

bool sync_descriptors(const std::vector<File*>& files, const std::vector<const Folder*>& folders) {
    if (files.size() + folders.size() > kFlushOneByOneUpTo && platform::can_sync_file_systems())
        return sync_file_systems_of(files, folders);
    bool ok = true;
    std::error_code ec;
    for (File* f : files)
        if (!f->sync_data(ec)) ok = false;
    for (const Folder* f : folders)
        if (!f->sync(ec)) ok = false;
    return ok;
}

bool overwrite_descriptor(File& file) noexcept {
    try {
        std::error_code ec;
        const auto info = file.info(ec);
        if (!info || !info->regular()) return false;
        const std::uint64_t size = static_cast<std::uint64_t>(info->size);
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kPiece)));
        RandomStream random;
        const bool ok = overwrite(file, size, buf, random) && file.sync_data(ec);
        OPENSSL_cleanse(buf.data(), buf.size());
        return ok;
    } catch (...) {
        return false;
    }
}

namespace {

// Whether the folder of `path` lets this process remove an entry: writable
// and searchable for it (the effective ids and rights, as unlink checks them).
bool removable_from_folder(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return platform::may_remove_names_in(folder);
}

// Opens a file to overwrite: for writing, without following a link (a link
// put in its place is not the file meant, and a link is removed, never its
// target overwritten) and without waiting at a FIFO put in its place.
File open_to_overwrite(const fs::path& path, std::error_code& ec) {
    platform::OpenOptions options;
    options.access = platform::Access::write;
    options.non_blocking = true;
    return File::open(path, options, ec);
}

}  // namespace

std::vector<Destruction> destroy_originals(const std::vector<SealedOriginal>& originals) noexcept {
    std::vector<Destruction> results(originals.size(), Destruction::changed);
    std::vector<std::uint8_t> buf;
    std::unique_ptr<RandomStream> random;
    try {
        buf.resize(kPiece);
        random = std::make_unique<RandomStream>();
    } catch (...) {
        return results;  // nothing destroyed; every original stays
    }
    struct Open {
        std::size_t index;
        File file;     // the checked file
        bool written;  // overwritten through it
    };
    std::vector<Open> open;
    std::error_code ec;
    auto flush_and_remove = [&] {
        std::vector<File*> written;
        for (auto& o : open)
            if (o.written) written.push_back(&o.file);
        sync_descriptors(written, {});  // what could not be flushed is removed all the same
        std::vector<File> held;
        std::set<fs::path> folders;
        for (auto& o : open) {
            const SealedOriginal& original = originals[o.index];
            // The name still leads to the file checked (nobody renamed
            // another file onto it meanwhile).
            const auto there = platform::info_of(original.path, ec);
            if (there && there->same_file(original.identity)) {
                if (platform::remove_file(original.path, ec)) {
                    note_removed(original.path);
                    folders.insert(original.path.has_parent_path() ? original.path.parent_path()
                                                                   : fs::path("."));
                } else {
                    results[o.index] = Destruction::left;  // overwritten, but its name stays
                }
            }
            held.push_back(std::move(o.file));
        }
        open.clear();
        close_later(std::move(held));
        // The removals reach the disk too: otherwise a power cut may bring a
        // name back, holding the random bytes it was overwritten with.
        for (const fs::path& folder : folders) {
            if (platform::sync_folder(folder, ec)) continue;
            try {
                write_diagnostic("Error: ", "cannot flush " + path_to_utf8(folder) +
                                                " after removing originals: " + ec.message());
            } catch (...) {
            }
        }
    };
    for (std::size_t i = 0; i < originals.size(); ++i) {
        const SealedOriginal& original = originals[i];
        File file = open_to_overwrite(original.path, ec);
        const bool writable = file.is_open();
        if (!file && ec != std::errc::no_such_file_or_directory) {
            // Not writable (its mode, a read-only mount): checked through a
            // handle that needs no access.
            platform::OpenOptions options;
            options.access = platform::Access::none;
            file = File::open(original.path, options, ec);
        }
        if (!file) {
            results[i] =
                ec == std::errc::no_such_file_or_directory ? Destruction::gone : Destruction::changed;
            continue;
        }
        FileIdentity now;
        if (!identity_of(file, now) || !now.regular() || !now.unchanged_since(original.identity) ||
            now.links != 1) {
            results[i] = Destruction::changed;
            continue;
        }
        // A name its folder does not let go of stays whole: overwriting it
        // would leave noise under the user's file name.
        if (!removable_from_folder(original.path)) {
            results[i] = Destruction::left;
            continue;
        }
        if (!writable) {
            // The user's own read-only file (a downloaded document, say) is
            // still the user's to destroy: made writable for its owner and
            // opened for writing through the checked handle, so that nothing
            // put at its name meanwhile is touched.
            File reopened = file.reopen_writable_own(ec);
            if (!reopened) {
                results[i] = Destruction::left;
                continue;
            }
            file = std::move(reopened);
        }
        results[i] = Destruction::destroyed;
        const bool written = overwrite(file, static_cast<std::uint64_t>(now.size), buf, *random);
        open.push_back({i, std::move(file), written});
        if (open.size() >= kMaxOpen) flush_and_remove();
    }
    flush_and_remove();
    OPENSSL_cleanse(buf.data(), buf.size());
    return results;
}

void sync_files(const std::vector<fs::path>& files) {
    if (!platform::can_sync_file_systems()) {
        for (const auto& f : files) sync_file(f);
    } else {
        std::vector<File> open;
        std::string failed;
        std::error_code ec;
        platform::OpenOptions options;
        options.follow_links = true;
        auto flush = [&open] {
            std::vector<File*> all;
            for (File& f : open) all.push_back(&f);
            return sync_file_systems(all);
        };
        for (const auto& f : files) {
            File file = File::open(f, options, ec);
            if (!file) {
                failed = platform::path_to_utf8(f) + ": " + ec.message();
                break;
            }
            open.push_back(std::move(file));
            if (open.size() >= kMaxOpen) {
                if (!flush()) failed = "cannot flush " + platform::path_to_utf8(f);
                for (File& o : open) o.close();
                open.clear();
                if (!failed.empty()) break;
            }
        }
        if (failed.empty() && !flush()) failed = "cannot flush the file system";
        for (File& o : open) o.close();
        if (!failed.empty()) throw std::runtime_error("flush failed: " + failed);
    }
    for (const auto& f : files) note_flushed(f);
}

void secure_delete_all(const std::vector<fs::path>& files) noexcept {
    if (!platform::can_sync_file_systems()) {
        for (const auto& f : files) secure_delete(f);
        return;
    }
    std::vector<std::uint8_t> buf;
    std::unique_ptr<RandomStream> random;
    try {
        buf.resize(kPiece);
        random = std::make_unique<RandomStream>();
    } catch (...) {
        for (const auto& f : files) secure_delete(f);
        return;
    }
    struct Open {
        const fs::path* path;
        File file;  // closed when it could not be opened or overwritten
    };
    std::vector<Open> open;
    std::error_code ec;
    auto flush_and_remove = [&] {
        std::vector<File*> written;
        for (auto& o : open)
            if (o.file) written.push_back(&o.file);
        sync_file_systems(written);  // what could not be flushed is removed all the same
        std::vector<File> held;
        for (auto& o : open) {
            platform::remove_file(*o.path, ec);
            if (o.file) held.push_back(std::move(o.file));
        }
        open.clear();
        close_later(std::move(held));
    };
    for (const auto& f : files) {
        File file = open_to_overwrite(f, ec);
        if (file) {
            const auto info = file.info(ec);
            if (!info || !info->regular() ||
                !overwrite(file, static_cast<std::uint64_t>(info->size), buf, *random))
                file.close();
        }
        open.push_back({&f, std::move(file)});
        if (open.size() >= kMaxOpen) flush_and_remove();
    }
    flush_and_remove();
    OPENSSL_cleanse(buf.data(), buf.size());
}

std::vector<std::error_code> remove_files(const std::vector<fs::path>& files) noexcept {
    std::vector<std::error_code> errors(files.size());
    std::vector<File> held;
    platform::OpenOptions options;
    options.non_blocking = true;
    std::error_code ec;  // a file that cannot be opened is removed all the same
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Held open, the file loses only its name here; its blocks are freed
        // when it is closed, later and elsewhere.
        File file = File::open(files[i], options, ec);
        if (platform::remove_file(files[i], errors[i])) note_removed(files[i]);
        if (file) held.push_back(std::move(file));
    }
    close_later(std::move(held));
    return errors;
}

std::size_t remove_containers(const std::vector<fs::path>& containers, const fs::path& vault_dir) noexcept {
    if (containers.empty()) return 0;
    const auto errors = remove_files(containers);
    std::size_t left = 0;
    for (std::size_t i = 0; i < containers.size(); ++i) {
        if (!errors[i] || errors[i] == std::errc::no_such_file_or_directory) continue;
        ++left;
        try {
            write_diagnostic("Error: ",
                             "cannot remove " + path_to_utf8(containers[i]) + ": " + errors[i].message());
        } catch (...) {
        }
    }
    std::error_code ec;
    if (!platform::sync_folder(vault_dir, ec)) {
        try {
            write_diagnostic("Error: ", "cannot flush " + path_to_utf8(vault_dir) + ": " + ec.message());
        } catch (...) {
        }
        return containers.size();
    }
    note_flushed(vault_dir);
    return left;
}

namespace {

// Every 20 ms, asks the system to start writing what was added to the file
// since the last 16 MiB mark. `file` (closed: not open yet) is opened through
// `open` when needed and closed at the end.
void kick_while_growing(std::atomic<bool>& stop, File file, const std::function<File()>& open) {
    std::uint64_t kicked = 0;
    std::error_code ec;
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!file) file = open();
        if (!file) continue;
        const auto info = file.info(ec);
        if (!info) break;
        const auto size = static_cast<std::uint64_t>(info->size);
        if (size >= kicked && size - kicked >= kKick) {
            file.start_writeback(kicked, size - kicked);
            kicked = size;
        }
    }
}

}  // namespace

EarlyWriteback::EarlyWriteback(fs::path file) {
    if (!platform::can_start_writeback()) return;
    thread_ = std::thread([this, file = std::move(file)] {
        kick_while_growing(stop_, File(), [&file] {
            platform::OpenOptions options;
            options.follow_links = true;
            std::error_code ec;
            return File::open(file, options, ec);
        });
    });
}

EarlyWriteback::EarlyWriteback(const File& file) {
    if (!platform::can_start_writeback()) return;
    std::error_code ec;
    File own = file.duplicate(ec);
    if (!own) return;
    thread_ = std::thread([this, own = std::move(own)]() mutable {
        kick_while_growing(stop_, std::move(own), [] { return File(); });
    });
}

EarlyWriteback::~EarlyWriteback() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace calcvault
