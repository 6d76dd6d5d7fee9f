#include "operations/import.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "operations/common.h"
#include "operations/durable.h"
#include "operations/progress.h"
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

bool import_touches_vault(const VaultState& state, const fs::path& path) {
    const fs::path vault = canonical_or_absolute(state.vault_dir);
    const fs::path chosen = canonical_or_absolute(path);
    return path_within(chosen, vault) || path_within(vault, chosen);
}

Importer::Importer(VaultState& state, ImportOptions options)
    : state_(state), options_(options), dek_(state.dek_copy()) {
    if (options_.batch_files == 0) options_.batch_files = 1;
    std::lock_guard guard(state_.state_lock);
    index_nodes_ = state_.decrypted_index.size();
}

Importer::~Importer() { discard_pending(); }

void Importer::discard_pending() noexcept {
    drop_pending_files();
    pending_nodes_.clear();
}

bool Importer::_encrypt_and_add_file(const fs::path& file_path, const std::string& parent_id) {
    std::error_code ec;
    const auto st = fs::symlink_status(file_path, ec);
    if (ec || !fs::exists(st)) {
        ++outcome_.not_added;
        return false;
    }
    // A link would make the import destroy whatever it points at, possibly
    // outside the chosen place; fifos and devices would block or never end.
    if (!fs::is_regular_file(st) || dek_.empty()) {
        ++outcome_.not_added;
        return false;
    }
    const std::string container_name = random_uuid() + ".enc";
    const fs::path container = state_.vault_dir / container_name;
    std::uint64_t size = 0;
    try {
        const auto expected = fs::file_size(file_path, ec);
        const bool large = !ec && expected >= kEarlyWritebackFrom;
        {
            std::optional<EarlyWriteback> writeback;
            if (large) writeback.emplace(container);
            stream_encrypt(dek_, file_path, container);
        }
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
        stream_authenticate(dek_, container);
        size = fs::file_size(file_path);
    } catch (const std::exception&) {
        fs::remove(container, ec);
        ++outcome_.not_added;
        return false;
    }
    NodeRecord node = NodeRecord::object();
    node["type"] = "file";
    node["name"] = path_to_utf8(file_path.filename());
    node["parent"] = parent_id;
    node["enc_file"] = container_name;
    node["size"] = human_readable_size(size);
    node["original_path"] = path_to_utf8(fs::absolute(file_path, ec).lexically_normal());
    std::string node_id = random_uuid();
    pending_nodes_.push_back({node_id, std::move(node)});
    pending_files_.push_back({file_path, container, std::move(node_id)});
    pending_bytes_ += size;
    // A batch grows with the index (a sixteenth of it), so that a large
    // import rewrites the index a few dozen times, not once per few dozen files.
    const std::size_t batch_limit = std::max(options_.batch_files, index_nodes_ / 16);
    if (pending_files_.size() >= batch_limit || pending_bytes_ >= options_.batch_bytes) flush_batch(false);
    return true;
}

std::string Importer::add_folder(const std::string& name, const std::string& parent_id) {
    NodeRecord node = NodeRecord::object();
    node["type"] = "folder";
    node["name"] = name;
    node["parent"] = parent_id;
    std::string id = random_uuid();
    pending_nodes_.push_back({id, std::move(node)});
    return id;
}

void Importer::finish() { flush_batch(true); }

void Importer::drop_pending_files() noexcept {
    for (const auto& f : pending_files_) {
        std::error_code ec;
        fs::remove(f.container, ec);
        std::erase_if(pending_nodes_, [&](const VaultIndex::Entry& e) { return e.id == f.node_id; });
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
    {
        std::lock_guard guard(state_.state_lock);
        for (auto& entry : pending_nodes_) state_.decrypted_index.append(entry.id, entry.node);
        try {
            state_.save_index_locked();
        } catch (const std::exception& e) {
            // The saved index does not list this batch: its originals stay,
            // its containers go.
            write_diagnostic("Error: ", e.what());
            for (const auto& f : pending_files_) state_.decrypted_index.erase(f.node_id);
            drop_pending_files();
            pending_nodes_.clear();
            return;
        }
        index_nodes_ = state_.decrypted_index.size();
    }
    std::vector<fs::path> originals;
    for (const auto& f : pending_files_) originals.push_back(f.source);
    secure_delete_all(originals);
    outcome_.added += pending_files_.size();
    pending_files_.clear();
    pending_nodes_.clear();
    pending_bytes_ = 0;
}

ImportOutcome import_files(VaultState& state, const std::vector<fs::path>& files,
                           const std::string& parent_id, ImportOptions options, TaskProgress* progress) {
    Importer importer(state, options);
    for (const auto& f : files) {
        if (cancel_requested(progress)) break;
        const std::uint64_t bytes = progress ? file_bytes(f) : 0;
        importer._encrypt_and_add_file(f, parent_id);
        report_item(progress, bytes);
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
            const std::uint64_t bytes = progress ? file_bytes(f) : 0;
            importer._encrypt_and_add_file(f, here.id);
            report_item(progress, bytes);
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
        if (!(top_is_link && *it == top)) fs::remove(*it, ec);
    return importer.outcome();
}

}  // namespace calcvault
