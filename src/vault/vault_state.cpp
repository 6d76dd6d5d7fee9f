#include "vault/vault_state.h"

#include <openssl/crypto.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "vault/atomic_file.h"
#include "vault/health_check.h"
#include "vault/random.h"
#include "vault/remove_tree.h"

namespace calcvault {

bool is_crash_leftover(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    if (is_uuid_text(name)) return true;  // a sealed copy on its way back
    for (std::string_view target : {"salt.bin", "master.key", "vault_index.enc", "vault_index.prev.enc"}) {
        if (name.size() == 1 + target.size() + 1 + 36 && name[0] == '.' &&
            name.substr(1, target.size()) == target && name[1 + target.size()] == '.' &&
            is_uuid_text(name.substr(2 + target.size())))
            return true;
    }
    return false;
}

VaultState::VaultState(const std::filesystem::path& home)
    : vault_dir(home / ".calc_vault_data"),
      index_file(vault_dir / "vault_index.enc"),
      previous_index_file(vault_dir / "vault_index.prev.enc"),
      salt_file(vault_dir / "salt.bin"),
      master_key_file(vault_dir / "master.key"),
      temp_dir(vault_dir / "SecureTemp") {}

namespace {

// Makes `dir` and the folders above it that are missing (a link on the way
// is followed, as for any path).
void make_folders(const std::filesystem::path& dir, unsigned mode) {
    std::error_code ec;
    if (dir.empty() || platform::info_of(dir, ec, /*follow_links=*/true)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) make_folders(dir.parent_path(), 0777);
    if (!platform::make_folder(dir, mode, ec) && ec != std::errc::file_exists)
        platform::throw_file_error(ec, "cannot create", dir);
}

}  // namespace

void VaultState::create_vault_dir() const {
    std::error_code ec;
    if (!platform::info_of(vault_dir, ec, /*follow_links=*/true)) {
        const auto home = vault_dir.parent_path();
        make_folders(home, 0777);
        // This user's only, as "SecureTemp" is.
        if (!platform::make_folder(vault_dir, 0700, ec) && ec != std::errc::file_exists)
            platform::throw_file_error(ec, "cannot create", vault_dir);
        // The new folder's name reaches the disk before anything is kept in it:
        // a power cut must not take the key store and the list away with it.
        if (!platform::sync_folder(home, ec)) platform::throw_file_error(ec, "cannot flush", home);
    }
    // One already there and open to other accounts is closed to them (best
    // effort); never through a link at its name, nor one of someone else's:
    // those stay as they are.
    if (const platform::Folder folder = platform::Folder::open(vault_dir, ec)) folder.keep_to_owner(ec);
    // Where a leading dot hides nothing (Windows' Explorer), the folder is
    // hidden when it is made and at each start.
    platform::mark_folder_hidden(vault_dir);
}

namespace {

// What could not be removed stays on the disk, possibly plaintext: said on
// standard output, as the program's other failures are.
void say_secure_temp_kept(const std::filesystem::path& dir) noexcept {
    try {
        const std::string line = "Error: cannot remove everything in " + platform::path_to_utf8(dir) +
                                 "; what could not be removed stays there\n";
        std::cout << line << std::flush;
    } catch (...) {
        // Out of memory for the line itself: nothing more to say.
    }
}

}  // namespace

void VaultState::setup_secure_temp() const {
    std::error_code ignored;
    if (!remove_tree(temp_dir)) say_secure_temp_kept(temp_dir);  // all that can go, past what cannot
    make_folders(temp_dir, 0700);
    // Plaintext passes through this folder: keep other accounts out of it
    // where the file system has owner permissions (best effort, as elsewhere
    // the folder attributes are).
    std::filesystem::permissions(temp_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
}

void VaultState::remove_secure_temp() const noexcept {
    if (!remove_tree(temp_dir)) say_secure_temp_kept(temp_dir);
}

void VaultState::remove_crash_leftovers() const noexcept {
    try {
        std::error_code ec;
        std::vector<std::filesystem::path> leftovers;
        for (std::filesystem::directory_iterator it(vault_dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!is_crash_leftover(platform::path_to_utf8(it->path().filename()))) continue;
            std::error_code type_ec;
            if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
            leftovers.push_back(it->path());
        }
        std::error_code ignored;
        for (const auto& p : leftovers) platform::remove_file(p, ignored);
    } catch (...) {
        // Out of memory while listing the folder; the files stay until the next start.
    }
}

bool VaultState::is_unlocked() const {
    std::lock_guard<std::mutex> lock(lock_);
    return !dek.empty();
}

SecureBytes VaultState::dek_copy() const {
    std::lock_guard<std::mutex> lock(lock_);
    return dek;
}

void VaultState::set_dek(SecureBytes key) {
    std::lock_guard<std::mutex> lock(lock_);
    dek = std::move(key);  // the previous buffer is wiped as it is freed
}

void VaultState::clear_dek() {
    std::lock_guard<std::mutex> lock(lock_);
    OPENSSL_cleanse(dek.data(), dek.size());
    SecureBytes().swap(dek);
}

void VaultState::save_index() {
    std::lock_guard<std::mutex> lock(lock_);
    save_index_locked();
}

namespace {

[[noreturn]] void throw_file_error(std::error_code error, const std::string& what,
                                   const std::filesystem::path& path) {
    throw std::system_error(error, what + " \"" + platform::path_to_utf8(path) + "\"");
}

bool is_there(const std::filesystem::path& path) {
    std::error_code ec;
    return platform::info_of(path, ec) || ec != std::errc::no_such_file_or_directory;
}

}  // namespace

VaultState::FileIdentity VaultState::identity_of(const platform::FileInfo& info) {
    return FileIdentity{info.device, info.inode, static_cast<std::uint64_t>(info.size), info.mtime_ns};
}

std::optional<VaultState::FileIdentity> VaultState::identity_at(const std::filesystem::path& path) {
    std::error_code ec;
    const auto info = platform::info_of(path, ec);  // a link is not followed
    if (!info || !info->regular()) return std::nullopt;
    return identity_of(*info);
}

// Keeps "vault_index.enc", when it is still the file `expected` describes, as
// "vault_index.prev.enc": a hard link made beside it and renamed over it, or,
// on a file system without hard links, a copy of what the checked descriptor
// reads, written beside and renamed. Throws std::runtime_error (or a
// subclass) when it cannot; the previous generation is then as it was. With
// `flush`, the folder is flushed afterwards (NotDurable when it cannot be);
// without, the caller's own rename in the same folder flushes it after.
void VaultState::keep_as_previous(const FileIdentity& expected, bool flush) const {
    platform::OpenOptions options;  // never through a link, never waiting on a FIFO
    options.non_blocking = true;
    std::error_code ec;
    platform::File file = platform::File::open(index_file, options, ec);
    if (!file) throw_file_error(ec, "cannot open", index_file);
    const auto st = file.info(ec);
    if (!st) throw_file_error(ec, "cannot read the status of", index_file);
    if (!st->regular() || identity_of(*st) != expected)
        throw std::runtime_error("\"" + platform::path_to_utf8(index_file) +
                                 "\" changed on the disk since it was last read or written");
    const auto kept = platform::info_of(previous_index_file, ec);
    if (kept && kept->same_file(*st)) return;  // already kept (a save that recorded a removal linked both)

    const std::filesystem::path beside = temporary_beside(previous_index_file);
    if (platform::link(index_file, beside, ec)) {
        const auto linked = platform::info_of(beside, ec);
        if (!linked || !linked->same_file(*st)) {
            platform::remove_file(beside, ec);
            throw std::runtime_error("\"" + platform::path_to_utf8(index_file) + "\" was replaced while it was being kept");
        }
        if (!platform::rename(beside, previous_index_file, ec)) {
            const std::error_code error = ec;
            platform::remove_file(beside, ec);
            throw_file_error(error, "cannot rename into place", previous_index_file);
        }
        if (flush) sync_directory_after_rename(vault_dir);
        return;
    }
    if (ec != std::errc::operation_not_permitted && ec != std::errc::cross_device_link &&
        ec != std::errc::operation_not_supported && ec != std::errc::too_many_links &&
        ec != std::errc::function_not_supported)
        throw_file_error(ec, "cannot link", beside);
    // No hard links here: the checked file's bytes, written beside.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st->size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t n = file.read_at(bytes.data() + got, bytes.size() - got, got, ec);
        if (ec) throw_file_error(ec, "cannot read", index_file);
        if (n == 0)
            throw std::runtime_error("\"" + platform::path_to_utf8(index_file) + "\" became shorter while being kept");
        got += n;
    }
    write_file_atomically(previous_index_file, bytes);
}

void VaultState::save_index_locked() {
    // Without the key nothing can be sealed; a caller that took this for a
    // save would destroy what only the index in memory still lists.
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked; the index was not saved");
    }
    const bool removal = removal_pending_ || index_.removals() != generation_removals_;
    if (removal) removal_pending_ = true;
    // The new index is written and flushed beside "vault_index.enc" before
    // either older generation is touched: a write that fails (a full disk)
    // leaves both as they were, and the one that reads still reads. The file
    // it replaces is kept as the previous generation just before the rename;
    // after a removal it is not, since it lists what was removed.
    const bool keep_current = !removal && generation_ == Generation::index_file;
    // The new index in place but its folder not flushed: the save has failed
    // (a power cut may undo it), while what is in place is what the next
    // save keeps and replaces.
    std::exception_ptr not_durable;
    try {
        save_index_file(index_file, dek, index_, [&] {
            if (!keep_current) return;
            try {
                // Flushed by the index's own rename right after.
                keep_as_previous(generation_file_, /*flush=*/false);
            } catch (const std::exception& e) {
                // The new index is still saved; the previous generation on
                // the disk is an older whole one, or none.
                std::cout << std::string("Error: the previous index was not kept as \"vault_index.prev.enc\": ") +
                                 e.what() + "\n"
                          << std::flush;
            }
        });
    } catch (const NotDurable&) {
        not_durable = std::current_exception();
    }
    // The file just put in place is the generation the next save keeps.
    const std::optional<FileIdentity> saved = identity_at(index_file);
    generation_ = saved ? Generation::index_file : Generation::none;
    generation_file_ = saved.value_or(FileIdentity{});
    generation_removals_ = index_.removals();

    if (removal) {
        // The old previous generation lists what was removed: the new index,
        // in place by now, replaces it too, or else it goes.
        try {
            if (!saved) throw std::runtime_error("the index just saved is not a regular file");
            keep_as_previous(*saved, /*flush=*/true);
            removal_pending_ = false;
        } catch (const NotDurable&) {
            // In place, but not on the disk yet: the next save does it again.
            if (!not_durable) not_durable = std::current_exception();
        } catch (const std::exception& e) {
            std::error_code ec;
            const bool removed = platform::remove_file(previous_index_file, ec);
            if (removed || ec == std::errc::no_such_file_or_directory) {
                if (removed) {
                    try {
                        sync_directory_after_rename(vault_dir);
                    } catch (const NotDurable&) {
                        // The removal may come undone: the next save removes it again.
                        std::rethrow_exception(not_durable ? not_durable : std::current_exception());
                    }
                }
                removal_pending_ = false;
                std::cout << std::string(
                                 "Error: the new index was not written as \"vault_index.prev.enc\" "
                                 "too (the previous generation is gone): ") +
                                 e.what() + "\n"
                          << std::flush;
            } else {
                throw std::runtime_error(
                    std::string("the index was saved, but \"vault_index.prev.enc\" could not be replaced and "
                                "may still list removed files: ") +
                    e.what());
            }
        }
    }
    if (not_durable) std::rethrow_exception(not_durable);
}

void VaultState::forget_generation_locked() {
    generation_ = Generation::none;
    generation_file_ = {};
    generation_removals_ = index_.removals();
    removal_pending_ = false;
}

// What says that the vault has held files: the previous generation, or a
// container (a name as the vault gives them). "" when there is neither.
std::string VaultState::held_files_beside_index() const {
    if (is_there(previous_index_file)) return "\"" + platform::path_to_utf8(previous_index_file.filename()) + "\"";
    for (const auto& entry : std::filesystem::directory_iterator(vault_dir)) {
        const std::string name = platform::path_to_utf8(entry.path().filename());
        if (looks_like_container(name)) return "the container \"" + name + "\"";
    }
    return {};
}

void VaultState::load_index() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    const std::optional<FileIdentity> before = identity_at(index_file);
    try {
        // Missing, the index is empty only in a vault that never held a file:
        // beside containers or a previous generation it was lost, and an
        // empty one saved in its place would take every name with it.
        std::error_code ec;
        if (!platform::info_of(index_file, ec, /*follow_links=*/true) &&
            ec == std::errc::no_such_file_or_directory) {
            const std::string held = held_files_beside_index();
            if (!held.empty())
                throw IndexMissing("\"" + platform::path_to_utf8(index_file) + "\" is missing, but " + held +
                                   " is in the vault folder");
        }
        VaultIndex loaded = load_index_file(index_file, dek);
        index_ = std::move(loaded);
    } catch (...) {
        forget_generation_locked();
        throw;
    }
    forget_generation_locked();
    // Kept at the next save only when the file read is the one there now.
    const std::optional<FileIdentity> after = identity_at(index_file);
    if (before && after && *before == *after) {
        generation_ = Generation::index_file;
        generation_file_ = *before;
    }
}

bool VaultState::previous_index_exists() const {
    std::error_code ec;
    const auto info = platform::info_of(previous_index_file, ec);  // a link is not followed
    return info && info->regular();
}

void VaultState::load_previous_index() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    if (!identity_at(previous_index_file))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot open \"" + platform::path_to_utf8(previous_index_file) + "\"");
    VaultIndex loaded = load_index_file(previous_index_file, dek);
    index_ = std::move(loaded);
    forget_generation_locked();
    generation_ = Generation::previous_file;
}

void VaultState::start_empty_index() {
    std::lock_guard<std::mutex> lock(lock_);
    index_.clear();
    forget_generation_locked();
}

// ---------------------------------------------------------------- access

IndexAccess::IndexAccess(VaultState& state) : state_(&state), lock_(state.lock_) {}
VaultIndex& IndexAccess::index() const { return state_->index_; }
const SecureBytes& IndexAccess::dek() const { return state_->dek; }
void IndexAccess::save() const { state_->save_index_locked(); }

IndexAccess VaultState::lock_index() { return IndexAccess(*this); }

// ---------------------------------------------------------------- typed operations

std::string VaultState::add_folder(const std::string& name, const std::string& parent) {
    std::string id = random_uuid();
    std::lock_guard<std::mutex> lock(lock_);
    index_.append(folder_node(id, name, parent));
    return id;
}

void VaultState::add_node(const Node& node) {
    std::lock_guard<std::mutex> lock(lock_);
    index_.append(node);
}

std::size_t VaultState::move_items(const std::vector<std::string>& ids, const std::string& target) {
    const bool top = target.empty() || target == "root";
    std::lock_guard<std::mutex> lock(lock_);
    if (!top) {
        const auto t = index_.view(target);
        if (!t || !t->is_folder()) return 0;
    }
    // The target and the folders above it: an item among them would end up
    // inside itself. The walk stops at a repeated id, so a loop of links
    // cannot keep it going.
    std::unordered_set<std::string> above_target;
    for (std::string at = top ? std::string() : target;
         !at.empty() && at != "root" && above_target.insert(at).second;) {
        const auto node = index_.view(at);
        if (!node) break;
        at = std::string(node->parent().value_or(std::string_view()));
    }
    const std::string new_parent = top ? std::string() : target;
    std::size_t moved = 0;
    for (const std::string& id : ids) {
        if (above_target.contains(id)) continue;
        if (index_.set(id, Field::parent, new_parent)) ++moved;
    }
    return moved;
}

bool VaultState::rename(const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.set(id, Field::name, name);
}

bool VaultState::remove_node(const std::string& id) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!index_.erase(id)) return false;
    removal_pending_ = true;
    return true;
}

std::optional<Node> VaultState::find(const std::string& id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.find(id);
}

bool VaultState::contains(const std::string& id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.contains(id);
}

std::size_t VaultState::node_count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.size();
}

std::vector<std::string> VaultState::node_ids() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.ids();
}

std::vector<Node> VaultState::nodes() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Node> out;
    out.reserve(index_.size());
    for (const NodeView n : index_) out.push_back(n.value());
    return out;
}

std::vector<Node> VaultState::children_of(const std::string& parent) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Node> out;
    index_.for_each_child(parent, [&](NodeView n) { out.push_back(n.value()); });
    return out;
}

std::vector<ListRow> VaultState::list_rows(const std::string& folder_id) const {
    const std::string wanted = folder_id == "root" ? std::string() : folder_id;
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<ListRow> out;
    index_.for_each_child(wanted, [&](NodeView n) {
        out.push_back(ListRow{std::string(n.id()), std::string(n.name().value_or(std::string_view())),
                              std::string(n.size().value_or(std::string_view())), n.kind()});
    });
    return out;
}

std::vector<std::optional<std::string>> VaultState::node_sizes(const std::vector<std::string>& ids) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    std::lock_guard<std::mutex> lock(lock_);
    for (const std::string& id : ids) {
        const auto node = index_.view(id);
        const auto size = node ? node->size() : std::nullopt;
        out.push_back(size ? std::optional<std::string>(std::string(*size)) : std::nullopt);
    }
    return out;
}

std::vector<FolderRow> VaultState::folder_rows() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<FolderRow> out;
    for (const NodeView n : index_) {
        if (!n.is_folder()) continue;
        const std::string_view parent = n.parent().value_or(std::string_view());
        out.push_back(FolderRow{std::string(n.id()), std::string(n.name().value_or(std::string_view())),
                                parent == "root" ? std::string() : std::string(parent)});
    }
    return out;
}

void VaultState::clear_index() {
    std::lock_guard<std::mutex> lock(lock_);
    index_.clear();
    removal_pending_ = true;
}

std::string VaultState::index_text() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_to_text(index_);
}

}  // namespace calcvault
