#include "operations/copy_recovery.h"

#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "operations/common.h"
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

std::string free_name_in(const VaultIndex& index, const std::string& folder_id, const std::string& name,
                         const std::set<std::string>& also_taken) {
    std::set<std::string> taken = also_taken;
    index.for_each_child(folder_id, [&](VaultIndex::NodeView entry) {
        if (const auto n = entry.name()) taken.emplace(*n);
    });
    if (!taken.contains(name)) return name;
    for (unsigned long long n = 2;; ++n) {
        std::string candidate = numbered_name(name, n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Whether a container is still the one a copy came from: a seal puts a new
// file in its place, and nothing else writes it. Its change time is left
// aside: moving the file away and back is no new version.
bool same_container(const std::optional<platform::FileStamp>& a, const std::optional<platform::FileStamp>& b) {
    if (!a || !b) return !a && !b;
    return a->device == b->device && a->inode == b->inode && a->size == b->size && a->mtime_ns == b->mtime_ns;
}

std::int64_t mtime_of(const std::optional<platform::FileStamp>& stamp) { return stamp ? stamp->mtime_ns : 0; }

}  // namespace

std::string recovered_folder(VaultIndex& index, bool* made) {
    std::string folder_id;
    index.for_each_child("", [&](VaultIndex::NodeView entry) {
        if (folder_id.empty() && entry.is_folder() && entry.name() == kRecoveredFolderName &&
            entry.parent().value_or("") == "")
            folder_id = std::string(entry.id());
    });
    if (folder_id.empty()) {
        folder_id = random_uuid();
        index.append(folder_node(folder_id, std::string(kRecoveredFolderName), ""));
        if (made) *made = true;
    }
    return folder_id;
}

std::optional<platform::FileStamp> container_stamp(const VaultState& state, const std::string& node_id) {
    const std::optional<Node> node = state.find(node_id);
    if (!node || !node->is_file()) return std::nullopt;
    const std::optional<fs::path> container = container_path(state, *node);
    if (!container) return std::nullopt;
    return platform::file_stamp(*container);
}

std::string free_name_in_folder(const VaultState& state, const std::string& folder_id, const std::string& name,
                                const std::set<std::string>& also_taken) {
    return state.read_index(
        [&](const VaultIndex& index) { return free_name_in(index, folder_id, name, also_taken); });
}

SealBack seal_copy_back(VaultState& state, const std::string& node_id, const fs::path& copy,
                        const std::optional<platform::FileStamp>& expected) {
    std::optional<fs::path> container;
    {
        auto access = state.lock_index();
        if (const auto node = access->view(node_id); node && node->is_file())
            container = container_path(state, node->text(Field::enc_file));
    }
    if (!container) return {};  // deleted or extracted meanwhile: nothing to write back

    const SecureBytes dek = state.dek_copy();
    if (dek.empty()) throw std::runtime_error("the vault is locked");
    const fs::path sealed = state.vault_dir / (random_uuid() + ".tmp");
    std::error_code ec;
    try {
        stream_encrypt(dek, copy, sealed);
        stream_authenticate(dek, sealed);
        sync_file(sealed);
        const std::uint64_t size = fs::file_size(copy);

        auto access = state.lock_index();
        const auto node = access->view(node_id);
        if (!node || !node->is_file() || container_path(state, node->text(Field::enc_file)) != container) {
            platform::remove_file(sealed, ec);
            return {};
        }
        // Checked with the state lock held: every seal of this container
        // takes it too.
        if (expected && !same_container(platform::file_stamp(*container), expected)) {
            platform::remove_file(sealed, ec);
            return {SealBack::Outcome::container_changed, std::nullopt};
        }
        // Through the file layer: on Windows it replaces a container that
        // the viewer or a thumbnail holds open.
        if (!platform::rename(sealed, *container, ec)) platform::throw_file_error(ec, "cannot replace", *container);
        access->set(node_id, Field::size, human_readable_size(size));
        sync_directory_after_rename(state.vault_dir);
        return {SealBack::Outcome::sealed, platform::file_stamp(*container)};
    } catch (...) {
        platform::remove_file(sealed, ec);
        throw;
    }
}

namespace {

// A copy sealed into a new container of the vault folder, read back and
// flushed with its folder: the container's name and the copy's size. Throws
// (nothing left behind) when that cannot be done.
struct NewContainer {
    std::string name;
    std::uint64_t size = 0;
};

NewContainer seal_into_new_container(VaultState& state, const fs::path& copy) {
    const SecureBytes dek = state.dek_copy();
    if (dek.empty()) throw std::runtime_error("the vault is locked");
    NewContainer made{random_uuid() + ".enc", 0};
    const fs::path container = state.vault_dir / made.name;
    try {
        stream_encrypt(dek, copy, container);
        stream_authenticate(dek, container);
        sync_file(container);
        sync_directory(state.vault_dir);
        made.size = fs::file_size(copy);
    } catch (...) {
        std::error_code ec;
        platform::remove_file(container, ec);
        throw;
    }
    return made;
}

}  // namespace

void keep_both_copy_newer(VaultState& state, const std::string& node_id, const fs::path& copy,
                          const std::optional<platform::FileStamp>& container_now, bool& folder_made) {
    const NewContainer made = seal_into_new_container(state, copy);
    try {
        auto access = state.lock_index();
        const std::optional<Node> node = access->find(node_id);
        if (!node || !node->is_file() || !node->enc_file ||
            !same_container(platform::file_stamp(state.vault_dir / path_from_utf8(*node->enc_file)), container_now))
            throw std::runtime_error("the file changed again while its copy was being sealed");
        const std::string folder_id = recovered_folder(access.index(), &folder_made);
        access->append(file_node(random_uuid(), free_name_in(access.index(), folder_id, node->name.value_or(""), {}),
                                 folder_id, *node->enc_file, node->size.value_or(""), std::nullopt));
        access->set(node_id, Field::enc_file, made.name);
        access->set(node_id, Field::size, human_readable_size(made.size));
    } catch (...) {
        std::error_code ec;
        platform::remove_file(state.vault_dir / made.name, ec);
        throw;
    }
}

void add_copy_as_older(VaultState& state, const std::string& node_id, const fs::path& copy,
                       const std::string& known_name, bool& folder_made) {
    const NewContainer made = seal_into_new_container(state, copy);
    try {
        auto access = state.lock_index();
        std::string name = known_name;
        if (const std::optional<Node> node = access->find(node_id); node && node->name) name = *node->name;
        if (name.empty()) name = path_to_utf8(copy.filename());
        const std::string folder_id = recovered_folder(access.index(), &folder_made);
        access->append(file_node(random_uuid(), free_name_in(access.index(), folder_id, name, {}), folder_id,
                                 made.name, human_readable_size(made.size), std::nullopt));
    } catch (...) {
        std::error_code ec;
        platform::remove_file(state.vault_dir / made.name, ec);
        throw;
    }
}

BroughtBack bring_back(VaultState& state, const std::vector<LeftFile>& files,
                       const std::vector<fs::path>& copies_folders) {
    BroughtBack out;
    Recovery& recovery = out.recovery;
    bool folder_made = false;
    auto fail = [&](const LeftFile& f, std::string name, std::string reason) {
        write_diagnostic("Error: ", "cannot bring back " + path_to_utf8(f.path) + ": " + reason);
        recovery.failed.push_back(KeptCopy{f.path, f.node_id, std::move(name), std::move(reason)});
        out.still_left.push_back(f);
    };
    // Added to the recovery folder under `name`; `older` when it is the older
    // version of a file that stays in the vault.
    struct ToImport {
        const LeftFile* file;
        std::string name;
        bool older;
    };
    std::vector<ToImport> to_import;
    // Brought into their files; destroyed only once the index naming what
    // holds them now is saved. `moved`: sealed into a new container (the
    // file's older version went to the recovery folder), which only that
    // saved index names.
    struct Done {
        const LeftFile* file;
        std::string name;
        bool moved;
    };
    std::vector<Done> done;

    for (const LeftFile& f : files) {
        std::string name = f.name;
        bool is_file = false;
        if (!f.node_id.empty()) {
            if (const std::optional<Node> node = state.find(f.node_id); node && node->is_file()) {
                is_file = true;
                name = node->name.value_or("");
            }
        }
        if (name.empty()) name = path_to_utf8(f.path.filename());
        if (!is_file) {
            to_import.push_back({&f, name, false});
            continue;
        }
        try {
            const std::optional<platform::FileStamp> now = container_stamp(state, f.node_id);
            if (f.container && now && !same_container(now, f.container)) {
                // Both changed since the copy was made: neither is lost, the
                // newer stays the file.
                if (mtime_of(platform::file_stamp(f.path)) > now->mtime_ns) {
                    keep_both_copy_newer(state, f.node_id, f.path, now, folder_made);
                    done.push_back({&f, name, true});
                } else {
                    to_import.push_back({&f, name, true});
                }
                continue;
            }
            // Sealed over only the container the copy came from (when known).
            const SealBack sealed = seal_copy_back(state, f.node_id, f.path, f.container ? now : std::nullopt);
            switch (sealed.outcome) {
                case SealBack::Outcome::sealed:
                    done.push_back({&f, name, false});
                    break;
                case SealBack::Outcome::container_changed:
                    to_import.push_back({&f, name, true});
                    break;
                case SealBack::Outcome::node_gone:
                    to_import.push_back({&f, name, false});
                    break;
            }
        } catch (const NotDurable& e) {
            // In its container, which a power cut may still undo: it stays,
            // and is sealed over that container again next time.
            LeftFile again = f;
            again.container = container_stamp(state, f.node_id);
            write_diagnostic("Error: ", "cannot bring back " + path_to_utf8(f.path) + ": " + e.what());
            recovery.failed.push_back(KeptCopy{f.path, f.node_id, name, failure_detail(e, name)});
            out.still_left.push_back(std::move(again));
        } catch (const std::exception& e) {
            fail(f, name, failure_detail(e, name));
        }
    }
    if (!done.empty()) {
        std::optional<std::string> unsaved;
        try {
            state.save_index();
        } catch (const std::exception& e) {
            write_diagnostic("Error: ", e.what());
            unsaved = failure_detail(e);
        }
        for (const Done& d : done) {
            if (unsaved && d.moved) {
                // Only the index in memory names its new container: the file
                // stays until a save has made that durable, and is then
                // sealed over that container again.
                LeftFile again = *d.file;
                again.container = container_stamp(state, d.file->node_id);
                recovery.failed.push_back(KeptCopy{d.file->path, d.file->node_id, d.name, *unsaved});
                out.still_left.push_back(std::move(again));
                continue;
            }
            // Sealed into the container the index names already: its
            // content is on the disk whatever becomes of the save.
            destroy_copy(d.file->path);
            (d.moved ? recovery.both_kept : recovery.sealed_back).push_back(d.name);
        }
    }
    if (to_import.empty()) return out;

    std::string folder_id;
    {
        auto access = state.lock_index();
        folder_id = recovered_folder(access.index(), &folder_made);
    }
    ImportOptions options;
    options.own_folders = copies_folders;
    options.record_original_path = false;
    struct Queued {
        const ToImport* item;
        std::string node_id;  // the node it will have
        std::string name;     // the name it is given there
    };
    std::vector<Queued> queued;
    bool list_not_flushed = false;
    {
        Importer importer(state, options);
        std::set<std::string> taken;
        for (const ToImport& t : to_import) {
            std::string name = free_name_in_folder(state, folder_id, t.name, taken);
            taken.insert(name);
            if (importer._encrypt_and_add_file(t.file->path, folder_id, {}, name))
                queued.push_back({&t, importer.last_node_id(), std::move(name)});
            else
                fail(*t.file, t.name, "it could not be added to the vault");
        }
        importer.finish();
        list_not_flushed = importer.outcome().list_not_flushed;
    }
    // Only what the index now lists was brought in; a file is counted once it
    // is there, whatever happened to the plaintext beside it.
    for (const Queued& q : queued) {
        if (!state.contains(q.node_id)) {
            fail(*q.item->file, q.item->name, "it could not be added to the vault");
            continue;
        }
        std::error_code ec;
        if (platform::info_of(q.item->file->path, ec)) {
            if (list_not_flushed) {
                // In the vault, but by an index a power cut may undo: the
                // file stays, to be sealed over its new container next time.
                out.still_left.push_back(LeftFile{q.item->file->path, q.node_id,
                                                  container_stamp(state, q.node_id), q.name});
            } else {
                destroy_copy(q.item->file->path);
            }
        }
        // An older version is told by the file's own name; anything else by
        // the name it now has in the recovery folder.
        if (q.item->older)
            recovery.both_kept.push_back(q.item->name);
        else
            recovery.imported.push_back(q.name);
    }
    if (folder_made && state.children_of(folder_id).empty()) {
        // Made for files none of which came in: it goes again.
        state.remove_node(folder_id);
        try {
            state.save_index();
        } catch (const std::exception& e) {
            write_diagnostic("Error: ", e.what());
        }
    }
    return out;
}

std::vector<LeftFile> sweep_copies_folder(const fs::path& dir, const std::set<fs::path>& keep,
                                          const std::map<fs::path, LeftFile>& closed) {
    std::vector<LeftFile> found;
    for (const fs::path& p : entries_of(dir)) {
        if (p.filename() == kCopyListName || keep.contains(p)) continue;
        if (clear_unless_user_file(p) != Cleared::user_file) continue;
        // Saved there by an application: under a closed copy's name, that
        // copy's file saved again; under any other, a "Save As".
        const auto it = closed.find(p);
        found.push_back(it != closed.end() ? it->second : LeftFile{p, {}});
    }
    return found;
}

}  // namespace calcvault
