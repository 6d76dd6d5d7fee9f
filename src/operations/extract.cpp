#include "operations/extract.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "operations/common.h"
#include "operations/durable.h"
#include "operations/opened_files.h"
#include "operations/progress.h"
#include "platform/files.h"
#include "vault/sealed_stream.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

bool nothing_at(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return st.type() == fs::file_type::not_found;
}

// The children of every folder, in index order, taken once: the operations
// below change the index only by removing nodes they have already visited.
using Children = std::unordered_map<std::string, std::vector<std::string>>;

Children children_by_parent(const VaultState& state) {
    Children children;
    state.read_index([&](const VaultIndex& index) {
        for (const NodeView entry : index) {
            if (const auto parent = entry.parent(); parent && !parent->empty())
                children[std::string(*parent)].emplace_back(entry.id());
        }
    });
    return children;
}

std::optional<Node> find_node(const VaultState& state, const std::string& id) { return state.find(id); }

// Where a destination folder lies, for messages and the record of flushes:
// its parent's place and its own name, so that a deep chain of folders does
// not copy its whole path once per level.
struct Place {
    std::shared_ptr<const Place> parent;
    fs::path name;  // the whole path for a place without parent

    fs::path path() const {
        std::vector<const Place*> chain;
        for (const Place* p = this; p; p = p->parent.get()) chain.push_back(p);
        fs::path out;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) out /= (*it)->name;
        return out;
    }
};

// A destination folder held open, so that what is created in it lands in
// the folder that was checked, whatever happens to the path meanwhile. A
// folder that could not be opened carries why, and everything meant for it
// fails with that.
struct Folder {
    platform::Folder dir;
    bool writable = false;  // opened for reading: may be changed and flushed
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::shared_ptr<const Place> place;
    std::string error;

    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool ok() const { return dir.is_open(); }
};
using FolderRef = std::shared_ptr<Folder>;

FolderRef failed_folder(std::shared_ptr<const Place> place, std::string error) {
    auto f = std::make_shared<Folder>();
    f->place = std::move(place);
    f->error = std::move(error);
    return f;
}

// A node that leaves the index once its batch is on the disk, and the
// folder record to keep (its own for a folder, its parent's for a file) if
// the batch cannot be flushed.
struct Leaving {
    std::string id;
    std::int64_t keep_record;
};

// Files written since the last flush, with what depends on them. While they
// are few, they (and the folders whose entries changed) are held and flushed
// one by one; beyond that, where the system can flush a whole file system,
// one file or folder per file system is kept for a syncfs.
struct Batch {
    // One per file system, once many: a file written there, or a folder there
    // whose entries changed.
    struct OnDevice {
        std::uint64_t device;
        platform::File file;
        FolderRef folder;
    };
    std::vector<std::pair<platform::File, std::uint64_t>> files;  // file, device (while few)
    std::vector<FolderRef> folders;                               // while few
    std::vector<OnDevice> devices;                                // once many
    bool many = false;
    std::size_t entries = 0;  // files and folders to flush
    std::set<std::pair<std::uint64_t, std::uint64_t>> dirty;
    std::vector<fs::path> recorded;  // what the flush covers, for FileEvents only
    std::vector<fs::path> containers;
    std::vector<Leaving> leaving;
    std::vector<RenamedOnTheWay> renamed;  // files of the batch written under another name
    std::size_t written = 0;
    std::uint64_t bytes = 0;

    bool covered(std::uint64_t device) const {
        for (const auto& d : devices)
            if (d.device == device) return true;
        return false;
    }

    void grow() {
        if (many || ++entries <= kFlushOneByOneUpTo || !platform::can_sync_file_systems()) return;
        many = true;
        for (auto& [file, device] : files)
            if (!covered(device)) devices.push_back({device, std::move(file), nullptr});
        files.clear();
        for (const auto& f : folders)
            if (!covered(f->device)) devices.push_back({f->device, platform::File(), f});
        folders.clear();
    }

    void add_file(platform::File file, std::uint64_t device) {
        grow();
        if (!many)
            files.emplace_back(std::move(file), device);
        else if (!covered(device))
            devices.push_back({device, std::move(file), nullptr});
    }

    // False when it was already counted.
    bool add_folder(const FolderRef& f) {
        if (!dirty.insert({f->device, f->inode}).second) return false;
        grow();
        if (!many)
            folders.push_back(f);
        else if (!covered(f->device))
            devices.push_back({f->device, platform::File(), f});
        return true;
    }

    bool flush() {
        if (many) {
            // In the order their file systems came.
            bool ok = true;
            for (auto& d : devices)
                if (!(d.file ? sync_file_systems_of({&d.file}) : sync_file_systems_of({}, {&d.folder->dir})))
                    ok = false;
            return ok;
        }
        std::vector<platform::File*> open_files;
        std::vector<const platform::Folder*> open_folders;
        for (auto& f : files) open_files.push_back(&f.first);
        for (const auto& f : folders) open_folders.push_back(&f->dir);
        return sync_descriptors(open_files, open_folders);
    }

    void clear() { *this = Batch(); }
};

// A batch is flushed after this many files or bytes: the containers of its
// files stay until then, so this bounds the extra room an extraction takes.
constexpr std::size_t kBatchFiles = 1024;
constexpr std::int64_t kEarlyWritebackFrom = 64 << 20;
constexpr std::uint64_t kBatchBytes = std::uint64_t{256} << 20;

class Extraction {
public:
    Extraction(VaultState& state, bool restore, TaskProgress* progress, RemovalGate* gate)
        : state_(state), restore_(restore), progress_(progress), gate_(gate), dek_(state.dek_copy()) {
        std::error_code ec;
        if (const auto vault = platform::info_of(state_.vault_dir, ec, /*follow_links=*/true)) {
            vault_device_ = vault->device;
            vault_inode_ = vault->inode;
            vault_known_ = true;
        }
        fs::path home = fs::weakly_canonical(state_.vault_dir.parent_path(), ec);
        if (ec) home = fs::absolute(state_.vault_dir.parent_path(), ec).lexically_normal();
        recovered_ = home / "Desktop" / "Vault_Recovered";
    }
    ~Extraction() {
        batch_.clear();
        release_taken();
    }

    ExtractOutcome run(const std::vector<std::string>& node_ids, const fs::path& base_path);

private:
    enum class Visit { on_path, kept, left };
    struct Frame {
        std::string id;
        FolderRef folder;            // where its files go (into a chosen folder)
        std::int64_t parent_record;  // the folder record of its parent, -1 for the top
        bool exit = false;           // the folder's children are done
        std::int64_t record = -1;    // for exit frames: the folder's own record
    };
    struct Record {
        std::int64_t parent;
        bool kept = false;
    };

    void keep(std::int64_t record) {
        while (record >= 0 && !records_[static_cast<std::size_t>(record)].kept) {
            records_[static_cast<std::size_t>(record)].kept = true;
            record = records_[static_cast<std::size_t>(record)].parent;
        }
    }

    FolderRef open_path(const fs::path& absolute);
    FolderRef enter(const FolderRef& parent, const fs::path& name);
    FolderRef restore_folder(const Node& node, const std::string& name, fs::path& filename);
    bool extract_file(const std::string& id, const Node& node, const FolderRef& into,
                      std::int64_t parent_record, const ByteProgress& progress);
    void close_batch();
    void release_taken() noexcept {
        if (gate_)
            for (const auto& id : taken_) gate_->release_node(id);
        taken_.clear();
    }

    VaultState& state_;
    bool restore_;
    TaskProgress* progress_;
    RemovalGate* gate_;
    std::vector<std::string> taken_;  // nodes of the open batch held at the gate
    SecureBytes dek_;
    bool vault_known_ = false;
    std::uint64_t vault_device_ = 0, vault_inode_ = 0;
    fs::path recovered_;
    fs::path last_restore_path_;
    FolderRef last_restore_folder_;
    std::vector<Record> records_;
    std::unordered_map<std::string, Visit> visits_;
    Batch batch_;
    ExtractOutcome outcome_;
};

// Opens `name` inside `parent`, creating it when missing, without following
// a link; refuses the vault folder, so nothing is extracted into it or below.
FolderRef Extraction::enter(const FolderRef& parent, const fs::path& name) {
    auto place = std::make_shared<const Place>(Place{parent->place, name});
    if (!parent->ok()) return parent;
    const std::string n = path_to_utf8(name);
    std::error_code ec;
    platform::Folder dir = platform::Folder::open_in(parent->dir, n, ec);
    if (!dir && ec == std::errc::no_such_file_or_directory) {
        if (!parent->writable)
            return failed_folder(place, "cannot create a folder in " + path_to_utf8(parent->place->path()));
        if (parent->dir.make_folder(n, 0777, ec)) {
            if (batch_.add_folder(parent) && file_events_installed())
                batch_.recorded.push_back(parent->place->path());
        } else if (ec != std::errc::file_exists) {
            return failed_folder(place, "cannot create " + path_to_utf8(place->path()) + ": " + ec.message());
        }
        dir = platform::Folder::open_in(parent->dir, n, ec);
    }
    bool writable = true;
    if (!dir && ec == std::errc::permission_denied) {
        // A folder that may be passed but not listed (mode 711): its entries
        // can be opened, but nothing is created in it.
        writable = false;
        dir = platform::Folder::open_in(parent->dir, n, ec, /*pass_through=*/true);
    }
    if (!dir) {
        const std::error_code err = ec;
        const auto there = parent->dir.info_of(n, ec);
        if (there && there->type == platform::EntryType::link)
            return failed_folder(
                place, path_to_utf8(place->path()) + " is a symbolic link; nothing is extracted through it");
        return failed_folder(place,
                             "cannot open the folder " + path_to_utf8(place->path()) + ": " + err.message());
    }
    auto folder = std::make_shared<Folder>();
    folder->writable = writable;
    folder->place = std::move(place);
    const auto info = dir.info(ec);
    if (!info) {
        folder->error = "cannot open the folder " + path_to_utf8(folder->place->path()) + ": " + ec.message();
        return folder;
    }
    folder->device = info->device;
    folder->inode = info->inode;
    if (vault_known_ && folder->device == vault_device_ && folder->inode == vault_inode_) {
        folder->error =
            path_to_utf8(folder->place->path()) + " is the vault folder; nothing is extracted into it";
        return folder;
    }
    folder->dir = std::move(dir);
    return folder;
}

// Opens an absolute folder path from the root, one component at a time, as
// enter() does (creating what is missing).
FolderRef Extraction::open_path(const fs::path& absolute) {
    auto root = std::make_shared<Folder>();
    root->place = std::make_shared<const Place>(Place{nullptr, absolute.root_path()});
    std::error_code ec;
    root->dir = platform::Folder::open(absolute.root_path(), ec, /*follow_links=*/true);
    if (!root->dir) {
        root->error = "cannot open " + path_to_utf8(absolute.root_path()) + ": " + ec.message();
        return root;
    }
    root->writable = true;
    if (const auto info = root->dir.info(ec)) {
        root->device = info->device;
        root->inode = info->inode;
    }
    FolderRef here = root;
    for (const auto& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return failed_folder(here->place, "not a plain path: " + path_to_utf8(absolute));
        here = enter(here, part);
        if (!here->ok()) return here;
    }
    return here;
}

// The folder a restored file goes to, and its name there: the folder of its
// "original_path" (recorded with links resolved), else "Desktop" /
// "Vault_Recovered" in the home folder.
FolderRef Extraction::restore_folder(const Node& node, const std::string& name, fs::path& filename) {
    const auto original = node.original_path;
    fs::path p = original ? path_from_utf8(*original).lexically_normal() : fs::path();
    fs::path folder;
    if (!p.empty() && p.is_absolute() && p.has_filename() && p.filename() != "." && p.filename() != "..") {
        folder = p.parent_path();
        filename = p.filename();
    } else {
        folder = recovered_;
        filename = path_from_utf8(safe_path_component(name));
    }
    // Files of one folder usually come one after another.
    if (!last_restore_folder_ || folder != last_restore_path_) {
        last_restore_folder_ = open_path(folder);
        last_restore_path_ = folder;
    }
    return last_restore_folder_;
}

bool Extraction::extract_file(const std::string& id, const Node& node, const FolderRef& into,
                              std::int64_t parent_record, const ByteProgress& progress) {
    const std::string name = node.name.value_or("");
    bool taken = false;
    try {
        const auto container = container_path(state_, node);
        if (!container) throw std::runtime_error("the node names no container");
        if (dek_.empty()) throw std::runtime_error("the vault is locked");
        // An opened copy's change goes into the container before the file
        // leaves, and no later one is sealed back into a container on its
        // way out.
        if (gate_) {
            if (!gate_->take_node(id))
                throw std::runtime_error(name + ": a change in its opened copy could not be sealed back");
            taken = true;
        }
        fs::path filename;
        FolderRef folder;
        if (restore_) {
            folder = restore_folder(node, name, filename);
        } else {
            folder = into;
            filename = path_from_utf8(safe_path_component(name));
        }
        // Written under another name than the stored one because this system
        // refuses that one (a restored file named by its original path keeps
        // the name it had).
        const std::string safe_name = safe_path_component(name);
        const bool refused_name = safe_name != name && path_to_utf8(filename) == safe_name;
        if (!folder->ok()) throw std::runtime_error(folder->error);
        if (!folder->writable)
            throw std::runtime_error("cannot write into " + path_to_utf8(folder->place->path()));

        // Created exclusively and without following a link: whatever is at a
        // name (a file, a link, planted or not) makes the next name be tried.
        // The mode is the ordinary one (0666 less the umask).
        platform::OpenOptions create;
        create.access = platform::Access::write;
        create.create = platform::Create::exclusive;
        create.mode = 0666;
        std::error_code ec;
        platform::File file;
        std::string chosen;
        const std::string base_name = path_to_utf8(filename);
        for (unsigned long long n = 0; !file; ++n) {
            chosen = numbered_name(base_name, n);
            file = platform::File::open_in(folder->dir, chosen, create, ec);
            if (!file && ec != std::errc::file_exists)
                throw std::runtime_error("cannot create " +
                                         path_to_utf8(folder->place->path() / path_from_utf8(chosen)) + ": " +
                                         ec.message());
        }
        const fs::path shown = folder->place->path() / path_from_utf8(chosen);
        try {
            // A large file is written to the disk while it is being unsealed,
            // so that its flush has little left to do.
            const auto sealed = platform::info_of(*container, ec, /*follow_links=*/true);
            std::optional<EarlyWriteback> writeback;
            if (sealed && sealed->size >= kEarlyWritebackFrom) writeback.emplace(file);
            stream_decrypt_into(dek_, *container, file, shown, progress);
        } catch (...) {
            // No partial plaintext left behind.
            overwrite_descriptor(file);
            folder->dir.remove(chosen, ec);
            file.close();
            throw;
        }
        const auto info = file.info(ec);
        const std::uint64_t size = info ? static_cast<std::uint64_t>(info->size) : 0;
        batch_.add_file(std::move(file), folder->device);
        if (file_events_installed()) batch_.recorded.push_back(shown);
        if (batch_.add_folder(folder) && file_events_installed())
            batch_.recorded.push_back(folder->place->path());
        batch_.containers.push_back(*container);
        batch_.leaving.push_back({id, parent_record});
        if (refused_name) batch_.renamed.push_back({name, chosen});
        if (taken) taken_.push_back(id);
        taken = false;
        ++batch_.written;
        batch_.bytes += size;
        return true;
    } catch (const TaskStopped&) {
        // Its partial output is gone (above); the caller keeps it in the vault.
        if (taken) gate_->release_node(id);
        throw;
    } catch (const std::exception& e) {
        if (taken) gate_->release_node(id);
        write_diagnostic("Extract error: ", e.what());
        return false;
    }
}

// Flushes the batch's files and folders; only then do their nodes leave the
// index and their containers go. If the flush fails, nothing leaves: the
// files stay in the vault (the copies written stay where they are).
void Extraction::close_batch() {
    struct Done {
        Extraction& e;
        ~Done() {
            e.batch_.clear();
            e.release_taken();
        }
    } done{*this};
    if (batch_.entries == 0 && batch_.leaving.empty()) return;
    if (batch_.flush()) {
        for (const auto& p : batch_.recorded) note_flushed(p);
        {
            auto access = state_.lock_index();
            for (const auto& l : batch_.leaving) access->erase(l.id);
            outcome_.extracted += batch_.written;
            outcome_.renamed.insert(outcome_.renamed.end(), batch_.renamed.begin(), batch_.renamed.end());
            // An index that no longer lists them goes to the disk before
            // their containers go: a crash in between leaves containers no
            // index lists, never a listed file without its container.
            access.save();
        }
        outcome_.containers_left += remove_containers(batch_.containers, state_.vault_dir);
    } else {
        write_diagnostic("Extract error: ", "cannot flush " + std::to_string(batch_.written) +
                                                " extracted files to the disk; they stay in the vault");
        outcome_.failed += batch_.written;
        for (const auto& l : batch_.leaving) {
            keep(l.keep_record);
            visits_[l.id] = Visit::kept;
        }
    }
}

ExtractOutcome Extraction::run(const std::vector<std::string>& node_ids, const fs::path& base_path) {
    const Children children = children_by_parent(state_);
    FolderRef base;
    if (!restore_) {
        // The chosen folder is resolved once (the user's own links, such as
        // a linked "Documents", are taken as chosen); below it nothing is
        // followed.
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(base_path, ec), ec);
        if (ec) resolved = fs::absolute(base_path, ec).lexically_normal();
        base = open_path(resolved);
    }
    // Depth first with an explicit stack: a chain of folders as deep as the
    // index holds does not grow the thread's stack.
    std::vector<Frame> stack;
    for (auto it = node_ids.rbegin(); it != node_ids.rend(); ++it) stack.push_back({*it, base, -1});
    try {
        while (!stack.empty()) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            if (frame.exit) {
                // A folder leaves after its children, and only when all left.
                const Record& r = records_[static_cast<std::size_t>(frame.record)];
                if (r.kept) {
                    visits_[frame.id] = Visit::kept;
                } else {
                    visits_[frame.id] = Visit::left;
                    batch_.leaving.push_back({frame.id, frame.record});
                }
                continue;
            }
            if (const auto seen = visits_.find(frame.id); seen != visits_.end()) {
                // Listed twice, or a loop of "parent" links.
                if (seen->second != Visit::left) keep(frame.parent_record);
                continue;
            }
            if (cancel_requested(progress_)) {
                // Stopped: this item and everything after it stay in the
                // vault, and so do the folders that hold them.
                visits_[frame.id] = Visit::kept;
                keep(frame.parent_record);
                continue;
            }
            const auto node = find_node(state_, frame.id);
            if (!node) continue;
            if (node->type == "folder") {
                visits_[frame.id] = Visit::on_path;
                const auto record = static_cast<std::int64_t>(records_.size());
                records_.push_back({frame.parent_record});
                FolderRef here;
                if (!restore_) {
                    const std::string stored = node->name.value_or("");
                    const std::string safe = safe_path_component(stored);
                    here = enter(frame.folder, path_from_utf8(safe));
                    if (safe != stored && here->ok()) outcome_.renamed.push_back({stored, safe});
                }
                stack.push_back({frame.id, nullptr, frame.parent_record, true, record});
                if (const auto it = children.find(frame.id); it != children.end())
                    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
                        stack.push_back({*c, here, record});
            } else {
                ItemProgress item(progress_, progress_ ? container_bytes(state_, *node) : 0);
                bool extracted = false;
                bool stopped = false;
                try {
                    extracted =
                        extract_file(frame.id, *node, frame.folder, frame.parent_record, item.on_bytes());
                } catch (const TaskStopped&) {
                    // Stopped in the middle of it: it stays in the vault as
                    // the items after it do, neither done nor failed.
                    stopped = true;
                }
                if (extracted) {
                    visits_[frame.id] = Visit::left;
                } else {
                    visits_[frame.id] = Visit::kept;
                    keep(frame.parent_record);
                    if (!stopped) ++outcome_.failed;
                }
                if (!stopped) item.done();
                if (batch_.written >= kBatchFiles || batch_.bytes >= kBatchBytes) close_batch();
            }
        }
    } catch (...) {
        close_batch();
        throw;
    }
    close_batch();
    return outcome_;
}

}  // namespace

fs::path _get_unique_path(const fs::path& path) {
    if (nothing_at(path)) return path;
    const std::string name = path_to_utf8(path.filename());
    for (unsigned long long n = 1;; ++n) {
        fs::path candidate = path.parent_path() / path_from_utf8(numbered_name(name, n));
        if (nothing_at(candidate)) return candidate;
    }
}

ExtractOutcome _extract_nodes_recursive(VaultState& state, const std::vector<std::string>& node_ids,
                                        const fs::path& base_path, bool restore_original,
                                        TaskProgress* progress, RemovalGate* gate) {
    Extraction work(state, restore_original, progress, gate);
    return work.run(node_ids, base_path);
}

std::vector<std::string> top_level_nodes(const VaultState& state) {
    std::vector<std::string> ids;
    state.read_index([&](const VaultIndex& index) {
        for (const NodeView entry : index) {
            const auto parent = entry.parent();
            if (parent && (parent->empty() || *parent == "root")) ids.emplace_back(entry.id());
        }
    });
    return ids;
}

DeleteOutcome delete_nodes(VaultState& state, const std::vector<std::string>& node_ids,
                           TaskProgress* progress, RemovalGate* gate) {
    const Children children = children_by_parent(state);
    std::unordered_set<std::string> on_path;  // guards against a loop of "parent" links
    std::vector<fs::path> containers;         // removed once the index without them is saved
    std::vector<std::string> taken;           // held at the gate until then
    struct Release {
        RemovalGate* gate;
        std::vector<std::string>& ids;
        ~Release() {
            if (gate)
                for (const auto& id : ids) gate->release_node(id);
        }
    } release{gate, taken};
    // A folder stays when something below it stays.
    struct Record {
        std::int64_t parent;
        bool kept = false;
    };
    std::vector<Record> records;
    auto keep = [&records](std::int64_t r) {
        while (r >= 0 && !records[static_cast<std::size_t>(r)].kept) {
            records[static_cast<std::size_t>(r)].kept = true;
            r = records[static_cast<std::size_t>(r)].parent;
        }
    };
    struct Frame {
        std::string id;
        std::int64_t parent;       // the record of the folder it is in, -1 at the top
        bool exit = false;         // a folder whose children are done
        std::int64_t record = -1;  // for exit frames: the folder's own record
    };
    // Depth first with an explicit stack, as extraction.
    std::vector<Frame> stack;
    for (auto it = node_ids.rbegin(); it != node_ids.rend(); ++it) stack.push_back({*it, -1});
    auto erase = [&state](const std::string& id) { state.remove_node(id); };
    DeleteOutcome outcome;
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        if (frame.exit) {
            on_path.erase(frame.id);
            if (records[static_cast<std::size_t>(frame.record)].kept)
                keep(frame.parent);
            else
                erase(frame.id);  // a folder after its children
            continue;
        }
        const auto node = find_node(state, frame.id);
        if (!node) continue;
        if (node->type == "folder") {
            if (!on_path.insert(frame.id).second) continue;
            const auto record = static_cast<std::int64_t>(records.size());
            records.push_back({frame.parent});
            stack.push_back({frame.id, frame.parent, true, record});
            if (const auto it = children.find(frame.id); it != children.end())
                for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back({*c, record});
            continue;
        }
        if (gate) {
            if (!gate->take_node(frame.id)) {
                write_diagnostic("Error: ", node->name.value_or("") +
                                                ": a change in its opened copy could not be sealed back; it "
                                                "stays in the vault");
                ++outcome.failed;
                keep(frame.parent);
                report_item(progress, 0);
                continue;
            }
            taken.push_back(frame.id);
        }
        if (const auto container = container_path(state, *node)) containers.push_back(*container);
        erase(frame.id);
        ++outcome.deleted;
        report_item(progress, 0);
    }
    state.save_index();
    outcome.containers_left = remove_containers(containers, state.vault_dir);
    return outcome;
}

}  // namespace calcvault
