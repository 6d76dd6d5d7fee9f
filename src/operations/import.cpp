#include "operations/import.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "operations/common.h"
#include "operations/durable.h"
#include "operations/progress.h"
#include "platform/files.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/secure_delete.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

// Files from this size on have their container written to the disk while it
// is being sealed.
constexpr std::uintmax_t kEarlyWritebackFrom = 64 << 20;

fs::path canonical_or_absolute(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) c = fs::absolute(p, ec).lexically_normal();
    return c;
}

}  // namespace

void ImportOutcome::merge(const ImportOutcome& other) {
    added += other.added;
    not_added += other.not_added;
    originals_left += other.originals_left;
    list_not_flushed = list_not_flushed || other.list_not_flushed;
    for (const fs::path& p : other.originals_left_paths)
        if (originals_left_paths.size() < kPathsKept) originals_left_paths.push_back(p);
}

bool import_touches_vault(const VaultState& state, const fs::path& path) {
    const fs::path vault = canonical_or_absolute(state.vault_dir);
    const fs::path chosen = canonical_or_absolute(path);
    return path_within(chosen, vault) || path_within(vault, chosen);
}

Importer::Importer(VaultState& state, ImportOptions options)
    : state_(state), options_(options), dek_(state.dek_copy()) {
    if (options_.batch_files == 0) options_.batch_files = 1;
    std::error_code ec;
    if (const auto vault = platform::info_of(state_.vault_dir, ec, /*follow_links=*/true)) {
        vault_device_ = vault->device;
        vault_known_ = true;
    }
    index_nodes_ = state_.node_count();
}

Importer::~Importer() { discard_pending(); }

void Importer::discard_pending() noexcept {
    drop_pending_files();
    pending_nodes_.clear();
}

bool Importer::belongs_to_vault(const FileIdentity& file) {
    if (vault_known_ && file.device != vault_device_) return false;
    if (!vault_gathered_) gather_vault_files();
    return vault_inodes_.contains(file.inode);
}

// Once per import, and only when a file on the vault's device comes along:
// the inodes of everything in the vault folder (a big vault lists its
// containers once, not per file).
void Importer::gather_vault_files() {
    vault_gathered_ = true;
    std::error_code ec;
    std::vector<platform::Folder> folders;
    if (auto top = platform::Folder::open(state_.vault_dir, ec, /*follow_links=*/true))
        folders.push_back(std::move(top));
    while (!folders.empty()) {
        const platform::Folder dir = std::move(folders.back());
        folders.pop_back();
        // What could be listed counts, even when the listing broke off.
        const std::vector<platform::FolderEntry> entries = dir.list(ec);
        if (const auto self = dir.info(ec)) vault_inodes_.insert(self->inode);
        for (const platform::FolderEntry& e : entries) {
            const auto info = dir.info_of(e.name, ec);
            if (!info) continue;
            vault_inodes_.insert(info->inode);
            if (info->folder()) {
                if (auto sub = platform::Folder::open_in(dir, e.name, ec)) folders.push_back(std::move(sub));
            }
        }
    }
}

// A file the import itself places in the vault folder (a container, the
// index rewritten by a save) is one of its own from then on.
void Importer::note_vault_file(const fs::path& path) {
    std::error_code ec;
    const auto info = platform::info_of(path, ec);
    if (info && (!vault_known_ || info->device == vault_device_)) vault_inodes_.insert(info->inode);
}

std::string Importer::original_path_of(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec).lexically_normal();
    const fs::path folder = absolute.parent_path();
    if (folder != last_folder_) {
        last_resolved_ = fs::canonical(folder, ec);
        if (ec) last_resolved_.clear();
        last_folder_ = folder;
    }
    return path_to_utf8(last_resolved_.empty() ? absolute : last_resolved_ / absolute.filename());
}

bool Importer::_encrypt_and_add_file(const fs::path& file_path, const std::string& parent_id,
                                     const ByteProgress& progress, const std::string& name) {
    if (dek_.empty()) {
        ++outcome_.not_added;
        return false;
    }
    // Not through a link: a link would make the import destroy whatever it
    // points at, possibly outside the chosen place. Not waiting: a fifo must
    // not block (it is refused below, as are devices).
    platform::OpenOptions options;
    options.non_blocking = true;
    std::error_code ec;
    platform::File source = platform::File::open(file_path, options, ec);
    FileIdentity sealed;
    if (!source || !identity_of(source, sealed) || !sealed.regular()) {
        ++outcome_.not_added;
        return false;
    }
    // Overwriting a file with another name would destroy what that name
    // holds too (a hard-linked copy of the vault folder, of "master.key", of
    // a container); one of the vault's own files is never an original.
    const bool own = std::find(options_.own_folders.begin(), options_.own_folders.end(),
                               file_path.parent_path()) != options_.own_folders.end();
    if (sealed.links != 1 || (!own && belongs_to_vault(sealed))) {
        write_diagnostic("Error: ", path_to_utf8(file_path) +
                                        (sealed.links != 1 ? " has other names (hard links)"
                                                           : " is one of the vault's own files") +
                                        "; it stays where it is");
        ++outcome_.not_added;
        return false;
    }
    const std::string container_name = random_uuid() + ".enc";
    const fs::path container = state_.vault_dir / container_name;
    try {
        const bool large = static_cast<std::uint64_t>(sealed.size) >= kEarlyWritebackFrom;
        {
            std::optional<EarlyWriteback> writeback;
            if (large) writeback.emplace(container);
            stream_encrypt_from(dek_, source, file_path, container, progress);
        }
        note_vault_file(container);
        // Read the container back before anything relies on it: a short
        // write or a bad sector must not cost the original. A large one is
        // flushed meanwhile (the batch's flush then finds it done).
        std::thread flusher;
        if (large)
            flusher = std::thread([&container] {
                try {
                    sync_file(container);
                } catch (const std::exception&) {
                    // The batch's flush reports it.
                }
            });
        struct Joiner {
            std::thread& t;
            ~Joiner() {
                if (t.joinable()) t.join();
            }
        } joiner{flusher};
        // Told nothing, the progress still hears a stop at once here.
        stream_authenticate(
            dek_, container,
            progress ? ByteProgress([&progress](std::uint64_t) { progress(0); }) : ByteProgress());
        FileIdentity after;
        if (!identity_of(source, after) || !after.unchanged_since(sealed))
            throw std::runtime_error(path_to_utf8(file_path) +
                                     " changed while it was being sealed; it stays where it is");
    } catch (const TaskStopped&) {
        // Stopped in the middle: the half container goes, the original stays.
        platform::remove_file(container, ec);
        throw;
    } catch (const std::exception& e) {
        write_diagnostic("Error: ", e.what());
        platform::remove_file(container, ec);
        ++outcome_.not_added;
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(sealed.size);
    std::string node_id = random_uuid();
    last_node_id_ = node_id;
    pending_nodes_.push_back(
        file_node(node_id, name.empty() ? path_to_utf8(file_path.filename()) : name, parent_id,
                  container_name, human_readable_size(size),
                  options_.record_original_path ? std::optional(original_path_of(file_path)) : std::nullopt));
    pending_files_.push_back({file_path, container, std::move(node_id), sealed});
    pending_bytes_ += size;
    // A batch grows with the index (a sixteenth of it), so that a large
    // import rewrites the index a few dozen times, not once per few dozen files.
    const std::size_t batch_limit = std::max(options_.batch_files, index_nodes_ / 16);
    if (pending_files_.size() >= batch_limit || pending_bytes_ >= options_.batch_bytes) flush_batch(false);
    return true;
}

std::string Importer::add_folder(const std::string& name, const std::string& parent_id) {
    std::string id = random_uuid();
    pending_nodes_.push_back(folder_node(id, name, parent_id));
    return id;
}

void Importer::finish() { flush_batch(true); }

void Importer::drop_pending_files() noexcept {
    for (const auto& f : pending_files_) {
        std::error_code ec;
        platform::remove_file(f.container, ec);
        std::erase_if(pending_nodes_, [&](const Node& e) { return e.id == f.node_id; });
    }
    outcome_.not_added += pending_files_.size();
    pending_files_.clear();
    pending_bytes_ = 0;
}

void Importer::flush_batch(bool always_save) {
    if (pending_nodes_.empty() && !always_save) return;
    try {
        if (!pending_files_.empty()) {
            std::vector<fs::path> containers;
            for (const auto& f : pending_files_) containers.push_back(f.container);
            sync_files(containers);
            sync_directory(state_.vault_dir);
        }
    } catch (const std::exception& e) {
        // Their originals stay; the folder nodes of the batch still go in,
        // since later files may be placed under them.
        write_diagnostic("Error: ", e.what());
        drop_pending_files();
    }
    bool flushed = true;
    {
        auto access = state_.lock_index();
        for (const Node& node : pending_nodes_) access->append(node);
        try {
            access.save();
        } catch (const NotDurable& e) {
            // The index in place lists the batch, but a power cut may take
            // it back: the files stay in the vault and their originals stay
            // where they are, until a later save has made the list durable.
            write_diagnostic("Error: ", e.what());
            flushed = false;
        } catch (const std::exception& e) {
            // The saved index does not list this batch: its originals stay,
            // its containers go.
            write_diagnostic("Error: ", e.what());
            for (const auto& f : pending_files_) access->erase(f.node_id);
            drop_pending_files();
            pending_nodes_.clear();
            return;
        }
        index_nodes_ = access->size();
    }
    note_vault_file(state_.index_file);
    if (!flushed) {
        for (const auto& f : pending_files_) {
            ++outcome_.originals_left;
            if (outcome_.originals_left_paths.size() < ImportOutcome::kPathsKept)
                outcome_.originals_left_paths.push_back(f.source);
        }
        outcome_.list_not_flushed = outcome_.list_not_flushed || !pending_files_.empty();
        outcome_.added += pending_files_.size();
        pending_files_.clear();
        pending_nodes_.clear();
        pending_bytes_ = 0;
        return;
    }
    std::vector<SealedOriginal> originals;
    for (const auto& f : pending_files_) originals.push_back({f.source, f.identity});
    const std::vector<Destruction> destroyed = destroy_originals(originals);
    std::vector<const PendingFile*> changed;
    for (std::size_t i = 0; i < pending_files_.size(); ++i) {
        if (destroyed[i] == Destruction::changed) changed.push_back(&pending_files_[i]);
        if (destroyed[i] == Destruction::left) {
            // Added all the same: its container is good. The user is told.
            write_diagnostic("Error: ", path_to_utf8(pending_files_[i].source) +
                                            " is in the vault, but it could not be overwritten or removed");
            ++outcome_.originals_left;
            if (outcome_.originals_left_paths.size() < ImportOutcome::kPathsKept)
                outcome_.originals_left_paths.push_back(pending_files_[i].source);
        }
    }
    if (!changed.empty()) take_back(changed);
    outcome_.added += pending_files_.size() - changed.size();
    pending_files_.clear();
    pending_nodes_.clear();
    pending_bytes_ = 0;
}

void Importer::take_back(const std::vector<const PendingFile*>& changed) {
    for (const PendingFile* f : changed)
        write_diagnostic("Error: ", path_to_utf8(f->source) +
                                        " changed after it was sealed (or another file took its place); it "
                                        "stays where it is and is not in the vault");
    outcome_.not_added += changed.size();
    std::vector<Node> taken;
    {
        auto access = state_.lock_index();
        for (const PendingFile* f : changed) {
            if (auto node = access->find(f->node_id)) {
                taken.push_back(std::move(*node));
                access->erase(f->node_id);
            }
        }
        try {
            access.save();
            index_nodes_ = access->size();
        } catch (const std::exception& e) {
            // The saved index still lists them: their nodes and containers
            // stay (the vault keeps what was sealed, the disk what changed).
            write_diagnostic("Error: ", e.what());
            for (const Node& node : taken) access->append(node);
            return;
        }
    }
    note_vault_file(state_.index_file);
    std::vector<fs::path> containers;
    for (const PendingFile* f : changed) containers.push_back(f->container);
    remove_containers(containers, state_.vault_dir);
}

namespace {

// One file of an import with its progress; false when the task was stopped
// in the middle of it (the file stays where it was, uncounted, and the task
// stops: its stop is also a cancel).
bool add_file(Importer& importer, const fs::path& file, const std::string& parent_id, ItemProgress& item) {
    try {
        importer._encrypt_and_add_file(file, parent_id, item.on_bytes());
    } catch (const TaskStopped&) {
        return false;
    }
    item.done();
    return true;
}

}  // namespace

ImportOutcome import_files(VaultState& state, const std::vector<fs::path>& files,
                           const std::string& parent_id, ImportOptions options, TaskProgress* progress) {
    Importer importer(state, options);
    for (const auto& f : files) {
        if (cancel_requested(progress)) break;
        ItemProgress item(progress, progress ? file_bytes(f) : 0);
        if (!add_file(importer, f, parent_id, item)) break;
    }
    importer.finish();
    return importer.outcome();
}

ImportOutcome import_directory(VaultState& state, const fs::path& folder, const std::string& parent_id,
                               ImportOptions options, TaskProgress* progress) {
    Importer importer(state, options);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        ++importer.outcome().not_added;
        importer.finish();
        return importer.outcome();
    }
    fs::path top = folder;
    if (!top.has_filename()) top = top.parent_path();  // "dir/" names "dir"

    struct Pending {
        fs::path path;
        std::string id;
    };
    std::vector<Pending> stack{{top, importer.add_folder(path_to_utf8(top.filename()), parent_id)}};
    std::vector<fs::path> entered;  // in visiting order; removed in reverse

    while (!stack.empty() && !cancel_requested(progress)) {
        Pending here = std::move(stack.back());
        stack.pop_back();

        // One folder's listing at a time; the tree is never listed as a whole.
        std::vector<std::pair<fs::path, bool>> subfolders;  // path, is a link
        std::vector<fs::path> files;
        bool readable = true;
        {
            fs::directory_iterator it(here.path, ec);
            if (ec) readable = false;
            for (; readable && it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const auto& entry = *it;
                std::error_code e2;
                const bool link = entry.is_symlink(e2);
                if (entry.is_directory(e2))
                    subfolders.emplace_back(entry.path(), link);
                else
                    files.push_back(entry.path());
            }
            if (ec) readable = false;
        }
        if (!readable) {
            ++importer.outcome().not_added;
            continue;
        }
        entered.push_back(here.path);

        std::vector<Pending> children;
        for (const auto& [path, link] : subfolders) {
            std::string id = importer.add_folder(path_to_utf8(path.filename()), here.id);
            if (!link) children.push_back({path, std::move(id)});
        }
        for (const auto& f : files) {
            if (cancel_requested(progress)) break;
            ItemProgress item(progress, progress ? file_bytes(f) : 0);
            if (!add_file(importer, f, here.id, item)) break;
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }

    importer.finish();
    // Only folders that are empty now go: whatever could not be added keeps
    // the folders that lead to it.
    // A chosen link to a folder stays a link: removing it would not remove
    // the emptied folder it points to.
    const bool top_is_link = fs::is_symlink(fs::symlink_status(top, ec));
    for (auto it = entered.rbegin(); it != entered.rend(); ++it)
        if (!(top_is_link && *it == top)) platform::remove_folder(*it, ec);
    return importer.outcome();
}

}  // namespace calcvault
